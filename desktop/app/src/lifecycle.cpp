// The setup hook, the page-load, window-event and run-event callbacks, and the shutdown walk.
#include "platform.hpp"

#include <zivazozud_desktop/cli_link.hpp>
#include <zivazozud_desktop/media_context_menu.hpp>
#include <zivazozud_desktop/run.hpp>
#include <zivazozud_desktop/timers.hpp>
#include <zivazozud_desktop/webkit_reaper.hpp>
#include <zivazozud_desktop/window_state.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zivazozud_desktop::run {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t media_cache_budget = 268'435'456;
constexpr auto spool_reaping = std::chrono::seconds(15);

void print(std::string_view prefix, std::string_view error) {
    std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
                 static_cast<int>(error.size()), error.data());
}

void listen_for_credentials(const webshell::App& app, std::shared_ptr<CredentialService> service) {
    app.spawn([app, service] {
        auto lease = service->pairings().lease();
        if (!lease) {
            std::fprintf(stderr, "%s\n", lease.error().c_str());
            return;
        }
        auto address = service->listen();
        if (!address) return;
        auto home = app.path().home_dir();
        if (!home) return;
        if (!credential_service::advertise::write(*home, *lease, *address)) {
            std::fprintf(stderr, "Could not advertise the ZIVAZozud credential service\n");
            return;
        }
        service->record_home(*home);
    });
}

}  // namespace

bool cli_link_skipped(const fs::path& target, std::string_view identifier) {
    if (std::getenv("APPIMAGE")) return true;
    if (target.string().starts_with("/Volumes")) return true;
    for (const auto& part : target)
        if (part == "AppTranslocation") return true;
    return identifier != "com.zivazozud.desktop";
}

void setup(const webshell::App& app, Services& s) {
    const std::string identifier = app.config().identifier;
    webshell::Paths paths = app.path();
    // 1-4: signals, the relay client and the federated identity watch.
    quit_signal::install(app);
    relay::set_user_agent(app.config().version);
    relay::watch_refusals(app);
    s.federated->watch(app);
    // 5: the main window's geometry.
    window_state::restore_main(app);
    if (auto view = app.get_webview("main"))
        (void)view->with_native(platform::enable_spell_checking);
    // 6: the notification registry (the desktop's notification service needs no bundle).
    notifications::center::setup();
    // 7: mouse back and forward, showing the window again on activation.
    mouse_nav::install(app);
    reshow::install(app);
    // 8: the WebKit helper watch.
    if (auto view = app.get_webview("main")) {
        if (auto r = view->with_native(webkit_reaper::install); !r)
            webkit_reaper::log("Could not watch WebKit helpers: " + r.error());
    }
    // 9 and 10: the companion command-line tool.
    auto home = paths.home_dir();
    if (home && identifier == "org.halvorn.wendle.desktop") {
        if (auto r = legacy_cli_shortcut::remove_stale(*home / ".local/bin"); !r)
            print("Could not remove old Wendle's CLI shortcut: ", r.error().message());
    }
    if (auto resources = paths.resource_dir(); home && resources) {
        std::error_code ec;
        fs::path target = fs::canonical(*resources / "bin/wendle", ec);
        if (!ec && !cli_link_skipped(target, identifier)) {
            if (auto r = cli_link::ensure(*home / ".local/bin", target); !r)
                print("Could not link the zivazozud-cli command: ", r.error().message());
        }
    }
    // 11-13.
    host_command::load_login_shell_environment(app);
    deep_links::setup(app);
    vuvi_compute::setup(app);
    // 14-16: media cache, upload spools and their reaper.
    auto cache = paths.app_cache_dir();
    (void)app.manage(std::make_shared<MediaCache>(
        cache ? std::optional<fs::path>(*cache / "media") : std::nullopt, media_cache_budget));
    auto spools = s.make_spools(
        cache
            ? std::expected<fs::path, std::string>(*cache / "upload-spools")
            : std::unexpected(std::string("Media preparation could not access temporary storage")));
    (void)app.manage(spools);
    // The reaper runs until the application ends.
    auto reaper = std::make_shared<std::atomic<std::uint64_t>>(0);
    *reaper = timers::every(std::chrono::seconds(0), spool_reaping,
                            [app, reaper, spools, uploads = s.uploads] {
                                if (!app.alive()) return timers::cancel(*reaper);
                                spools->reap(*uploads);
                            });
    // 17-18: the media listener and the media menu.
    std::optional<std::string> base;
    if (auto stream = MediaStream::start(*s.identity, *s.federated)) {
        base = (*stream)->base();
        (void)app.manage(*stream);
    } else {
        print("Could not start the media listener: ", stream.error());
    }
    if (app.get_webview("main")) {
        auto downloads = paths.download_dir();
        media_context_menu::install(
            app, "main", downloads ? std::optional<fs::path>(*downloads) : std::nullopt, base);
    }
    // 19-21: agent state, agent tokens, the agent host.
    std::expected<fs::path, std::string> agents_folder =
        std::unexpected(std::string("Could not resolve local agent storage"));
    std::expected<AppAgentHost::Registry, std::string> registry =
        std::unexpected(agents_folder.error());
    auto data = paths.app_data_dir();
    if (data) {
        fs::path folder = sign_out::legacy_identifier::agents(identifier, *data);
        auto user_data = paths.data_dir();
        if (user_data) {
            agents_folder = folder;
            registry =
                AppAgentHost::Registry{*data / "agent-controller" / "agents.json", *user_data};
        } else {
            agents_folder =
                std::unexpected(std::string("Could not resolve legacy library directory"));
            registry = std::unexpected(agents_folder.error());
        }
    }
    (void)app.manage(std::make_shared<AgentState>(
        AgentState{agents_folder ? std::expected<fs::path, std::string>(*agents_folder / "state")
                                 : std::unexpected(agents_folder.error())}));
    auto tokens = std::make_shared<AgentTokens>(s.federated);
    (void)app.manage(tokens);
    auto agent_host = std::make_shared<AppAgentHost>(
        agents_folder ? std::expected<fs::path, std::string>(*agents_folder / "identities.json")
                      : std::unexpected(agents_folder.error()),
        registry, identifier == "com.zivazozud.desktop", tokens);
    // 22: the local credential service.
    fs::path keychain_folder = data ? *data : paths.temp_dir().value_or(fs::temp_directory_path());
    auto service = s.make_credential_service(
        identifier, s.identity, s.federated,
        CredentialService::keychain(identifier, keychain_folder), agent_host,
        [app](const credential_service::Notice& n) { credential_notice(app, n); });
    service->watch_account();
    listen_for_credentials(app, service);
    (void)app.manage(service);
    (void)app.manage(agent_host);
}

void page_load(const webshell::App& app, const webshell::PageLoad& load) {
    if (auto oauth = app.state<OAuthCallbackHost>()) {
        if (auto r = oauth->document_load(load.webview_label, load.phase); !r)
            print("OAuth callback cleanup failed: ", r.error());
    }
    if (load.webview_label == "main" && load.phase == webshell::PageLoad::Phase::started) {
        if (auto s = app.state<HostCalls>()) s->page_load();
        if (auto s = app.state<Pairing>()) s->cancel_all();
        if (auto s = app.state<NsecBackupHost>()) s->document_load();
        if (auto s = app.state<LibrarySave>()) s->reset();
        if (auto spools = app.state<Spools>(); spools) {
            if (auto uploads = app.state<Uploads>()) spools->cancel_all(*uploads);
        }
        if (auto huddles = app.state<Huddles>()) {
            std::lock_guard lock(huddles->mu);
            for (auto& [id, signal] : huddles->entries)
                if (signal && signal->has_listener()) signal->set();
        }
        if (auto s = app.state<Registrations>()) s->clear();
        if (auto s = app.state<Sockets>()) s->clear();
        if (auto s = app.state<FederatedIdentity>()) s->clear_discoveries();
        if (auto s = app.state<HostProcesses>()) s->stop_all();
        if (auto s = app.state<HostMcpServers>()) s->stop_all();
        if (auto s = app.state<HostForward>()) s->stop_all();
        if (auto s = app.state<AppAgentHost>()) s->page_load();
        if (auto s = app.state<CredentialService>()) s->pairings().page_load();
    }
    browser::reset_document(load.webview_label, load.phase, browser::DOCUMENT_GENERATION);
}

void window_event(const webshell::Window& window, const webshell::WindowEvent& e) {
    if (window.label() != "main") return;
    webshell::App app = window.app();
    using K = webshell::WindowEvent::Kind;
    if (e.kind == K::close_requested || e.kind == K::destroyed) {
        if (auto s = app.state<Pairing>()) s->cancel_all();
    }
    if (e.kind == K::destroyed) {
        if (auto s = app.state<LibrarySave>()) s->reset();
        if (auto spools = app.state<Spools>(); spools) {
            if (auto uploads = app.state<Uploads>()) spools->cancel_all(*uploads);
        }
        browser::shutdown(app);
    }
    if (e.kind == K::close_requested) {
        e.prevent_close();
        if (auto s = window.hide(); s) {
            reshow::CLOSED = true;
        } else {
            print("Could not close ZIVAZozud window: ", s.error());
        }
    }
    if (e.kind == K::resized || e.kind == K::scale_factor_changed
        || (e.kind == K::focused && e.focused))
        browser::window_event(app, e);
}

void run_event(const webshell::App& app, const webshell::RunEvent& e) {
    using K = webshell::RunEvent::Kind;
    if (e.kind == K::exit) {
        auto vuvi = app.state<VuviHost>();
        shut_down(app);
        relaunch::on_exit(app);
        if (vuvi && vuvi->runtime_started()) {
            std::fflush(nullptr);
            ::_exit(0);
        }
    } else if (e.kind == K::reopen) {
        deep_links::focus_main(app);
    }
}

void shut_down(const webshell::App& app) {
    if (auto s = app.state<LibrarySave>()) s->reset();
    if (auto s = app.state<VuviHost>()) s->shutdown();
    if (auto s = app.state<NsecBackupHost>()) s->close();
    if (auto s = app.state<CredentialService>()) s->stop();
    if (auto s = app.state<FederatedIdentity>()) s->close();
    if (auto s = app.state<Registrations>()) s->clear();
    if (auto s = app.state<Sockets>()) s->clear();
    if (auto spools = app.state<Spools>(); spools) {
        if (auto uploads = app.state<Uploads>()) spools->cancel_all(*uploads);
    }
    media_context_menu::discard();
    if (auto s = app.state<Clipboard>()) s->release();
    if (auto s = app.state<HostProcesses>()) s->shutdown();
    if (pid_t group = host_command::LOGIN_SHELL_PROBE_GROUP.load(); group > 0)
        ::kill(-group, SIGKILL);
    if (auto s = app.state<HostMcpServers>()) s->stop_all();
    if (auto s = app.state<HostForward>()) s->stop_all();
    browser::shutdown(app);
    if (auto s = app.state<Terminals>()) {
        if (auto r = s->shutdown(); !r) print("Terminal shutdown failed: ", r.error());
    }
}

}  // namespace zivazozud_desktop::run
