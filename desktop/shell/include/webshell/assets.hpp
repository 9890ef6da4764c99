// The embedded asset table that serves the shell's pages, and the content-security policy rules
// applied to HTML pages.
#pragma once

#include <webshell/types.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

// One file as compiled into the program: its path ("/index.html"), its Brotli-compressed bytes.
struct EmbeddedAsset {
    std::string_view path;
    const unsigned char* data;
    std::size_t size;
};

// A content-security-policy hash source with the directive it belongs to.
struct CspHash {
    enum class Kind : std::uint8_t { script, style };
    Kind kind = Kind::script;
    std::string source;  // "sha256-<base64>"
};

// What the shell asks of an asset table.
class AssetProvider {
  public:
    virtual ~AssetProvider() = default;
    // The decompressed bytes of the file at exactly this path, or nothing.
    [[nodiscard]] virtual std::optional<std::string> get(std::string_view path) const = 0;
    // Every (path, compressed bytes) pair.
    virtual void iterate(
        const std::function<void(std::string_view, std::string_view)>& visit) const = 0;
    // Global script hashes followed by the page's own hashes.
    [[nodiscard]] virtual std::vector<CspHash> hashes(std::string_view path) const = 0;
};

struct PageHashes {
    std::string_view path;
    const CspHash* hashes;
    std::size_t count;
};

// A static table produced at build time by webshell-embed (entries sorted by path).
class EmbeddedAssetTable final : public AssetProvider {
  public:
    EmbeddedAssetTable(const EmbeddedAsset* entries, std::size_t count, const CspHash* global,
                       std::size_t global_count, const PageHashes* pages, std::size_t page_count);
    [[nodiscard]] std::optional<std::string> get(std::string_view path) const override;
    void iterate(
        const std::function<void(std::string_view, std::string_view)>& visit) const override;
    [[nodiscard]] std::vector<CspHash> hashes(std::string_view path) const override;
    [[nodiscard]] std::size_t size() const { return count_; }

  private:
    const EmbeddedAsset* entries_;
    std::size_t count_;
    const CspHash* global_;
    std::size_t global_count_;
    const PageHashes* pages_;
    std::size_t page_count_;
};

// Brotli round trip used by the table and its build tool.
Result<std::string> brotli_decompress(std::string_view compressed);
Result<std::string> brotli_compress(std::string_view data, int quality = 9);

// A file found for a request path, after the lookup order: the path; the path + ".html";
// the path + "/index.html"; "index.html". The empty path and "/" mean "index.html".
struct AssetHit {
    std::string path;  // the table path that answered ("/index.html")
    std::string bytes;
    std::string mime;
    std::optional<std::string> csp;  // the Content-Security-Policy header of an HTML page
};

struct CspSettings {
    std::optional<std::string> policy;  // the configured policy; none serves pages without one
    bool modify = true;                 // add hashes and nonces to the policy
};

// Placeholders in HTML pages that the shell replaces by a fresh nonce on every serve.
inline constexpr std::string_view script_nonce_placeholder = "__WEBSHELL_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__WEBSHELL_STYLE_NONCE__";

// Looks a request path up in the table and, for HTML, builds the page's policy.
std::optional<AssetHit> serve_asset(const AssetProvider& assets, std::string_view request_path,
                                    const CspSettings& csp);
// The MIME type the shell serves a path with.
std::string mime_for_path(std::string_view path);
// Adds sources to one directive of a policy ("a b; c d"), creating the directive from
// "default-src" when it is missing.
std::string csp_add_sources(std::string_view policy, std::string_view directive,
                            const std::vector<std::string>& sources);

}  // namespace webshell
