#include <webshell/assets.hpp>

#include <support/encoding.hpp>
#include <support/random.hpp>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>

namespace webshell {

Result<std::string> brotli_decompress(std::string_view compressed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return fail("could not create a Brotli decoder");
    std::string out;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::size_t avail_in = compressed.size();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t avail_out = 0;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, nullptr, nullptr);
        std::size_t n = 0;
        const std::uint8_t* chunk = BrotliDecoderTakeOutput(st, &n);
        while (n > 0) {
            out.append(reinterpret_cast<const char*>(chunk), n);
            chunk = BrotliDecoderTakeOutput(st, &n);
        }
    }
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("corrupt Brotli stream");
    return out;
}

Result<std::string> brotli_compress(std::string_view data, int quality) {
    std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
    if (cap == 0) cap = data.size() + 1024;
    std::string out(cap, '\0');
    std::size_t size = cap;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return fail("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

EmbeddedAssetTable::EmbeddedAssetTable(const EmbeddedAsset* entries, std::size_t count,
                                       const CspHash* global, std::size_t global_count,
                                       const PageHashes* pages, std::size_t page_count)
    : entries_(entries),
      count_(count),
      global_(global),
      global_count_(global_count),
      pages_(pages),
      page_count_(page_count) {}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
    const EmbeddedAsset* end = entries_ + count_;
    const EmbeddedAsset* it = std::lower_bound(
        entries_, end, path, [](const EmbeddedAsset& e, std::string_view p) { return e.path < p; });
    if (it == end || it->path != path) return std::nullopt;
    auto bytes =
        brotli_decompress(std::string_view(reinterpret_cast<const char*>(it->data), it->size));
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

void EmbeddedAssetTable::iterate(
    const std::function<void(std::string_view, std::string_view)>& visit) const {
    for (std::size_t i = 0; i < count_; ++i) {
        visit(entries_[i].path,
              std::string_view(reinterpret_cast<const char*>(entries_[i].data), entries_[i].size));
    }
}

std::vector<CspHash> EmbeddedAssetTable::hashes(std::string_view path) const {
    std::vector<CspHash> out(global_, global_ + global_count_);
    for (std::size_t i = 0; i < page_count_; ++i) {
        if (pages_[i].path == path)
            out.insert(out.end(), pages_[i].hashes, pages_[i].hashes + pages_[i].count);
    }
    return out;
}

std::string mime_for_path(std::string_view path) {
    auto dot = path.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
    for (auto& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<const char*, const char*> table[] = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/vnd.microsoft.icon"},
        {"wasm", "application/wasm"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"wav", "audio/wav"},
        {"txt", "text/plain"},
        {"map", "application/json"},
        {"pdf", "application/pdf"},
    };
    for (const auto& [e, m] : table) {
        if (ext == e) return m;
    }
    return "application/octet-stream";
}

std::string csp_add_sources(std::string_view policy, std::string_view directive,
                            const std::vector<std::string>& sources) {
    struct Directive {
        std::string name;
        std::string value;
    };
    std::vector<Directive> parts;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        std::string_view piece = policy.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        while (!piece.empty() && piece.front() == ' ')
            piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == ' ')
            piece.remove_suffix(1);
        if (!piece.empty()) {
            auto sp = piece.find(' ');
            parts.push_back(
                {std::string(piece.substr(0, sp)),
                 sp == std::string_view::npos ? "" : std::string(piece.substr(sp + 1))});
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    auto it = std::find_if(parts.begin(), parts.end(),
                           [&](const Directive& d) { return d.name == directive; });
    if (it == parts.end()) {
        // A missing directive falls back to default-src; keep that meaning when adding to it.
        auto def = std::find_if(parts.begin(), parts.end(),
                                [](const Directive& d) { return d.name == "default-src"; });
        parts.push_back({std::string(directive), def != parts.end() ? def->value : ""});
        it = parts.end() - 1;
    }
    for (const auto& s : sources) {
        if (!it->value.empty()) it->value += ' ';
        it->value += s;
    }
    std::string out;
    for (const auto& d : parts) {
        if (!out.empty()) out += "; ";
        out += d.name;
        if (!d.value.empty()) out += ' ' + d.value;
    }
    return out;
}

namespace {

std::string fresh_nonce() {
    auto bytes = support::random_bytes(16);
    return support::base64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

void replace_all(std::string& text, std::string_view from, std::string_view to, bool& found) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
        found = true;
    }
}

}  // namespace

std::optional<AssetHit> serve_asset(const AssetProvider& assets, std::string_view request_path,
                                    const CspSettings& csp) {
    std::string_view p = request_path;
    if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
    if (p.starts_with('/')) p.remove_prefix(1);
    std::string base = p.empty() ? std::string("index.html") : std::string(p);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (base.empty()) base = "index.html";
    const std::string candidates[] = {"/" + base, "/" + base + ".html", "/" + base + "/index.html",
                                      "/index.html"};
    for (const auto& c : candidates) {
        auto bytes = assets.get(c);
        if (!bytes) continue;
        if (c != candidates[0]) {
            if (std::getenv("WEBSHELL_DEBUG")) {
                std::fprintf(stderr, "asset %s not found; serving %s\n", candidates[0].c_str(),
                             c.c_str());
            }
        }
        AssetHit hit{c, std::move(*bytes), mime_for_path(c), std::nullopt};
        if (hit.mime == "text/html" && csp.policy) {
            std::string policy = *csp.policy;
            if (csp.modify) {
                std::vector<std::string> scripts, styles;
                for (const auto& h : assets.hashes(c)) {
                    (h.kind == CspHash::Kind::script ? scripts : styles)
                        .push_back("'" + h.source + "'");
                }
                bool script_nonce = false, style_nonce = false;
                std::string sn = fresh_nonce(), tn = fresh_nonce();
                replace_all(hit.bytes, script_nonce_placeholder, sn, script_nonce);
                replace_all(hit.bytes, style_nonce_placeholder, tn, style_nonce);
                if (script_nonce) scripts.push_back("'nonce-" + sn + "'");
                if (style_nonce) styles.push_back("'nonce-" + tn + "'");
                if (!scripts.empty()) policy = csp_add_sources(policy, "script-src", scripts);
                if (!styles.empty()) policy = csp_add_sources(policy, "style-src", styles);
            }
            hit.csp = std::move(policy);
        }
        return hit;
    }
    return std::nullopt;
}

}  // namespace webshell
