#include <zivazozud_desktop/sign_out.hpp>

#include <webshell/app.hpp>

#include <cstdio>
#include <cstdlib>

namespace zivazozud_desktop {

namespace fs = std::filesystem;

namespace sign_out {

namespace {
std::mutex presenter_mu;
std::function<void(std::string_view, std::string_view)>& presenter() {
    static std::function<void(std::string_view, std::string_view)> f;
    return f;
}
}  // namespace

std::optional<Paths> Paths::resolve(std::string_view identifier) {
    webshell::Paths p{std::string(identifier)};
    auto data = p.data_dir();
    auto app_data = p.app_data_dir();
    auto cache = p.app_cache_dir();
    auto home = p.home_dir();
    if (!data || !app_data || !cache || !home) return std::nullopt;
    return Paths{std::string(identifier), *data, *app_data, *cache, *home};
}

std::expected<std::shared_ptr<Instance>, std::string> boot(const Paths&, ForgetAgentKeys,
                                                           EraseCredentials) {
    // A sign-out can only be left unfinished by a run that signed out; this build cannot
    // sign out, so the steps are never due.
    return std::make_shared<Instance>();
}

Outcome reconcile_sign_outs(Instance&, const Paths&) {
    return {};
}

void set_message_presenter(std::function<void(std::string_view, std::string_view)> f) {
    std::lock_guard lock(presenter_mu);
    presenter() = std::move(f);
}

void exit_with(std::string_view message) {
    std::fprintf(stderr, "wendle: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::function<void(std::string_view, std::string_view)> show;
    {
        std::lock_guard lock(presenter_mu);
        show = presenter();
    }
    if (show) show("ZIVAZozud", message);
    std::exit(1);
}

std::optional<std::string> current_refusal() {
    return std::nullopt;
}

namespace legacy_identifier {
fs::path agents(std::string_view identifier, const fs::path& app_data_dir) {
    fs::path base = app_data_dir;
    if (identifier == "com.zivazozud.desktop.dev") {
        fs::path released = app_data_dir.parent_path() / "com.zivazozud.desktop";
        fs::path foundation = app_data_dir.parent_path() / "com.zivazozud.foundation";
        std::error_code ec;
        bool released_is_dir = fs::is_directory(released, ec);
        bool foundation_exists = fs::exists(foundation, ec);
        if (released_is_dir || !foundation_exists) base = released;
    }
    return base / "agents";
}
}  // namespace legacy_identifier

}  // namespace sign_out

namespace identity {
std::expected<void, std::string> remove_saved_key() {
    return {};
}
}  // namespace identity

}  // namespace zivazozud_desktop
