// The shell plugins: single instance with real processes, the updater's signature check and
// its flow against a loopback server, the opener's argument handling and scope, deep-link
// registration, window state, and the desktop services of the headless back end.
#include "loopback_http.hpp"
#include "test_app.hpp"

#include <webshell/plugins.hpp>

#include <support/encoding.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
using namespace shelltest;
namespace fs = std::filesystem;
namespace json = support::json;
namespace up = webshell::plugins::update;

namespace {

fs::path temp_dir(const std::string& name) {
    fs::path p =
        fs::temp_directory_path() / ("webshell-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    ::chmod(p.c_str(), 0700);
    return p;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ok();
}

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

Child start(const std::vector<std::string>& args, const fs::path& cwd) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    c.out = fds[0];
    return c;
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// ---- minisign keys and signatures made with libsodium

struct Keys {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::string id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
};

std::string b64(std::string_view s) {
    return support::base64_encode(s);
}

std::string pubkey_b64(const Keys& k) {
    std::string key = "Ed" + k.id + std::string(reinterpret_cast<const char*>(k.pk), sizeof k.pk);
    return b64("untrusted comment: minisign public key\n" + b64(key) + "\n");
}

std::string sign(const Keys& k, std::string_view data, bool prehash,
                 std::string comment = "timestamp:1") {
    std::string msg(data);
    if (prehash) {
        unsigned char d[crypto_generichash_BYTES_MAX];
        crypto_generichash(d, sizeof d, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        msg.assign(reinterpret_cast<char*>(d), sizeof d);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), k.sk);
    std::string sigs(reinterpret_cast<char*>(sig), sizeof sig);
    std::string global_msg = sigs + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), k.sk);
    std::string text = "untrusted comment: signature\n" + b64((prehash ? "ED" : "Ed") + k.id + sigs)
                       + "\ntrusted comment: " + comment + "\n"
                       + b64(std::string(reinterpret_cast<char*>(global), sizeof global)) + "\n";
    return b64(text);
}

// A loopback HTTP server with fixed answers by path, for the updater.
class TinyServer {
  public:
    TinyServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string path = read_request_path(c);
                std::optional<std::string> found;
                {
                    std::lock_guard lock(mu_);
                    if (auto it = routes_.find(path); it != routes_.end()) found = it->second;
                }
                answer(c, found.has_value(), found.value_or(""));
            }
        });
    }
    ~TinyServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    void set(const std::string& path, std::string body) {
        std::lock_guard lock(mu_);
        routes_[path] = std::move(body);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    std::mutex mu_;
    std::map<std::string, std::string> routes_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirstAndExits) {
    fs::path dir = temp_dir("single");
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    fs::create_directories(dir / "elsewhere");
    fs::path out = dir / "received.txt";
    Child first = start({WEBSHELL_PROBE, "instance", out.string()}, dir);
    char ready[6] = {};
    ASSERT_EQ(::read(first.out, ready, 6), 6);
    ASSERT_EQ(std::string(ready, 6), "ready\n");
    Child second = start({WEBSHELL_PROBE, "instance", out.string(), "--flag",
                          "ZIVAZOZUD-TEST://open/42?x=1", "two words"},
                         dir / "elsewhere");
    EXPECT_EQ(wait_exit(second.pid, 10s), 0) << "the second instance must hand over and end";
    EXPECT_EQ(wait_exit(first.pid, 10s), 0) << "the first instance ends from its callback";
    std::string got = read_file(out);
    EXPECT_NE(got.find("\"--flag\",\"ZIVAZOZUD-TEST://open/42?x=1\",\"two words\"]"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find((dir / "elsewhere").string()), std::string::npos) << got;
    EXPECT_NE(got.find("deeplink [\"zivazozud-test://open/42?x=1\"]"), std::string::npos) << got;
    ::close(first.out);
    ::close(second.out);
    fs::remove_all(dir);
}

TEST(Lifecycle, RestartStartsTheSameProgramAgainWithItsArguments) {
    fs::path dir = temp_dir("restart");
    fs::path out = dir / "runs.txt";
    Child c = start({WEBSHELL_PROBE, "restart", out.string()}, dir);
    EXPECT_EQ(wait_exit(c.pid, 20s), 0);
    ::close(c.out);
    std::string pid = std::to_string(c.pid);
    EXPECT_EQ(read_file(out),
              "first " + pid + "\nexit-before-restart " + pid + "\nsecond " + pid + "\n");
    fs::remove_all(dir);
}

TEST(Updater, SignatureCheckAcceptsOnlyTheConfiguredKey) {
    ASSERT_GE(sodium_init(), 0);
    Keys k, other;
    crypto_sign_keypair(k.pk, k.sk);
    crypto_sign_keypair(other.pk, other.sk);
    other.id = std::string("\x09\x09\x09\x09\x09\x09\x09\x09", 8);
    std::string data = "the new build";
    std::string key = pubkey_b64(k);
    struct Case {
        const char* what;
        std::string data;
        std::string sig;
        const char* error;
    };
    Keys same_id_other_key = other;
    same_id_other_key.id = k.id;
    std::string good(support::as_text(*support::base64_decode(sign(k, data, false))));
    std::string forged_comment = good;
    forged_comment.replace(forged_comment.find("timestamp:1"), 11, "timestamp:2");
    const Case cases[] = {
        {"plain", data, sign(k, data, false), nullptr},
        {"prehashed", data, sign(k, data, true), nullptr},
        {"tampered data", data + "!", sign(k, data, false),
         "the update's signature does not match"},
        {"other key", data, sign(other, data, false), "the signature was made with another key"},
        {"same id, other key", data, sign(same_id_other_key, data, false),
         "the update's signature does not match"},
        {"forged trusted comment", data, b64(forged_comment),
         "the signature's trusted comment does not match"},
        {"garbage", data, "!!!", nullptr},
    };
    for (const auto& c : cases) {
        auto r = up::verify_signature(c.data, c.sig, key);
        if (std::string_view(c.what) == "garbage") {
            EXPECT_FALSE(r) << c.what;
            continue;
        }
        if (!c.error) {
            EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }
}

TEST(Updater, ChecksDownloadsVerifiesAndInstalls) {
    ASSERT_GE(sodium_init(), 0);
    Keys k;
    crypto_sign_keypair(k.pk, k.sk);
    std::string build = std::string("#!/bin/sh\necho new build\n") + std::string(200000, '#');
    std::string evil = build + "rm -rf";
    auto manifest = [&](const std::string& version, const std::string& url) {
        json::Value m = json::Value::object();
        m["version"] = version;
        m["notes"] = "fixes";
        m["pub_date"] = "2026-12-01T00:00:00Z";
        json::Value p = json::Value::object();
        p["url"] = url;
        p["signature"] = sign(k, build, false);
        m["platforms"][up::target()] = p;
        return json::to_string(m);
    };
    TinyServer server;
    server.set("/build.bin", build);
    server.set("/evil.bin", evil);
    server.set("/latest.json", manifest("1.1.0", server.url("/build.bin")));
    server.set("/old.json", manifest("0.9.0", server.url("/build.bin")));
    server.set("/evil.json", manifest("1.1.0", server.url("/evil.bin")));
    server.set("/remote.json", manifest("1.1.0", "http://updates.example/build.bin"));

    fs::path dir = temp_dir("updater");
    fs::path image = dir / "App.AppImage";
    { std::ofstream(image) << "old build"; }
    ::setenv("APPIMAGE", image.c_str(), 1);
    auto app_with = [&](const std::string& endpoint) {
        webshell::Context c = test_context();
        c.config.version = "1.0.0";
        c.config.plugins["updater"]["endpoints"] = json::Value::array({json::Value(endpoint)});
        c.config.plugins["updater"]["pubkey"] = pubkey_b64(k);
        auto app = webshell::Builder().backend(webshell::BackendKind::headless).build(c);
        EXPECT_TRUE(app.has_value());
        return std::move(*app);
    };

    {
        auto app = app_with(server.url("/old.json"));
        auto r = up::check(app);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->has_value()) << "an older version is no update";
    }
    {
        auto app = app_with(server.url("/evil.json"));
        auto r = up::check(app);
        ASSERT_TRUE(r && *r);
        auto bytes = up::download(app, **r);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), "the update's signature does not match");
        EXPECT_EQ(read_file(image), "old build");
    }
    {
        auto app = app_with(server.url("/remote.json"));
        auto r = up::check(app);
        ASSERT_TRUE(r && *r);
        auto bytes = up::download(app, **r);
        ASSERT_FALSE(bytes);
        EXPECT_NE(bytes.error().find("only uses HTTPS"), std::string::npos) << bytes.error();
    }
    {
        auto app = app_with("http://192.0.2.1/latest.json");
        auto r = up::check(app);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("only uses HTTPS"), std::string::npos);
    }
    auto app = app_with(server.url("/latest.json"));
    auto r = up::check(app);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->version, "1.1.0");
    EXPECT_EQ((*r)->current_version, "1.0.0");
    EXPECT_EQ((*r)->body, "fixes");
    std::uint64_t total = 0;
    bool started = false, finished = false;
    auto bytes = up::download(app, **r, [&](const webshell::plugins::DownloadProgress& p) {
        if (!started) started = p.chunk == 0 && p.content_length == build.size();
        total += p.chunk;
        finished = finished || p.finished;
    });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(started && finished);
    EXPECT_EQ(total, build.size());
    ASSERT_TRUE(up::install(app, **r, *bytes));
    EXPECT_EQ(read_file(image), build);
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ::unsetenv("APPIMAGE");
    fs::remove_all(dir);
}

TEST(Opener, TargetsTravelAsOneArgumentAndTheScopeHolds) {
    fs::path dir = temp_dir("opener");
    fs::path log = dir / "argv.txt";
    fs::path script = dir / "opener.sh";
    {
        std::ofstream(script)
            << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \""
            << (dir / "partial").string() << "\"\nmv \"" << (dir / "partial").string() << "\" \""
            << log.string() << "\"\n";
    }
    ::chmod(script.c_str(), 0755);
    ::setenv("WEBSHELL_OPENER", script.c_str(), 1);
    webshell::AccessTable t;
    webshell::CommandGrant g = webview_grant("main");
    g.scope_id = 2;
    t.allowed["plugin:opener|open_url"] = {g};
    json::Value allow = json::Value::object();
    allow["url"] = "https://*";
    t.command_scopes[2] = webshell::GrantScope{{allow}, {}};
    auto app = webshell::Builder()
                   .backend(webshell::BackendKind::headless)
                   .plugin(webshell::plugins::opener())
                   .build(test_context(t));
    ASSERT_TRUE(app);
    Running r(std::move(*app));
    std::string hostile = "https://x.example/?q=1;touch ${HOME}/pwned&y=$(id)`id` 'a'";
    json::Value a = json::Value::object();
    a["url"] = hostile;
    auto reply = r.page("main").invoke("plugin:opener|open_url", a);
    ASSERT_TRUE(reply.ok) << reply.body;
    ASSERT_TRUE(wait_for([&] { return fs::exists(log); }));
    EXPECT_EQ(read_file(log), "1\n" + hostile + "\n");
    a["url"] = "mailto:someone@example.com";
    reply = r.page("main").invoke("plugin:opener|open_url", a);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json(), json::Value("Not allowed to open url mailto:someone@example.com"));
    EXPECT_FALSE(r.app().open_url("--help"));
    ::unsetenv("WEBSHELL_OPENER");
    r.stop();
    fs::remove_all(dir);
}

TEST(DeepLink, LaunchLinksAndDesktopRegistration) {
    fs::path dir = temp_dir("deeplink");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir / "config").c_str(), 1);
    fs::create_directories(dir / "config");
    webshell::Context c = test_context();
    c.config.plugins["deep-link"]["desktop"]["schemes"] = json::Value::array({"zivazozud-test"});
    auto app = webshell::Builder()
                   .backend(webshell::BackendKind::headless)
                   .args({"/opt/app/bin", "ZIVAZOZUD-TEST://open/1?a=b", "https://other.example/",
                          "zivazozud-test:x"})
                   .plugin(webshell::plugins::deep_link())
                   .build(c);
    ASSERT_TRUE(app) << app.error();
    auto current = webshell::plugins::deep_link_current(*app);
    ASSERT_TRUE(current);
    EXPECT_EQ(*current,
              (std::vector<std::string>{"zivazozud-test://open/1?a=b", "zivazozud-test:x"}));
    EXPECT_FALSE(webshell::plugins::deep_link_register(*app, "bad scheme;"));
    auto before = webshell::plugins::deep_link_is_registered(*app, "zivazozud-test");
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(*before);
    auto reg = webshell::plugins::deep_link_register(*app, "zivazozud-test");
    ASSERT_TRUE(reg) << reg.error();
    std::string entry =
        read_file(dir / "data/applications/com.example.shelltest-zivazozud-test-handler.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/zivazozud-test;"), std::string::npos) << entry;
    EXPECT_NE(entry.find(" %u\n"), std::string::npos) << entry;
    auto after = webshell::plugins::deep_link_is_registered(*app, "zivazozud-test");
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(*after);
    fs::remove_all(dir);
}

TEST(WindowState, SavesAndRestoresGeometryAndMaximizedState) {
    fs::path dir = temp_dir("winstate");
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    webshell::plugins::WindowStateOptions opts;
    opts.labels = {"main"};
    auto make = [&] {
        auto app = webshell::Builder()
                       .backend(webshell::BackendKind::headless)
                       .plugin(webshell::plugins::window_state(opts))
                       .build(test_context());
        EXPECT_TRUE(app);
        return std::move(*app);
    };
    {
        Running r(make());
        auto w = *r.app().get_window("main");
        ASSERT_TRUE(w.set_position(webshell::Position::physical(120, 80)));
        ASSERT_TRUE(w.set_size(webshell::Size::physical(900, 700)));
        std::this_thread::sleep_for(50ms);  // the moved event reaches the plugin
        ASSERT_TRUE(w.maximize());
        ASSERT_TRUE(
            webshell::plugins::save_window_state(r.app(), webshell::plugins::state_flags::all));
        r.stop();
    }
    auto saved = json::parse(read_file(dir / "com.example.shelltest/.window-state.json"));
    ASSERT_TRUE(saved) << read_file(dir / "com.example.shelltest/.window-state.json");
    const json::Value& m = (*saved)["main"];
    EXPECT_EQ(m["maximized"], json::Value(true));
    EXPECT_EQ(m["prev_x"], json::Value(120));
    EXPECT_EQ(m["prev_y"], json::Value(80));
    EXPECT_EQ(m["width"], json::Value(900u));
    EXPECT_EQ(m["height"], json::Value(700u));
    EXPECT_FALSE(saved->find("huddle")) << "only tracked windows are saved";
    for (const char* key : {"x", "y", "visible", "decorated", "fullscreen"})
        EXPECT_TRUE(m.find(key)) << key;
    {
        Running r(make());
        auto w = *r.app().get_window("main");
        EXPECT_TRUE(*w.is_maximized());
        ASSERT_TRUE(w.unmaximize());
        EXPECT_EQ(*w.outer_position(), (webshell::PhysicalPosition{120, 80}));
        EXPECT_EQ(*w.inner_size(), (webshell::PhysicalSize{900, 700}));
    }
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
}

TEST(Services, ClipboardNotificationsAndDialogsOfTheHeadlessBackEnd) {
    auto app = webshell::Builder().backend(webshell::BackendKind::headless).build(test_context());
    ASSERT_TRUE(app);
    Running r(std::move(*app));
    auto* h = r.app().headless();
    ASSERT_TRUE(r.app().clipboard_write_text("secret", true));
    EXPECT_TRUE(h->clipboard()->concealed);
    EXPECT_EQ(*r.app().clipboard_read_text(), "secret");
    ASSERT_TRUE(r.app().clipboard_write_html("<b>x</b>", "x"));
    EXPECT_EQ(h->clipboard()->html, "<b>x</b>");
    EXPECT_FALSE(r.app().clipboard_write_image(2, 2, "short"));

    std::atomic<int> outcomes{0};
    std::atomic<int> kind{-1};
    ASSERT_TRUE(r.app().notify({"n1", "Title", "Body"}, [&](webshell::NotificationOutcome o) {
        ++outcomes;
        kind = static_cast<int>(o.kind);
    }));
    EXPECT_EQ(h->notifications().size(), 1u);
    EXPECT_TRUE(h->activate_notification("n1"));
    EXPECT_FALSE(h->dismiss_notification("n1")) << "an outcome is delivered once";
    EXPECT_EQ(outcomes.load(), 1);
    EXPECT_EQ(kind.load(), static_cast<int>(webshell::NotificationOutcome::Kind::activated));
    h->set_notifications_available(false);
    EXPECT_FALSE(r.app().notify({"n2", "T", "B"}, [](webshell::NotificationOutcome) {}));
    EXPECT_EQ(*r.app().notification_permission(), "denied");

    h->answer_message(true);
    h->answer_path(std::filesystem::path("/tmp/chosen"));
    EXPECT_TRUE(*r.app().message({"Confirm", "Sure?", webshell::MessageDialog::Kind::info,
                                  webshell::MessageDialog::Buttons::ok_cancel}));
    EXPECT_EQ(**r.app().pick_folder({"Pick", {}, {}}), "/tmp/chosen");
    EXPECT_FALSE(r.app().save_file({"Save", {}, {}})) << "no answer queued";
    EXPECT_EQ(h->dialog_titles(), (std::vector<std::string>{"Confirm", "Pick", "Save"}));
}

TEST(Paths, FollowTheXdgVariablesAndTheUserDirsFile) {
    fs::path dir = temp_dir("paths");
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    webshell::Paths p("com.example.app");
    EXPECT_EQ(*p.app_config_dir(), dir / "cfg/com.example.app");
    EXPECT_EQ(*p.app_data_dir(), dir / ".local/share/com.example.app");
    EXPECT_EQ(*p.app_cache_dir(), dir / ".cache/com.example.app")
        << "a relative XDG path is ignored";
    EXPECT_EQ(*p.app_log_dir(), dir / ".local/share/com.example.app/logs");
    EXPECT_EQ(*p.download_dir(), dir / "Downloads");
    fs::create_directories(dir / "cfg");
    std::ofstream(dir / "cfg/user-dirs.dirs")
        << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
    EXPECT_EQ(*p.download_dir(), dir / "Telechargements");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    fs::remove_all(dir);
}
