#include "tarnet_host_runtime/network/nostr/keys.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/encoding.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "tarnet_identity/keystore.hpp"
#include "tarnet_membership/identity_files.hpp"

namespace tarnet_host_runtime::network::nostr {

namespace fs = std::filesystem;
namespace sn = support::nostr;

namespace {

std::string os_error(std::string_view what, const fs::path& path, int code) {
    return fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(code), code);
}

// Clears group and other permission bits when any is set.
std::expected<void, std::string> restrict_mode(const fs::path& path, mode_t mode, mode_t wanted) {
    if ((mode & 077) == 0) return {};
    if (::chmod(path.c_str(), wanted) != 0) return std::unexpected(os_error("chmod", path, errno));
    return {};
}

std::expected<NostrKeys, std::string> keys_from_secret(const support::SecretArray<32>& secret) {
    auto pub = sn::public_key(std::span<const std::uint8_t, 32>(secret.bytes()));
    if (!pub) return std::unexpected("invalid secret key");
    NostrKeys k;
    k.secret = secret;
    k.public_key = *pub;
    return k;
}

}  // namespace

std::string NostrKeys::npub() const {
    return sn::encode_npub(public_key);
}
std::string NostrKeys::public_hex() const {
    return support::hex_encode(public_key);
}

std::expected<NostrKeys, std::string> load_or_create_keys() {
    auto dir = tarnet_membership::identity_state_dir();
    if (!dir) return std::unexpected(dir.error());
    return load_or_create_keys_in(*dir);
}

std::expected<NostrKeys, std::string> load_or_create_keys_in(const fs::path& dir,
                                                             std::string* log_info) {
    const fs::path path = dir / "nostr.nsec";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0) return std::unexpected(os_error("stat", dir, errno));
    if (auto ok = restrict_mode(dir, dst.st_mode, 0700); !ok) return std::unexpected(ok.error());

    struct stat followed {};
    if (::stat(path.c_str(), &followed) != 0) {
        // Only a path that is certainly absent (a dangling link counts) gets a new key; any
        // other failure must not replace a key file that may exist.
        if (errno != ENOENT) return std::unexpected(os_error("stat", path, errno));
        support::SecretArray<32> secret;
        do {
            if (!support::fill_random(secret.bytes()))
                return std::unexpected("the system random source failed");
        } while (!sn::valid_secret_key(std::span<const std::uint8_t, 32>(secret.bytes())));
        auto keys = keys_from_secret(secret);
        if (!keys) return keys;
        std::string text = sn::encode_nsec(std::span<const std::uint8_t, 32>(secret.bytes()));
        support::WipeOnExit wipe(text);
        if (::lstat(path.c_str(), &followed) == 0 && S_ISLNK(followed.st_mode)) {
            // A dangling link: replace the link itself, never write through it.
            if (::unlink(path.c_str()) != 0)
                return std::unexpected(os_error("unlink", path, errno));
        }
        if (auto w = tarnet_identity::keystore::write_keystore_bytes_atomically(path, text); !w)
            return std::unexpected(w.error().message());
        if (log_info)
            *log_info = fmt::format("Generated new Nostr key, saved to {}", path.string());
        return keys;
    }

    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return std::unexpected(os_error("lstat", path, errno));
    if (!S_ISREG(own.st_mode)) return std::unexpected("Nostr key path is not a regular file");
    if (auto ok = restrict_mode(path, own.st_mode, 0600); !ok) return std::unexpected(ok.error());

    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(os_error("read", path, errno));
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string content = buf.str();
    support::WipeOnExit wipe_content(content);
    if (!support::utf8::is_valid(content))
        return std::unexpected(
            fmt::format("{}: stream did not contain valid UTF-8", path.string()));
    auto decoded = sn::decode_nip19(support::trim_unicode_white_space(content));
    if (!decoded) return std::unexpected(decoded.error());
    support::SecretArray<32> secret(decoded->key);
    support::secure_wipe(decoded->key);
    if (decoded->type != "nsec") return std::unexpected("key file does not hold nsec text");
    return keys_from_secret(secret);
}

}  // namespace tarnet_host_runtime::network::nostr
