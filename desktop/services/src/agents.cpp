#include <zivazozud_desktop/agents.hpp>
#include <zivazozud_desktop/unavailable.hpp>

namespace zivazozud_desktop {

namespace fs = std::filesystem;

namespace {
// Agent keys are stored by the agents' own subsystem, which is not in this build: with no list
// there is nothing to delete; a list that exists cannot be acted on here.
std::expected<void, std::string> nothing_listed(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return {};
    return std::unexpected(std::string(unavailable(Subsystem::agents)));
}
}  // namespace

namespace legacy {
std::expected<void, std::string> delete_local_agent_keys(const fs::path& folder,
                                                         const CredentialBackend&) {
    return nothing_listed(folder / "keys.json");
}
}  // namespace legacy

std::expected<void, std::string> AppAgents::delete_keys(const fs::path& identities,
                                                        const CredentialBackend&) {
    return nothing_listed(identities);
}

}  // namespace zivazozud_desktop
