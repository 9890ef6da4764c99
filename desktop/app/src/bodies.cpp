// The bodies of this build's commands, plugged into the main dispatcher's table.
#include <zivazozud_desktop/dock.hpp>
#include <zivazozud_desktop/draft_diagnostics.hpp>
#include <zivazozud_desktop/qr.hpp>
#include <zivazozud_desktop/run.hpp>
#include <zivazozud_desktop/sharing.hpp>
#include <zivazozud_desktop/subject_lift.hpp>
#include <zivazozud_desktop/webkit_reaper.hpp>
#include <zivazozud_desktop/window_state.hpp>

#include <identity/commands.hpp>
#include <legacy_communities/legacy_communities.hpp>
#include <provider_keys/provider_keys.hpp>
#include <relay/agents.hpp>
#include <relay/archive.hpp>
#include <relay/commands.hpp>
#include <support/async/runtime.hpp>

#include <string.h>

#include <future>

namespace zivazozud_desktop::run {

namespace json = support::json;
using commands::Call;
using commands::service;

namespace {

// Runs window work on the main thread and waits for it (async bodies run on workers).
template <class F>
auto on_main(const webshell::App& app, F work) -> decltype(work()) {
    using R = decltype(work());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    if (auto s = app.run_on_main_thread(
            [promise = std::move(promise), work = std::move(work)]() mutable {
                promise->set_value(work());
            });
        !s)
        return std::unexpected(s.error());
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::unexpected(std::string("the event loop ended before the call ran"));
    }
}

json::Value optional_text(const std::optional<std::string>& s) {
    return s ? json::Value(*s) : json::Value();
}

void own_bodies(commands::Table& t) {
    t.plug("media_lift_subject", [](Call& c) {
        auto png = subject_lift::command(c.app(), c.text("source"));
        if (!png) return c.fail(png.error());
        c.bytes(std::move(*png));
    });
    t.plug("media_lift_subject_supported",
           [](Call& c) { c.ok(subject_lift::supported().has_value()); });
    t.plug("get_os_idle_seconds", [](Call& c) {
        auto s = os_idle_seconds();
        c.ok(s ? json::Value(*s) : json::Value());
    });
    t.plug("title_bar_double_click", [](Call& c) {
        auto frames = service<TitleBarFillFrames>(c, "TitleBarFillFrames");
        if (frames) c.answer(title_bar::double_click(c.webview(), *frames));
    });
    t.plug("notification_show", [](Call& c) {
        auto r = notifications::show_command(c.app(), c.window(), c.text("id"), c.text("title"),
                                             c.text("body"), *c.channel("onEvent"));
        if (!r) return c.fail(r.error());
        c.ok(optional_text(*r));
    });
    t.plug("request_notification_access",
           [](Call& c) { c.answer(notifications::permission_command(c.app(), c.window(), true)); });
    t.plug("notification_permission_state", [](Call& c) {
        c.answer(notifications::permission_command(c.app(), c.window(), false));
    });
    t.plug("deep_link_take", [](Call& c) {
        if (c.window().label() != "main") return c.fail("Deep links belong to the main window");
        auto links = service<DeepLinks>(c, "DeepLinks");
        if (!links) return;
        auto list = links->drain();
        if (!list) return c.fail(list.error());
        json::Value out = json::Value::array();
        for (auto& l : *list)
            out.as_array().push_back(std::move(l));
        c.ok(out);
    });
    t.plug("deep_link_watch", [](Call& c) {
        if (c.window().label() != "main") return c.fail("Deep links belong to the main window");
        auto links = service<DeepLinks>(c, "DeepLinks");
        if (links) c.answer(links->watch(*c.channel("onEvent")));
    });
    t.plug("dock_permission",
           [](Call& c) { c.answer(dock::permission_command(c.window(), c.boolean("request"))); });
    t.plug("unread_indicator_set",
           [](Call& c) { c.answer(dock::unread_indicator_set(c.window(), c.boolean("unread"))); });
    t.plug("update_restart", [](Call& c) {
        c.ok();
        relaunch::update_restart(c.app());
    });
    t.plug("keep_awake_set", [](Call& c) {
        auto k = service<KeepAwake>(c, "KeepAwake");
        if (k) c.answer(k->set(c.boolean("hold")));
    });
    t.plug("system_hour_cycle",
           [](Call& c) { c.ok(optional_text(system_clock::system_hour_cycle())); });
    t.plug("clipboard_write_text", [](Call& c) {
        auto clipboard = service<Clipboard>(c, "Clipboard");
        if (!clipboard) return;
        std::string text = c.text("text");
        c.answer(
            clipboard->write_text(c.app(), text, c.opt_u64("clearAfterSecs"), c.opt_text("html")));
    });
    t.plug("library_save_begin", [](Call& c) {
        auto saves = service<LibrarySave>(c, "LibrarySave");
        if (saves) c.answer(saves->begin(c.app(), c.text("id"), c.text("name"), c.u64("size")));
    });
    t.plug("library_save_chunk", [](Call& c) {
        auto id_header = c.header("x-library-save");
        auto id = id_header ? library_save::parse_id(*id_header) : std::nullopt;
        if (!id) return c.fail("Invalid library save");
        auto offset_header = c.header("x-library-offset");
        auto offset = offset_header ? library_save::parse_offset(*offset_header) : std::nullopt;
        if (!offset) return c.fail("Invalid library offset");
        if (!c.is_raw()) return c.fail("Expected file bytes");
        if (c.raw().size() > library_save::max_chunk) return c.fail("Library chunk is too large");
        auto saves = service<LibrarySave>(c, "LibrarySave");
        if (saves) c.answer(saves->append(*id, *offset, c.raw()));
    });
    t.plug("library_save_cancel", [](Call& c) {
        if (auto saves = c.app().state<LibrarySave>()) saves->cancel(c.text("id"));
        c.ok();
    });
    t.plug("get_build_identity",
           [](Call& c) { c.reply().json_text(build_identity::source::of_this_build().to_json()); });
    t.plug("web_inspector", [](Call& c) {
        auto r = web_inspector::command(c.webview(), c.opt_boolean("enabled"));
        if (!r) return c.fail(r.error());
        c.ok(*r ? json::Value(**r) : json::Value());
    });
    t.plug("draft_diagnostics_save",
           [](Call& c) { c.answer(draft_diagnostics::command(c.webview(), c.json("records"))); });
    t.plug("share_image", [](Call& c) {
        sharing::Request r{c.text("png"), c.text("url"),  c.f64("x"),
                           c.f64("y"),    c.f64("width"), c.f64("height")};
        c.answer(sharing::command(c.window(), r));
    });
    t.plug("qr_code", [](Call& c) {
        auto variant = qr::variant_of(c.json("variant").get_string().value_or(""));
        auto svg = variant ? qr::render(c.text("value"), *variant) : std::nullopt;
        if (!svg) return c.fail(qr::failure);
        c.ok(*svg);
    });
    t.plug("onboarding_preserve_window",
           [](Call& c) { c.answer(window_state::onboarding_preserve_window(c.window())); });
}

// What the sign-out command closes and how it ends the application.
sign_out::Services sign_out_services(const webshell::App& app) {
    sign_out::Services s;
    s.paths = sign_out::Paths::resolve(app.config().identifier);
    s.instance = app.state<sign_out::Instance>();
    if (auto service = app.state<CredentialService>()) {
        s.clear_pairings = [service]() -> std::expected<void, sign_out::ClearFailure> {
            auto r = service->pairings().clear();
            if (!r)
                return std::unexpected(
                    sign_out::ClearFailure{r.error().message, r.error().recoverable});
            return {};
        };
    }
    s.close_services =
        [backup = app.state<NsecBackupHost>(), federated = app.state<FederatedIdentity>(),
         identity = app.state<::identity::IdentityHost>(), pairing = app.state<Pairing>()] {
            if (backup) backup->close();
            if (federated) federated->close();
            if (identity) identity->close();
            if (pairing) pairing->cancel_all();
        };
    s.quit_and_restart = [app] {
        if (relaunch::bundle()) {
            relaunch::PENDING = true;
            app.exit(0);
            return;
        }
        // The answer goes out first; the restart replaces the process on the main thread.
        (void)app.run_on_main_thread([app] { app.restart(); });
    };
    s.exit_fenced = [app]() -> sign_out::Outcome {
        auto posted = app.run_on_main_thread([app] {
            shut_down(app);
            sign_out::exit_with(sign_out::kHadToQuit);
        });
        if (!posted) return std::unexpected(posted.error());
        return {};
    };
    return s;
}

// Bodies of other subsystems' commands that the desktop shell provides itself in this build.
void neighbour_bodies(commands::Table& t) {
    t.plug("media_download_open", [](Call& c) {
        c.answer(saved_downloads::open_body(c.app(), c.text("source"), c.text("name"),
                                            c.boolean("reveal")));
    });
    t.plug("media_download_status", [](Call& c) {
        c.ok(saved_downloads::status_body(c.app(), c.text("source"), c.text("name")));
    });
    t.plug("media_stream_base", [](Call& c) {
        auto stream = c.app().state<MediaStream>();
        c.ok(stream ? json::Value(stream->base()) : json::Value());
    });
    t.plug("sign_out_wipe_refusal",
           [](Call& c) { c.ok(optional_text(sign_out::current_refusal(true, false))); });
    t.plug("sign_out", [](Call& c) {
        webshell::App app = c.app();
        auto r = sign_out::request_sign_out(sign_out_services(app), c.boolean("wipe"),
                                            c.boolean("removeAgents"));
        if (r) return c.ok();
        // A window that had to quit gives no answer: the application is ending.
        if (r.error().quit) return;
        // A sign-out failure is an object, not a text.
        json::Value failure = json::Value::object();
        failure["message"] = r.error().message;
        c.reply().error(failure);
    });
    t.plug("huddle_window_open", [](Call& c) {
        auto window = service<HuddleWindow>(c, "HuddleWindow");
        if (!window) return;
        webshell::App app = c.app();
        json::Value view = c.json("view");
        webshell::Channel actions = *c.channel("actions");
        c.answer(on_main(app, [app, window, view, actions]() -> std::expected<void, std::string> {
            auto s = window->open(app, view, actions);
            if (!s) return std::unexpected(s.error());
            return {};
        }));
    });
    t.plug("huddle_window_watch", [](Call& c) {
        auto window = service<HuddleWindow>(c, "HuddleWindow");
        if (!window) return;
        window->watch(*c.channel("updates"));
        c.ok();
    });
    auto manager_op = [](std::string name, auto op) {
        return [name, op](Call& c) {
            auto service = commands::service<PluginManager>(c, "PluginManager");
            if (!service) return;
            auto r = with_manager<fyrnix_plugins::InstallationResult>(
                *service, [&](fyrnix_plugins::Manager m) { return op(c, m); });
            if (!r) return c.fail(r.error());
            c.ok(r->to_json());
        };
    };
    t.plug("plugin_change",
           manager_op("plugin_change", [](Call& c, const fyrnix_plugins::Manager& m) {
               return plugin_operations::change(c.app(), m, c.text("action"), c.text("id"));
           }));
    t.plug("plugin_reload",
           manager_op("plugin_reload", [](Call& c, const fyrnix_plugins::Manager& m) {
               return plugin_operations::reload(c.app(), m, c.text("id"));
           }));
    t.plug("plugin_import_install",
           manager_op(
               "plugin_import_install",
               [](Call& c, const fyrnix_plugins::Manager& m) -> plugin_operations::Installation {
                   auto imports = c.app().state<fyrnix_plugins::Imports>();
                   if (!imports)
                       return std::unexpected(std::string("state not managed for Imports"));
                   return plugin_operations::import_install(c.app(), m, *imports, c.text("token"),
                                                            c.text("path"));
               }));
}

}  // namespace

// ---- identity and relay ----------------------------------------------------------------------

// The runtime on which the relay commands' tasks run; a body blocks its shell worker on one.
// Never dropped: a task still running at exit must not be cancelled from a static destructor.
support::async::Runtime& command_runtime() {
    static auto* rt = new support::async::Runtime({.worker_threads = 2});
    return *rt;
}

// The decoded arguments as the subsystem's commands read them (their own keys, checked again).
json::Value args_of(const Call& c) {
    json::Value args = json::Value::object();
    for (const auto& a : c.command().args) {
        if (const auto* v = c.value(a.key)) args[a.key] = *v;
    }
    return args;
}

template <class T>
void answer(const Call& c, const std::expected<T, std::string>& r) {
    if (!r) return c.fail(r.error());
    c.ok(*r);
}

using IdentityCommand = void (*)(const ::identity::commands::Services&, const json::Value&,
                                 ::identity::Done<json::Value>);

// The identity's commands borrow the one key owner registered at start-up. Key backup and the
// federated sign-in are not built yet: nobody is told of a new key and no origins are listed.
void plug_identity(commands::Table& t, std::string_view name, IdentityCommand command) {
    t.plug(name, [command](Call& c) {
        auto host = service<::identity::IdentityHost>(c, "IdentityHost");
        if (!host) return;
        ::identity::commands::Services s;
        s.host = host;
        s.identity_origins = [] { return std::vector<std::string>{}; };
        answer(c, ::identity::wait<json::Value>([&](::identity::Done<json::Value> done) {
                   command(s, args_of(c), std::move(done));
               }));
    });
}

using RelayCommand = ::relay::commands::Answer (*)(::relay::commands::Services, json::Value);

// The relay commands run over the one key owner. No federated identity service can be
// configured in this build, so requests to a relay carry only the user's own authorisation.
::relay::FederatedIdentity* no_federated_sign_in() {
    static auto* none = new ::relay::NoFederatedSignIn();
    return none;
}

void plug_relay(commands::Table& t, std::string_view name, RelayCommand command) {
    t.plug(name, [command](Call& c) {
        auto host = service<::identity::IdentityHost>(c, "IdentityHost");
        if (!host) return;
        ::relay::commands::Services s;
        s.host = host;
        s.federated = no_federated_sign_in();
        answer(c, command_runtime().block_on(command(std::move(s), args_of(c))));
    });
}

void identity_and_relay_bodies(commands::Table& t) {
    namespace ic = ::identity::commands;
    plug_identity(t, "identity_restore", ic::identity_restore);
    plug_identity(t, "identity_create", ic::identity_create);
    plug_identity(t, "identity_import", ic::identity_import);
    plug_identity(t, "identity_import_legacy", ic::identity_import_legacy);
    plug_identity(t, "identity_export", ic::identity_export);
    plug_identity(t, "identity_prepare_remote_agent_authorization",
                  ic::identity_prepare_remote_agent_authorization);
    plug_identity(t, "identity_sign_fellgate_binding", ic::identity_sign_fellgate_binding);
    t.plug("identity_legacy_available", [](Call& c) {
        auto config = webshell::Paths(c.app().config().identifier).config_dir();
        c.ok(ic::identity_legacy_available(config ? std::optional(*config) : std::nullopt));
    });
    // Only reads earlier builds' storage; no service is needed.
    t.plug("legacy_communities", [](Call& c) {
        answer(c, command_runtime().block_on(legacy_communities::legacy_communities()));
    });
    namespace rc = ::relay::commands;
    plug_relay(t, "relay_sign", rc::relay_sign);
    plug_relay(t, "relay_verify_signatures", rc::relay_verify_signatures);
    plug_relay(t, "relay_channel_sign", rc::relay_channel_sign);
    plug_relay(t, "relay_sign_reminder", rc::relay_sign_reminder);
    plug_relay(t, "relay_decode_reminders", rc::relay_decode_reminders);
    plug_relay(t, "relay_sign_read_state", rc::relay_sign_read_state);
    plug_relay(t, "relay_decode_read_state", rc::relay_decode_read_state);
    plug_relay(t, "relay_sign_thread_follows", rc::relay_sign_thread_follows);
    plug_relay(t, "relay_decode_thread_follows", rc::relay_decode_thread_follows);
    plug_relay(t, "relay_sign_sidebar", rc::relay_sign_sidebar);
    plug_relay(t, "relay_decode_sidebar", rc::relay_decode_sidebar);
    plug_relay(t, "relay_agent_resolve", rc::relay_agent_resolve);
    plug_relay(t, "relay_agent_log_proof", rc::relay_agent_log_proof);
    plug_relay(t, "relay_agent_observer", rc::relay_agent_observer);
    plug_relay(t, "relay_http", rc::relay_http);
    t.plug("relay_http_cancel", [](Call& c) { answer(c, rc::relay_http_cancel(args_of(c))); });
    t.plug("relay_archive", [](Call& c) {
        auto host = service<::identity::IdentityHost>(c, "IdentityHost");
        if (!host) return;
        auto store = service<::archive::ArchiveHost>(c, "ArchiveHost");
        if (!store) return;
        ::relay::commands::ArchiveServices s;
        s.relay.host = host;
        s.archive = store;
        auto dir = c.app().path().app_data_dir();
        if (dir) {
            s.data_dir = *dir;
        } else {
            s.data_dir = std::unexpected(dir.error());
        }
        answer(c, command_runtime().block_on(
                      ::relay::commands::relay_archive(std::move(s), args_of(c))));
    });
}

// The provider keys' commands on the stores registered at start-up.
template <class Store, class F>
void plug_key(commands::Table& t, std::string_view name, F command) {
    t.plug(name, [command](Call& c) {
        auto keys = service<Store>(
            c, std::is_same_v<Store, provider_keys::ClaudeKey> ? "ClaudeKey" : "UlmicHost");
        if (!keys) return;
        answer(c, command_runtime().block_on(command(*keys, args_of(c))));
    });
}

void provider_key_bodies(commands::Table& t) {
    namespace pk = provider_keys::commands;
    using provider_keys::ClaudeKey;
    using provider_keys::UlmicHost;
    plug_key<ClaudeKey>(t, "claude_api_key_set", [](ClaudeKey& k, json::Value args) {
        return pk::claude_api_key_set(k, std::move(args));
    });
    plug_key<ClaudeKey>(t, "claude_api_key_clear", [](ClaudeKey& k, const json::Value&) {
        return pk::claude_api_key_clear(k);
    });
    plug_key<ClaudeKey>(t, "claude_api_key_status", [](ClaudeKey& k, const json::Value&) {
        return pk::claude_api_key_status(k);
    });
    plug_key<UlmicHost>(t, "ulmic_classifier_set_key", [](UlmicHost& k, json::Value args) {
        return pk::ulmic_classifier_set_key(k, std::move(args));
    });
    plug_key<UlmicHost>(t, "ulmic_classifier_clear_key", [](UlmicHost& k, const json::Value&) {
        return pk::ulmic_classifier_clear_key(k);
    });
    plug_key<UlmicHost>(t, "ulmic_classifier_status", [](UlmicHost& k, const json::Value&) {
        return pk::ulmic_classifier_status(k);
    });
}

void install_bodies(commands::Table& table) {
    own_bodies(table);
    neighbour_bodies(table);
    identity_and_relay_bodies(table);
    provider_key_bodies(table);
}

}  // namespace zivazozud_desktop::run
