#include <zivazozud_desktop/federated_identity.hpp>

namespace zivazozud_desktop {

namespace fs = std::filesystem;

std::expected<std::shared_ptr<FederatedIdentity>, std::string> FederatedIdentity::create() {
    return std::make_shared<FederatedIdentity>();
}
void FederatedIdentity::watch(const webshell::App&) {}
void FederatedIdentity::clear_discoveries() {}
void FederatedIdentity::close() {}

namespace federated_identity::store {

std::expected<fs::path, std::string> root() {
    auto d = webshell::Paths("com.zivazozud.desktop").app_data_dir();
    if (!d) return std::unexpected(d.error());
    return *d / "federated-identity";
}

std::expected<void, std::string> remove_all(const fs::path& root) {
    std::error_code ec;
    if (!fs::exists(root, ec)) return {};
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        fs::remove_all(entry.path(), ec);
        if (ec) return std::unexpected("Could not remove a federated session: " + ec.message());
    }
    if (ec) return std::unexpected("Could not read the federated sessions: " + ec.message());
    return {};
}

}  // namespace federated_identity::store

}  // namespace zivazozud_desktop
