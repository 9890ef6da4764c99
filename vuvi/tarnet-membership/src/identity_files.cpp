#include "tarnet_membership/identity_files.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/propagate.hpp"
#include "support/random.hpp"
#include "support/text.hpp"
#include "tarnet_identity/node_key.hpp"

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
    ZZ_ASSIGN_OR_RETURN(auto dir, identity_state_dir());
    return dir / "vuvi-adopted-membership.json";
}

std::expected<fs::path, std::string> vuvi_genesis_policy_path() {
    ZZ_ASSIGN_OR_RETURN(auto dir, identity_state_dir());
    return dir / "vuvi-genesis-policy.json";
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
    std::string id(support::trim_unicode_white_space(*text));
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
    ZZ_ASSIGN_OR_RETURN(auto dir, identity_state_dir());
    fs::path file = dir / "vuvi-id";
    auto text = support::fs::read_text(file);
    if (!text)
        return std::unexpected(fmt::format("read {}: {}", file.string(), text.error().message));
    return std::string(support::trim_unicode_white_space(*text));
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

namespace {

struct DigestKey {
    std::string path;
    std::uint64_t size;
    unsigned __int128 mtime;
    auto operator<=>(const DigestKey&) const = default;
};

struct DigestCache {
    std::mutex mutex;
    std::map<DigestKey, std::string> known;
    std::map<std::string, std::shared_ptr<std::mutex>> per_file;
};

DigestCache& digest_cache() {
    static DigestCache cache;
    return cache;
}

std::optional<std::string> hash_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    support::Sha256 h;
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = in.gcount();
        if (n > 0) h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    if (in.bad()) return std::nullopt;
    return support::hex_encode(h.finish());
}

fs::path record_path(const fs::path& cache_dir, const std::string& path) {
    return cache_dir / (support::sha256_hex(path).substr(0, 32) + ".json");
}

std::optional<std::string> read_record(const fs::path& file, const DigestKey& key) {
    auto text = support::fs::read_text(file);
    if (!text) return std::nullopt;
    auto v = support::json::parse(*text);
    if (!v) return std::nullopt;
    auto path = (*v)["path"].get_string();
    auto size = (*v)["size"].get_u64();
    auto mtime = (*v)["mtime_nanos"].get_u64();
    auto digest = (*v)["digest"].get_string();
    if (!path || !size || !mtime || !digest || *path != key.path || *size != key.size
        || *mtime != key.mtime || digest->size() != 64) {
        return std::nullopt;
    }
    return std::string(*digest);
}

void write_record(const fs::path& cache_dir, const DigestKey& key, const std::string& digest) {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) return;
    std::string out;
    support::json::Writer w(out);
    w.begin_object();
    w.member("path", key.path);
    w.member("size", key.size);
    w.member("mtime_nanos", static_cast<std::uint64_t>(key.mtime));
    w.member("digest", digest);
    w.end_object();
    // The record only saves work; a file that cannot be written is hashed again next time.
    (void)support::fs::write_atomic(record_path(cache_dir, key.path), out);
}

}  // namespace

std::optional<std::string> weights_digest_for_file_in(const fs::path& model_file,
                                                      const fs::path& cache_dir) {
    auto fp = file_fingerprint(model_file);
    if (!fp) return std::nullopt;
    DigestKey key{model_file.string(), fp->size, fp->mtime_nanos};
    auto& cache = digest_cache();
    std::shared_ptr<std::mutex> file_lock;
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.known.find(key); it != cache.known.end()) return it->second;
        auto& slot = cache.per_file[key.path];
        if (!slot) slot = std::make_shared<std::mutex>();
        file_lock = slot;
    }
    std::lock_guard one_at_a_time(*file_lock);
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.known.find(key); it != cache.known.end()) return it->second;
    }
    std::optional<std::string> digest = read_record(record_path(cache_dir, key.path), key);
    if (!digest) {
        digest = hash_file(model_file);
        if (!digest) return std::nullopt;
        // A file changed while it was read gets no record under its old fingerprint.
        if (file_fingerprint(model_file) != fp) return digest;
        write_record(cache_dir, key, *digest);
    }
    std::lock_guard lock(cache.mutex);
    cache.known.insert_or_assign(key, *digest);
    return digest;
}

std::expected<void, std::string> mark_was_public() {
    ZZ_ASSIGN_OR_RETURN(auto dir, identity_state_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
    if (auto ok = support::fs::write_atomic(dir / "was-public", "1\n"); !ok) {
        return std::unexpected(
            fmt::format("write {}: {}", (dir / "was-public").string(), ok.error().message));
    }
    return {};
}

std::expected<bool, std::string> was_previously_public() {
    ZZ_ASSIGN_OR_RETURN(auto dir, identity_state_dir());
    std::error_code ec;
    bool exists = fs::exists(dir / "was-public", ec);
    if (ec)
        return std::unexpected(
            fmt::format("stat {}: {}", (dir / "was-public").string(), ec.message()));
    return exists;
}

std::expected<void, std::string> clear_public_identity() {
    ZZ_ASSIGN_OR_RETURN(auto dir, identity_state_dir());
    auto key = node_key::default_node_key_path();
    if (!key) return std::unexpected(key.error().message());
    for (const fs::path& p : {*key, dir / "was-public"}) {
        std::error_code ec;
        fs::remove(p, ec);
        if (ec) return std::unexpected(fmt::format("remove {}: {}", p.string(), ec.message()));
    }
    return {};
}

}  // namespace tarnet_membership
