// A small program the tests run as real processes.
//   webshell-probe instance <out-file> [args...]
//       A headless application with the single-instance and deep-link plugins. The first
//       process prints "ready" and waits; a second one hands over its arguments and ends. The
//       first writes what it received to <out-file> and ends.
//   webshell-probe window
//       Opens the main window (GTK/WebKitGTK) with the embedded test page, whose script calls
//       commands through the bridge; once the answers show in the DOM it prints them, the
//       window's frame, a menu accelerator's and a download's outcome, then "ready", and keeps
//       the window until its standard input closes (the test takes its screenshots meanwhile).
#include "loopback_http.hpp"

#include <webshell/app.hpp>
#include <webshell/plugins.hpp>

#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

std::shared_ptr<const webshell::AssetProvider> probe_pages();

namespace json = support::json;
using namespace std::chrono_literals;

namespace {

webshell::Context context() {
    webshell::Context c;
    c.config.product_name = "Shell Probe";
    c.config.identifier = "com.example.shellprobe";
    c.config.version = "1.0.0";
    webshell::WindowConfig w;
    w.label = "main";
    w.title = "Shell Probe";
    w.width = 640;
    w.height = 400;
    w.x = 0;
    w.y = 0;
    c.config.windows = {w};
    c.config.csp.policy =
        "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost probe-media:; style-src "
        "'self'";
    c.config.plugins["deep-link"]["desktop"]["schemes"] = json::Value::array({"zivazozud-test"});
    c.assets = probe_pages();
    webshell::AccessTable t;
    webshell::CommandGrant g;
    g.webview_patterns = {"main"};
    for (const char* cmd : {"greet", "raw_echo", "ticker", "fire", "plugin:event|listen"})
        t.allowed[cmd] = {g};
    c.authority = webshell::Authority(std::move(t));
    return c;
}

int instance(int argc, char** argv) {
    std::string out = argv[2];
    std::vector<std::string> args(argv, argv + argc);
    auto app =
        webshell::Builder()
            .backend(webshell::BackendKind::headless)
            .args(args)
            .plugin(webshell::plugins::single_instance(
                [out](const webshell::App& app, std::vector<std::string> a, std::string cwd) {
                    std::ofstream f(out, std::ios::app);
                    json::Value list = json::Value::array();
                    for (const auto& s : a)
                        list.as_array().push_back(s);
                    f << "second " << json::to_string(list) << " " << cwd << "\n";
                    app.exit(0);
                }))
            .plugin(webshell::plugins::deep_link())
            .build(context());
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
        return 2;
    }
    app->listen("deep-link://new-url", [out](const webshell::Event& e) {
        std::ofstream f(out, std::ios::app);
        f << "deeplink " << json::to_string(e.payload) << "\n";
    });
    // A first instance never waits forever in a test.
    std::thread([a = webshell::App(*app)] {
        std::this_thread::sleep_for(30s);
        a.exit(9);
    }).detach();
    return app->run([](const webshell::App&, const webshell::RunEvent& e) {
        if (e.kind == webshell::RunEvent::Kind::ready) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    });
}

// A loopback HTTP server that answers one request with `body`; returns its port.
int serve_once(std::string body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(fd, 1);
    std::thread([fd, body] {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(fd);
        if (c < 0) return;
        (void)shelltest::read_request_path(c);
        shelltest::answer(c, true, body);
    }).detach();
    return ntohs(a.sin_port);
}

// Saves downloads in $HOME/downloads and reports each outcome.
std::promise<std::string>& download_done() {
    static std::promise<std::string> p;
    return p;
}

webshell::Plugin download_plugin() {
    webshell::Plugin p;
    p.name = "probe-downloads";
    p.on_download = [](const webshell::DownloadInfo& info) -> std::optional<std::filesystem::path> {
        std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "downloads";
        std::filesystem::create_directories(dir);
        return dir / info.suggested_name;
    };
    p.on_download_done = [](const webshell::DownloadInfo& info,
                            const webshell::DownloadOutcome& o) {
        std::error_code ec;
        auto size = std::filesystem::file_size(o.destination, ec);
        download_done().set_value(info.suggested_name
                                  + (o.ok ? " ok " + std::to_string(size) : " failed " + o.error));
    };
    return p;
}

int window() {
    auto app =
        webshell::Builder()
            .backend(webshell::BackendKind::gtk)
            .register_asynchronous_uri_scheme_protocol(
                "probe-media",
                [](const webshell::App& app, webshell::SchemeRequest, webshell::Responder res) {
                    // Streamed from a worker, in pieces, with a pause between them.
                    app.spawn([res] {
                        auto s = res.stream(200, {{"Content-Type", "text/plain"},
                                                  {"Access-Control-Allow-Origin", "*"}});
                        for (int i = 0; s && i < 3; ++i) {
                            s->write("chunk" + std::to_string(i) + ";");
                            std::this_thread::sleep_for(50ms);
                        }
                        if (s) s->finish();
                    });
                })
            .plugin(download_plugin())
            .menu([](const webshell::App& app) -> webshell::Result<webshell::Menu> {
                auto m = webshell::Menu::default_menu(app.config().product_name);
                m.find(webshell::window_submenu_id)
                    ->items.push_back(
                        webshell::MenuItem::item("probe-next", "Show Next Tab", "Ctrl+Tab"));
                return m;
            })
            .on_menu_event([](const webshell::App&, const webshell::MenuEvent& e) {
                std::printf("menu: %s\n", e.id.c_str());
                std::fflush(stdout);
            })
            .invoke_handler([](webshell::Invoke inv) {
                if (inv.command == "raw_echo") {
                    auto offset = inv.header("x-chunk-offset");
                    inv.reply.bytes(std::string(offset.value_or("?")) + ":"
                                    + std::to_string(inv.raw().size()));
                    return true;
                }
                if (inv.command == "fire") {
                    inv.reply.json(json::Value());
                    (void)inv.app().emit_to("main", "probe-event", json::Value(42));
                    return true;
                }
                if (inv.command == "ticker") {
                    webshell::Args a(inv);
                    auto ch = a.channel("onEvent");
                    if (a.reply_if_failed()) return true;
                    inv.reply.json(json::Value());
                    inv.app().spawn([c = *ch] {
                        c.send(json::Value(1));
                        json::Value big = json::Value::object();
                        big["n"] = 2;
                        big["pad"] = std::string(40000, 'x');
                        c.send(big);
                        c.send(json::Value(3));
                    });
                    return true;
                }
                if (inv.command != "greet") return false;
                webshell::Args a(inv);
                auto name = a.required<std::string>("name");
                if (a.reply_if_failed()) return true;
                json::Value v = json::Value::object();
                v["greeting"] = "Hello, " + *name;
                inv.reply.json(v);
                return true;
            })
            .build(context());
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
        return 2;
    }
    webshell::App handle = *app;
    int status = 3;
    // Polls the page's DOM from a worker until the bridge's answer shows.
    std::thread([handle, &status] {
        auto deadline = std::chrono::steady_clock::now() + 40s;
        const std::string expected =
            "\"Hello, shell|7:3|1,2:40000,3|probe-event=42|chunk0;chunk1;chunk2;\"";
        std::string text;
        while (std::chrono::steady_clock::now() < deadline) {
            auto view = handle.get_webview("main");
            auto p = std::make_shared<std::promise<std::string>>();
            auto f = p->get_future();
            if (view
                && view->eval_with_result(
                    "(function(){var t=function(i){var e=document.getElementById(i);"
                    "return e?e.textContent:'';};"
                    "return "
                    "[t('answer'),t('raw'),t('channel'),t('event'),t('media')].join('|');})()",
                    [p](webshell::Result<std::string> r) {
                        p->set_value(r ? *r : "!" + r.error());
                    })) {
                if (f.wait_for(5s) == std::future_status::ready) text = f.get();
            }
            if (text == expected) break;
            std::this_thread::sleep_for(100ms);
        }
        std::printf("answer: %s\n", text.c_str());
        if (text == expected) {
            std::this_thread::sleep_for(500ms);  // one more paint after the text changed
            auto w = handle.get_window("main");
            auto pos = w->inner_position();
            auto size = w->inner_size();
            if (pos && size) {
                std::printf("geometry: %d %d %u %u\n", pos->x, pos->y, size->width, size->height);
            }
            // Control-Tab on the window, as the keyboard would deliver it: the menu item that
            // carries it answers.
            (void)handle.get_webview("main")->with_native([](void* view) {
                GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
                GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
                ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
                ev->key.keyval = GDK_KEY_Tab;
                ev->key.state = GDK_CONTROL_MASK;
                ev->key.time = GDK_CURRENT_TIME;
                GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(top));
                gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
                gtk_main_do_event(ev);
                gdk_event_free(ev);
            });
            // WebKitGTK downloads network URLs only; media downloads go through a loopback server.
            int port = serve_once("chunk0;chunk1;chunk2;");
            (void)handle.get_webview("main")->start_download(
                "http://127.0.0.1:" + std::to_string(port) + "/track.bin");
            auto f = download_done().get_future();
            std::printf("download: %s\n", f.wait_for(20s) == std::future_status::ready
                                              ? f.get().c_str()
                                              : "timed out");
            status = 0;
        }
        // The test takes its screenshots now; the window stays until it closes our input.
        std::printf("ready\n");
        std::fflush(stdout);
        pollfd in{0, POLLIN, 0};
        char buf[64];
        while (::poll(&in, 1, 60000) > 0 && ::read(0, buf, sizeof buf) > 0) {
        }
        handle.exit(status);
    }).detach();
    int code = app->run();
    return code;
}

// The first run records itself and restarts; the restarted process (same arguments, same
// process id) records itself and ends.
int restart(char** argv) {
    std::string out = argv[2];
    std::ifstream in(out);
    std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool again = !before.empty();
    auto app = webshell::Builder().backend(webshell::BackendKind::headless).build(context());
    if (!app) return 2;
    return app->run([out, again](const webshell::App& a, const webshell::RunEvent& e) {
        if (e.kind == webshell::RunEvent::Kind::exit) {
            std::ofstream(out, std::ios::app)
                << (again ? "second " : "exit-before-restart ") << ::getpid() << "\n";
        }
        if (e.kind != webshell::RunEvent::Kind::ready) return;
        if (again) return a.exit(0);
        std::ofstream(out, std::ios::app) << "first " << ::getpid() << "\n";
        a.restart();
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "instance") return instance(argc, argv);
    if (argc == 2 && std::string_view(argv[1]) == "window") return window();
    if (argc == 3 && std::string_view(argv[1]) == "restart") return restart(argv);
    std::fprintf(stderr,
                 "usage: webshell-probe instance <out> [args...] | window | restart <out>\n");
    return 2;
}
