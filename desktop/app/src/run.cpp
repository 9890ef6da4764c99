// The entry and the start-up sequence.
#include "platform.hpp"

#include <zivazozud_desktop/close_menu.hpp>
#include <zivazozud_desktop/media_context_menu.hpp>
#include <zivazozud_desktop/run.hpp>
#include <zivazozud_desktop/window_state.hpp>

#include <webshell/plugins.hpp>

#include <support/io_error.hpp>
#include <support/utf8.hpp>

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace zivazozud_desktop::run {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view refused_words[] = {
    "pr",        "-h",        "-V",        "dms",       "raw",      "mem",      "help",
    "auth",      "gifs",      "feed",      "pack",      "emoji",    "users",    "notes",
    "repos",     "media",     "agents",    "canvas",    "social",   "issues",   "upload",
    "--help",    "sidebar",   "huddles",   "patches",   "messages", "channels", "projects",
    "reactions", "workflows", "--version", "moderation"};
constexpr std::string_view refused_options[] = {"--relay", "--format", "--auth-tag",
                                                "--private-key"};

[[noreturn]] void die(int status, const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::exit(status);
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Builds the generated context on a thread with an 8 MiB stack: the build is one large routine.
app_context::GeneratedContext build_context() {
    struct Job {
        std::optional<app_context::GeneratedContext> context;
        std::string failure;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            pthread_setname_np(pthread_self(), "context-create");
            try {
                j->context = app_context::inner(app_context::embedded_assets());
            } catch (const std::exception& e) {
                j->failure = e.what();
            } catch (...) {
                j->failure = "unknown failure";
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) die(101, "unable to create thread with 8MiB stack: " + support::errno_text(rc));
    pthread_join(thread, nullptr);
    if (!job.context)
        die(101, "the generated context failed with a fatal error during creation: " + job.failure);
    return std::move(*job.context);
}

// Forgets the agent keys of one data directory (the first failure is the step's result).
sign_out::Outcome forget_agent_keys(const fs::path& data) {
    auto backend = CredentialBackend::default_backend();
    std::error_code ec;
    fs::path controller = data / "agent-controller";
    bool exists = fs::exists(controller, ec);
    if (ec) return std::unexpected("check agent registry: " + ec.message());
    if (exists) {
        if (auto r = legacy::delete_local_agent_keys(controller, backend); !r) return r;
    }
    for (auto folder : {"agents", "agents2"}) {
        if (auto r = AppAgents::delete_keys(data / folder / "identities.json", backend); !r)
            return r;
    }
    return {};
}

sign_out::Outcome erase_credentials() {
    if (auto r = host_mcp::pairing::revoke(); !r) return r;
    auto root = federated_identity::store::root();
    if (!root) return std::unexpected(root.error());
    if (auto r = federated_identity::store::remove_all(*root); !r) return r;
    return identity::remove_saved_key();
}

// The key item of the current identity service, which a sign-out elsewhere has ended.
sign_out::Outcome remove_current_key() {
    return identity::platform::remove(credential_store::system(),
                                      credential_store::kIdentityService);
}

}  // namespace

bool refused(std::string_view arg) {
    if (!support::utf8::is_valid(arg)) return false;
    for (auto w : refused_words)
        if (arg == w) return true;
    std::string_view name = arg.substr(0, arg.find('='));
    for (auto o : refused_options)
        if (name == o) return true;
    return false;
}

int main(int argc, char** argv) {
    if (argc > 1 && refused(argv[1])) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(refusal.size()), refusal.data());
        return 1;
    }
    return run();
}

Prepared prepare() {
    // 1. A credential provider named by whoever launched the application is not kept.
    if (::unsetenv("WENDLE_CREDENTIAL_PROVIDER") != 0)
        die(101, "could not remove WENDLE_CREDENTIAL_PROVIDER: " + support::errno_text(errno));
    // 2. Continuous spell checking is the default of the web views (applied to the main web
    //    view by the setup hook; WebKitGTK keeps no user defaults of its own).
    // 3. The generated context.
    Prepared p{build_context(), std::nullopt, {}};
    // 4. The native MCP facility.
    auto mcp = native_mcp::plugin(env("WENDLE_NATIVE_MCP_PORT"), env("WENDLE_DEV_VIEWER"));
    if (!mcp) die(1, "Cannot enable native MCP: " + mcp.error());
    p.native_mcp = std::move(*mcp);
    // 5. A sign-out that an earlier run left unfinished.
    sign_out::set_message_presenter(platform::show_message);
    const std::string& identifier = p.context.config.identifier;
    if (auto paths = sign_out::Paths::resolve(identifier)) {
        auto instance = sign_out::boot(*paths, forget_agent_keys, erase_credentials);
        if (!instance) sign_out::exit_with(instance.error());
        if (auto r = sign_out::reconcile_sign_outs(**instance, *paths, remove_current_key); !r)
            sign_out::exit_with(r.error());
        p.services.sign_out = std::move(*instance);
    }
    // 6. The federated identity root.
    auto federated = FederatedIdentity::create();
    if (!federated) sign_out::exit_with(federated.error());
    // 7. The user identity: one owner of the key, shared with the vuvi host's adaptor.
    auto user = std::make_shared<::identity::IdentityHost>();

    Services& s = p.services;
    s.federated = std::move(*federated);
    s.registrations = std::make_shared<Registrations>();
    s.sockets = std::make_shared<Sockets>();
    s.fill_frames = std::make_shared<TitleBarFillFrames>();
    s.clipboard = std::make_shared<Clipboard>();
    s.app_identity = std::make_shared<AppHost>(user);
    s.vuvi = std::make_shared<VuviHost>(Lifecycle::make_default(), s.app_identity);
    s.keep_awake = std::make_shared<KeepAwake>();
    s.identity = user;
    s.archive = std::make_shared<::archive::ArchiveHost>();
    s.ulmic = std::make_shared<provider_keys::UlmicHost>();
    s.claude = std::make_shared<provider_keys::ClaudeKey>();
    s.decisions = std::make_shared<DecisionsHost>();
    s.pairing = std::make_shared<Pairing>();
    s.huddles = std::make_shared<Huddles>();
    s.huddle_window = std::make_shared<HuddleWindow>();
    s.saved_downloads = std::make_shared<SavedDownloads>();
    s.library_save = std::make_shared<LibrarySave>();
    s.uploads = std::make_shared<Uploads>();
    s.imports = std::make_shared<fyrnix_plugins::Imports>();
    s.terminals = std::make_shared<Terminals>();
    s.host_calls = std::make_shared<HostCalls>();
    s.host_processes = std::make_shared<HostProcesses>();
    s.managed_files = std::make_shared<ManagedFiles>();
    s.mcp_servers = std::make_shared<HostMcpServers>();
    s.host_forward = std::make_shared<HostForward>();
    s.oauth = std::make_shared<OAuthCallbackHost>();
    s.nsec_backup = std::make_shared<NsecBackupHost>();
    s.notifications = std::make_shared<notifications::Notifications>();
    s.deep_links = std::make_shared<DeepLinks>();
    std::optional<fs::path> root;
    if (auto data = webshell::Paths(identifier).data_dir()) root = *data / identifier;
    s.plugin_manager = std::make_shared<PluginManager>(fyrnix_plugins::Manager::from_env(root));
    s.make_spools = [](std::expected<fs::path, std::string> folder) {
        return std::make_shared<Spools>(std::move(folder));
    };
    s.make_credential_service =
        [](std::string id, std::shared_ptr<::identity::IdentityHost> identity,
           std::shared_ptr<FederatedIdentity> federated, credential_service::Keychain keychain,
           std::shared_ptr<AppAgentHost> agents, CredentialService::NoticeCallback notice) {
            return std::make_shared<CredentialService>(std::move(id), std::move(identity),
                                                       std::move(federated), std::move(keychain),
                                                       std::move(agents), std::move(notice));
        };
    return p;
}

std::vector<webshell::Plugin> plugins(std::optional<webshell::Plugin> native_mcp) {
    std::vector<webshell::Plugin> list;
    list.push_back(
        webshell::plugins::single_instance([](const webshell::App& app, std::vector<std::string>,
                                              std::string) { deep_links::focus_main(app); }));
    if (native_mcp) list.push_back(std::move(*native_mcp));
    list.push_back(window_controls::init());
    list.push_back(window_state::builder());
    list.push_back(webshell::plugins::deep_link());
    list.push_back(webshell::plugins::dialog());
    list.push_back(webshell::plugins::opener());
    list.push_back(app_navigation::init());
    list.push_back(webshell::plugins::updater());
    return list;
}

std::shared_ptr<commands::Table> command_table() {
    auto table = std::make_shared<commands::Table>();
    install_bodies(*table);
    return table;
}

webshell::Result<webshell::App> build(Prepared prepared, const Options& options) {
    auto services = std::make_shared<Services>(std::move(prepared.services));
    Services& s = *services;
    std::vector<webshell::Plugin> list = plugins(std::move(prepared.native_mcp));
    webshell::Plugin updater = std::move(list.back());
    list.pop_back();

    webshell::Builder b;
    if (options.backend) b.backend(*options.backend);
    if (options.args) b.args(*options.args);
    for (auto& p : list)
        b.plugin(std::move(p));
    b.manage(s.federated).manage(s.registrations).manage(s.sockets);
    b.setup([services](const webshell::App& app) -> webshell::Status {
        setup(app, *services);
        return {};
    });
    b.manage(s.fill_frames);
    b.menu(close_menu::menu).on_menu_event(close_menu::handle);
    b.plugin(std::move(updater));
    // Hooks through which the Linux shell delivers what AppKit and WebKit hand to their
    // delegates: media context menus and downloads, mouse buttons, activations.
    b.plugin(media_context_menu::plugin()).plugin(mouse_nav::plugin()).plugin(reshow::plugin());
    if (s.sign_out) b.manage(s.sign_out);
    b.manage(s.clipboard).manage(s.app_identity).manage(s.vuvi).manage(s.keep_awake);
    b.manage(s.identity).manage(s.archive).manage(s.ulmic).manage(s.claude).manage(s.decisions);
    b.manage(s.pairing).manage(s.huddles).manage(s.huddle_window).manage(s.saved_downloads);
    b.manage(s.library_save).manage(s.uploads);
    b.register_asynchronous_uri_scheme_protocol(std::string(relay::media_scheme),
                                                relay::media_protocol);
    b.manage(s.imports).manage(s.terminals).manage(s.host_calls).manage(s.host_processes);
    b.manage(s.managed_files).manage(s.mcp_servers).manage(s.host_forward).manage(s.oauth);
    b.manage(s.nsec_backup).manage(s.notifications).manage(s.deep_links).manage(s.plugin_manager);
    b.invoke_handler(commands::router(command_table()));
    b.on_page_load(page_load).on_window_event(window_event);
    auto app = b.build(prepared.context.into_shell());
    if (!app) return app;
    return app;
}

int run(Options options) {
    Prepared prepared = prepare();
    auto on_event = options.on_run_event;
    auto app = build(std::move(prepared), options);
    if (!app) die(101, "failed to build ZIVAZozud: " + app.error());
    return app->run([on_event](const webshell::App& a, const webshell::RunEvent& e) {
        run_event(a, e);
        if (on_event) on_event(a, e);
    });
}

}  // namespace zivazozud_desktop::run
