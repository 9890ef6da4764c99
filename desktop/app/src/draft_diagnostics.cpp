#include <zivazozud_desktop/draft_diagnostics.hpp>

#include <support/fs.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace zivazozud_desktop::draft_diagnostics {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

constexpr std::array<std::string_view, 20> operations = {"write",
                                                         "notify",
                                                         "storage",
                                                         "persist",
                                                         "saved",
                                                         "changed",
                                                         "failed",
                                                         "load",
                                                         "reconcile",
                                                         "keep",
                                                         "use-saved",
                                                         "send-start",
                                                         "send-start-conflict",
                                                         "send-upload-conflict",
                                                         "send-prepare-conflict",
                                                         "send-publish-conflict",
                                                         "write-mismatch",
                                                         "serialize-failed",
                                                         "write-failed",
                                                         "notify-failed"};
constexpr std::array<std::string_view, 6> revision_kinds = {"unreadable", "missing", "null",
                                                            "string",     "object",  "other"};

template <std::size_t N>
json::Result<json::Value> variant_of(const json::Value& v,
                                     const std::array<std::string_view, N>& allowed,
                                     std::string_view what) {
    if (!v.is_string()) return std::unexpected(json::Error::invalid_type(v, what));
    auto s = v.as_string();
    if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) {
        std::vector<std::string_view> list(allowed.begin(), allowed.end());
        return std::unexpected(json::Error::unknown_variant(s, list));
    }
    return v;
}

json::Result<json::Value> read_record(const json::Value& v) {
    json::ObjectReader r(v, "struct Record", json::Unknown::deny);
    std::uint32_t sequence = 0, draft = 0, editor = 0;
    json::Value operation;
    std::optional<json::Value> expected, current, next;
    std::optional<bool> same_expected, same_next;
    std::optional<std::uint8_t> flags;
    auto op = [](const json::Value& x) { return variant_of(x, operations, "enum Operation"); };
    auto kind = [](const json::Value& x) {
        return variant_of(x, revision_kinds, "enum RevisionKind");
    };
    r.required("sequence", sequence)
        .required("draft", draft)
        .required("editor", editor)
        .required("operation", operation, op)
        .optional("expected", expected, kind)
        .optional("current", current, kind)
        .optional("next", next, kind)
        .optional("sameExpected", same_expected)
        .optional("sameNext", same_next)
        .optional("flags", flags);
    if (auto s = r.finish(); !s) return std::unexpected(s.error());
    // Keys in byte order, all ten present.
    json::Value out = json::Value::object();
    out["current"] = current.value_or(json::Value());
    out["draft"] = draft;
    out["editor"] = editor;
    out["expected"] = expected.value_or(json::Value());
    out["flags"] = flags ? json::Value(*flags) : json::Value();
    out["next"] = next.value_or(json::Value());
    out["operation"] = operation;
    out["sameExpected"] = same_expected ? json::Value(*same_expected) : json::Value();
    out["sameNext"] = same_next ? json::Value(*same_next) : json::Value();
    out["sequence"] = sequence;
    return out;
}

}  // namespace

json::Result<json::Value> read_records(const json::Value& v) {
    auto list = json::decode_array<json::Value>(v, read_record);
    if (!list) return std::unexpected(list.error());
    return json::Value(std::move(*list));
}

std::expected<void, std::string> save(const fs::path& dir, std::string_view version,
                                      const json::Value& records) {
    std::size_t n = records.is_array() ? records.as_array().size() : 0;
    if (n == 0 || n > max_records)
        return std::unexpected(std::string("Invalid draft diagnostics count"));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return std::unexpected(std::string("the clock is before the Unix epoch"));
    json::Value file = json::Value::object();  // sorted keys: byte order
    file["captured"] =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    file["process"] = static_cast<std::uint64_t>(::getpid());
    file["records"] = records;
    file["version"] = version;
    std::string text = json::to_string(file);
    fs::path path = dir / file_name;
    support::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(support::errno_text(errno));
    if (auto w = support::fs::write_all(fd.get(), text); !w)
        return std::unexpected(w.error().system_text());
    if (auto c = fd.close(); !c) return std::unexpected(c.error().system_text());
    return {};
}

std::expected<void, std::string> command(const webshell::Webview& caller,
                                         const json::Value& records) {
    if (caller.label() != "main")
        return std::unexpected(std::string("Invalid draft diagnostics request"));
    webshell::App app = caller.app();
    auto dir = app.path().app_log_dir();
    if (!dir) return std::unexpected(dir.error());
    return save(*dir, app.config().version, records);
}

}  // namespace zivazozud_desktop::draft_diagnostics
