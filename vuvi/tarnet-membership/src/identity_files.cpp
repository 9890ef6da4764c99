#include "tarnet_membership/identity_files.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>

#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/random.hpp"
#include "tarnet_identity/node_key.hpp"
#include "tarnet_types/text.hpp"

namespace tarnet_membership {

namespace fs = std::filesystem;
namespace node_key = tarnet_identity::node_key;

namespace {

fs::path home_or_dot() {
    const char* home = std::getenv("HOME");
    return home != nullptr && *home != '\0' ? fs::path(home) : fs::path(".");
}

}  // namespace

std::expected<fs::path, std::string> identity_state_dir() {
    auto key_path = node_key::default_node_key_path();
    if (!key_path) return std::unexpected(key_path.error().message());
    fs::path base = home_or_dot() / ".tarnet";
    if (*key_path == base / "key") return base;
    std::string digest = support::sha256_hex(key_path->string()).substr(0, 16);
    return base / "identities" / digest;
}

std::expected<fs::path, std::string> adopted_vuvi_membership_path() {
    auto dir = identity_state_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / "vuvi-adopted-membership.json";
}

std::expected<fs::path, std::string> vuvi_genesis_policy_path() {
    auto dir = identity_state_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / "vuvi-genesis-policy.json";
}

std::optional<std::string> load_last_vuvi_id(std::string* warning) {
    auto dir = identity_state_dir();
    if (!dir) {
        if (warning != nullptr) {
            *warning =
                fmt::format("cannot resolve identity state dir for last-vuvi: {}", dir.error());
        }
        return std::nullopt;
    }
    auto text = support::fs::read_text(*dir / "last-vuvi");
    if (!text) return std::nullopt;
    std::string id(tarnet_types::text::trim_unicode(*text));
    if (id.empty()) return std::nullopt;
    return id;
}

std::expected<void, std::string> save_last_vuvi_id(const std::string& vuvi_id) {
    auto dir = identity_state_dir();
    if (!dir) {
        return std::unexpected(
            fmt::format("cannot resolve identity state dir for last-vuvi: {}", dir.error()));
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", dir->string(), ec.message()));
    fs::path file = *dir / "last-vuvi";
    if (auto ok = support::fs::write_atomic(file, vuvi_id); !ok) {
        return std::unexpected(fmt::format("write {}: {}", file.string(), ok.error().message));
    }
    return {};
}

std::expected<std::string, std::string> generate_vuvi_id(const std::optional<std::string>& name,
                                                         const std::optional<std::string>& second) {
    if (name) return support::sha256_hex("tarnet:" + *name + ":" + second.value_or(""));
    auto dir = identity_state_dir();
    if (!dir) return std::unexpected(dir.error());
    fs::path file = *dir / "vuvi-id";
    auto text = support::fs::read_text(file);
    if (!text)
        return std::unexpected(fmt::format("read {}: {}", file.string(), text.error().message));
    return std::string(tarnet_types::text::trim_unicode(*text));
}

std::expected<LoadedNodeKey, std::string> load_or_create_key(const fs::path& path) {
    LoadedNodeKey out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        support::random_bytes(out.key);
        if (auto ok = node_key::save_node_key_bytes_to_path(path, out.key); !ok) {
            return std::unexpected(ok.error().message());
        }
        out.generated = true;
        out.log_line = "Generated new key, saved to " + path.string();
        return out;
    }
    auto key = node_key::load_node_key_bytes_from_path(path);
    if (!key) return std::unexpected(key.error().message());
    out.key = *key;
    out.log_line = "Loaded key from " + path.string();
    return out;
}

std::optional<FileFingerprint> file_fingerprint(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    FileFingerprint f;
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.mtime_nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u
                    + static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    return f;
}

}  // namespace tarnet_membership
