#include "legacy_communities/legacy_communities.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <system_error>

#include "credential_store/credential_store.hpp"
#include "support/async/runtime.hpp"
#include "support/utf8.hpp"

namespace legacy_communities {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

std::unexpected<std::string> report(const fs::path& path, std::string_view what) {
    std::fprintf(stderr, "wendle-desktop: legacy communities: %s: %.*s\n", path.c_str(),
                 static_cast<int>(what.size()), what.data());
    return std::unexpected(std::string(kCouldNotRead));
}

// UTF-16 little-endian to UTF-8; none for an unpaired surrogate.
std::optional<std::string> from_utf16le(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t unit = static_cast<unsigned char>(bytes[i])
                        | (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            const char32_t low =
                static_cast<unsigned char>(bytes[i + 2])
                | (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 3])) << 8);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        support::utf8::append(out, unit);
    }
    return out;
}

// The stored text: UTF-16 when the blob looks like it (even length, a zero high byte), with
// trailing NULs dropped; otherwise UTF-8.
std::optional<std::string> decode(std::string_view blob) {
    bool utf16 = blob.size() % 2 == 0;
    if (utf16) {
        utf16 = false;
        for (std::size_t i = 1; i < blob.size(); i += 2)
            utf16 = utf16 || blob[i] == '\0';
    }
    if (utf16) {
        if (auto text = from_utf16le(blob)) {
            while (!text->empty() && text->back() == '\0')
                text->pop_back();
            return text;
        }
    }
    if (!support::utf8::is_valid(blob)) return std::nullopt;
    return std::string(blob);
}

void merge(std::vector<Saved>& into, Saved s) {
    for (const auto& have : into)
        if (have == s) return;
    into.push_back(std::move(s));
}

// One database's communities, merged into `into`; the failure's own description on error.
std::expected<void, std::string> read_one(const fs::path& path, std::vector<Saved>& into) {
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    if (opened != SQLITE_OK)
        return std::unexpected(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* stmt_raw = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT value FROM ItemTable WHERE key = ?1", -1, &stmt_raw,
                           nullptr)
        != SQLITE_OK)
        return std::unexpected(sqlite3_errmsg(raw));
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(stmt_raw, sqlite3_finalize);
    if (sqlite3_bind_text(stmt_raw, 1, kStorageKey.data(), static_cast<int>(kStorageKey.size()),
                          SQLITE_STATIC)
        != SQLITE_OK)
        return std::unexpected(sqlite3_errmsg(raw));
    const int step = sqlite3_step(stmt_raw);
    if (step == SQLITE_DONE) return {};
    if (step != SQLITE_ROW) return std::unexpected(sqlite3_errmsg(raw));
    if (sqlite3_column_type(stmt_raw, 0) != SQLITE_BLOB)
        return std::unexpected(std::string("the stored communities are not a blob"));
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_raw, 0));
    const std::string_view blob(data ? data : "",
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt_raw, 0)));
    auto text = decode(blob);
    if (!text) return {};
    auto doc = json::parse(*text);
    if (!doc || !doc->is_array()) return {};
    for (const auto& element : doc->as_array()) {
        const json::Value* url = element.find("relayUrl");
        if (url == nullptr || !url->is_string()) continue;
        Saved s{std::string(url->as_string()), std::nullopt};
        if (const json::Value* key = element.find("pubkey"); key != nullptr && key->is_string())
            s.pubkey = std::string(key->as_string());
        merge(into, std::move(s));
    }
    return {};
}

}  // namespace

json::Value Saved::to_json() const {
    json::Object o = json::Object::ordered();
    o.insert_or_assign("relayUrl", json::Value(relay_url));
    if (pubkey) o.insert_or_assign("pubkey", json::Value(*pubkey));
    return json::Value(std::move(o));
}

std::optional<fs::path> root_in(const std::optional<std::string>& home) {
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home) / "Library" / "WebKit" / "org.halvorn.wendle.app" / "WebsiteData";
}

std::optional<fs::path> root() {
    return root_in(credential_store::password_database_home());
}

std::expected<void, std::string> databases(const fs::path& dir, std::vector<fs::path>& found) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(dir.string() + "\n" + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(dir.string() + "\n" + ec.message());
        const auto status = it->symlink_status(ec);
        if (ec) return std::unexpected(it->path().string() + "\n" + ec.message());
        if (fs::is_regular_file(status) && it->path().filename() == kDatabaseName) {
            found.push_back(it->path());
        } else if (fs::is_directory(status)) {
            if (auto r = databases(it->path(), found); !r) return r;
        }
    }
    if (ec) return std::unexpected(dir.string() + "\n" + ec.message());
    return {};
}

std::expected<std::vector<Saved>, std::string> read_all(const fs::path& root) {
    std::error_code ec;
    const auto status = fs::status(root, ec);
    if (status.type() == fs::file_type::not_found) return std::vector<Saved>();
    std::vector<fs::path> found;
    if (auto walked = databases(root, found); !walked) {
        // "<path>\n<description>"
        const auto& e = walked.error();
        const auto split = e.find('\n');
        return report(e.substr(0, split), e.substr(split + 1));
    }
    std::vector<Saved> out;
    for (const auto& db : found) {
        if (auto r = read_one(db, out); !r) return report(db, r.error());
    }
    return out;
}

support::async::Task<std::expected<json::Value, std::string>> legacy_communities() {
    auto work =
        support::async::spawn_blocking([]() -> std::expected<std::vector<Saved>, std::string> {
            auto r = root();
            if (!r) return std::vector<Saved>();
            return read_all(*r);
        });
    auto joined = co_await work;
    if (!joined)
        co_return std::unexpected(joined.error().message.empty()
                                      ? std::string("legacy communities task failed")
                                      : joined.error().message);
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    json::Array out;
    for (const auto& s : **joined)
        out.push_back(s.to_json());
    co_return json::Value(std::move(out));
}

}  // namespace legacy_communities
