// The desktop executable: its entry (which refuses the companion tool's words), the start-up
// sequence that builds the shell from the generated context with its plugins and long-lived
// services, the setup hook, the page-load, window and run-event callbacks, the shutdown walk,
// termination signals and the relaunch after an update.
#pragma once

#include <archive/archive.hpp>
#include <identity/host.hpp>
#include <provider_keys/provider_keys.hpp>
#include <sign_out/sign_out.hpp>
#include <zivazozud_desktop/agents.hpp>
#include <zivazozud_desktop/app_context.hpp>
#include <zivazozud_desktop/browser.hpp>
#include <zivazozud_desktop/clipboard.hpp>
#include <zivazozud_desktop/commands.hpp>
#include <zivazozud_desktop/credential_service.hpp>
#include <zivazozud_desktop/deep_links.hpp>
#include <zivazozud_desktop/federated_identity.hpp>
#include <zivazozud_desktop/fyrnix_plugins.hpp>
#include <zivazozud_desktop/huddles.hpp>
#include <zivazozud_desktop/key_backup.hpp>
#include <zivazozud_desktop/library_save.hpp>
#include <zivazozud_desktop/notifications.hpp>
#include <zivazozud_desktop/plugin_host.hpp>
#include <zivazozud_desktop/relay.hpp>
#include <zivazozud_desktop/saved_downloads.hpp>
#include <zivazozud_desktop/system.hpp>
#include <zivazozud_desktop/vuvi_compute.hpp>
#include <zivazozud_desktop/window_hooks.hpp>
#include <zivazozud_desktop/with_manager.hpp>

#include <webshell/app.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivazozud_desktop::run {

// ---- entry

inline constexpr std::string_view refusal =
    "This executable is the ZIVAZozud desktop app; no CLI command was executed. Use the bundled "
    "wendle CLI instead (on macOS: ZIVAZozud.app/Contents/Resources/bin/wendle). Update your "
    "script or PATH to point to that executable.";
// Whether a first argument is one of the companion tool's words.
bool refused(std::string_view first_argument);
// The executable's entry: the refusal, or `run`.
int main(int argc, char** argv);

// ---- start-up

// The long-lived services, registered by type in this order (the sign-out state only when the
// sign-out paths resolved). The setup hook creates seven more through the factories.
struct Services {
    std::shared_ptr<FederatedIdentity> federated;
    std::shared_ptr<Registrations> registrations;
    std::shared_ptr<Sockets> sockets;
    std::shared_ptr<TitleBarFillFrames> fill_frames;
    std::shared_ptr<sign_out::Instance> sign_out;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<AppIdentity> app_identity;
    std::shared_ptr<VuviHost> vuvi;
    std::shared_ptr<KeepAwake> keep_awake;
    // The one owner of the user's signing key over secure storage, lent to every command and
    // service that signs, enciphers or needs the viewer.
    std::shared_ptr<::identity::IdentityHost> identity;
    std::shared_ptr<::archive::ArchiveHost> archive;
    std::shared_ptr<provider_keys::UlmicHost> ulmic;
    std::shared_ptr<provider_keys::ClaudeKey> claude;
    std::shared_ptr<DecisionsHost> decisions;
    std::shared_ptr<Pairing> pairing;
    std::shared_ptr<Huddles> huddles;
    std::shared_ptr<HuddleWindow> huddle_window;
    std::shared_ptr<SavedDownloads> saved_downloads;
    std::shared_ptr<LibrarySave> library_save;
    std::shared_ptr<Uploads> uploads;
    std::shared_ptr<fyrnix_plugins::Imports> imports;
    std::shared_ptr<Terminals> terminals;
    std::shared_ptr<HostCalls> host_calls;
    std::shared_ptr<HostProcesses> host_processes;
    std::shared_ptr<ManagedFiles> managed_files;
    std::shared_ptr<HostMcpServers> mcp_servers;
    std::shared_ptr<HostForward> host_forward;
    std::shared_ptr<OAuthCallbackHost> oauth;
    std::shared_ptr<NsecBackupHost> nsec_backup;
    std::shared_ptr<notifications::Notifications> notifications;
    std::shared_ptr<DeepLinks> deep_links;
    std::shared_ptr<PluginManager> plugin_manager;

    // The services the setup hook makes.
    using SpoolsFactory =
        std::function<std::shared_ptr<Spools>(std::expected<std::filesystem::path, std::string>)>;
    using CredentialServiceFactory = std::function<std::shared_ptr<CredentialService>(
        std::string, std::shared_ptr<::identity::IdentityHost>, std::shared_ptr<FederatedIdentity>,
        credential_service::Keychain, std::shared_ptr<AppAgentHost>,
        CredentialService::NoticeCallback)>;
    SpoolsFactory make_spools;
    CredentialServiceFactory make_credential_service;
};

// What the start-up sequence needs besides the context.
struct Options {
    std::optional<webshell::BackendKind> backend;  // default: GTK, or WEBSHELL_BACKEND
    std::optional<std::vector<std::string>> args;  // launch arguments (default: the process's)
    // Called on the run events after the application's own handling (tests observe with it).
    std::function<void(const webshell::App&, const webshell::RunEvent&)> on_run_event;
};

// Steps 1 to 7 of the start-up: environment, context (on its own 8 MiB thread), native MCP,
// pending sign-out, federated identity and the user identity, and the services made from them.
struct Prepared {
    app_context::GeneratedContext context;
    std::optional<webshell::Plugin> native_mcp;
    Services services;
};
// Ends the process (with its statuses and lines) where a step fails.
Prepared prepare();

// The shell's plugins in their order: single instance, native MCP (when given), window
// controls, window state, deep links, dialogs, opener, in-app navigation, updater.
std::vector<webshell::Plugin> plugins(std::optional<webshell::Plugin> native_mcp);
// Builds the shell application (step 8 and 9): plugins, services, scheme, callbacks, router.
webshell::Result<webshell::App> build(Prepared prepared, const Options& options);
// The whole start-up and the event loop; the exit code.
int run(Options options = {});

// The main dispatcher's table with every body of this build plugged in.
std::shared_ptr<commands::Table> command_table();
void install_bodies(commands::Table& table);

// Whether the setup hook leaves the companion tool's link alone for this target: run from an
// AppImage, from a mounted disk image or a translocated copy, or under another identifier.
bool cli_link_skipped(const std::filesystem::path& target, std::string_view identifier);

// ---- callbacks

void setup(const webshell::App& app, Services& services);
void page_load(const webshell::App& app, const webshell::PageLoad& load);
void window_event(const webshell::Window& window, const webshell::WindowEvent& event);
void run_event(const webshell::App& app, const webshell::RunEvent& event);
// Stops every long-lived service in order.
void shut_down(const webshell::App& app);

}  // namespace zivazozud_desktop::run

namespace zivazozud_desktop::quit_signal {
// Turns SIGTERM, SIGINT and SIGHUP (unless ignored at launch) into a normal exit; a second
// signal or 10 seconds without the exit finishing end the process with 128 + the signal.
void install(const webshell::App& app);
inline constexpr std::chrono::seconds grace{10};
}  // namespace zivazozud_desktop::quit_signal

namespace zivazozud_desktop::relaunch {
// Set by an update restart that will start the program again once this process has ended.
extern std::atomic<bool> PENDING;
// The program to start again: the AppImage the application runs from, else its executable.
std::optional<std::filesystem::path> bundle();
// Waits until a process id is gone, then replaces itself by the rest of its arguments.
inline constexpr std::string_view waiter_script =
    "pid=$1; shift; while /bin/kill -0 \"$pid\" 2>/dev/null; do /bin/sleep 0.1; done; exec \"$@\"";
// On exit: starts the waiter for the relaunch, when one is pending.
void on_exit(const webshell::App& app);
// Command `update_restart`.
void update_restart(const webshell::App& app);
}  // namespace zivazozud_desktop::relaunch
