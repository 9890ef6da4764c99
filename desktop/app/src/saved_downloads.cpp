#include <zivazozud_desktop/huddles.hpp>
#include <zivazozud_desktop/saved_downloads.hpp>
#include <zivazozud_desktop/url.hpp>

#include <support/fs.hpp>
#include <support/json.hpp>
#include <support/utf8.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

namespace zivazozud_desktop {

namespace fs = std::filesystem;
namespace json = support::json;

namespace saved_downloads {

namespace {

constexpr std::string_view file_name = "saved-downloads.json";

std::string u128_text(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v > 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

std::optional<Record> read_record(const json::Value& v) {
    Record r;
    auto text = [](const json::Value& x) { return x.get_string(); };
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() != 4) return std::nullopt;
        auto p = text(a[0]);
        auto size = a[1].get_u64(), modified = a[2].get_u64(), used = a[3].get_u64();
        if (!p || !size || !modified || !used) return std::nullopt;
        return Record{std::string(*p), *size, *modified, *used};
    }
    if (!v.is_object()) return std::nullopt;
    auto p = text(v["path"]);
    auto size = v["size"].get_u64(), modified = v["modified_ns"].get_u64(),
         used = v["used"].get_u64();
    if (!p || !size || !modified || !used) return std::nullopt;
    return Record{std::string(*p), *size, *modified, *used};
}

struct Stat {
    std::uint64_t size;
    unsigned __int128 modified_ns;
};

std::expected<Stat, std::string> stat_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(support::errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a file"));
    if (st.st_mtim.tv_sec < 0)
        return std::unexpected(std::string("modification time before the Unix epoch"));
    unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u
                           + static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    return Stat{static_cast<std::uint64_t>(st.st_size), ns};
}

}  // namespace

bool prune(Records& records, std::uint64_t now) {
    std::size_t before = records.size();
    std::erase_if(records, [now](const auto& kv) {
        std::uint64_t used = kv.second.used;
        std::uint64_t age = used > now ? 0 : now - used;
        return age > max_age_seconds;
    });
    if (records.size() > max_records) {
        std::vector<std::pair<std::uint64_t, std::string>> order;
        order.reserve(records.size());
        for (const auto& [k, r] : records)
            order.emplace_back(r.used, k);
        std::sort(order.begin(), order.end());
        std::size_t drop = records.size() - max_records;
        for (std::size_t i = 0; i < drop; ++i)
            records.erase(order[i].second);
    }
    return records.size() != before;
}

std::string serialize(const Records& records) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("version", 2).key("records").begin_object();
    for (const auto& [k, r] : records) {
        w.key(k).begin_object().member("path", r.path).member("size", r.size).key("modified_ns");
        w.raw(u128_text(r.modified_ns));
        w.member("used", r.used).end_object();
    }
    w.end_object().end_object();
    return out;
}

std::optional<Records> parse(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    const json::Value* version = nullptr;
    const json::Value* records = nullptr;
    if (v->is_array()) {
        if (v->as_array().size() != 2) return std::nullopt;
        version = &v->as_array()[0];
        records = &v->as_array()[1];
    } else if (v->is_object()) {
        version = v->find("version");
        records = v->find("records");
    }
    if (!version || !records || version->get_u64() != 2u || !records->is_object())
        return std::nullopt;
    Records out;
    for (const auto& m : records->as_object()) {
        auto r = read_record(m.value);
        if (!r) return std::nullopt;
        out.emplace(m.key, std::move(*r));
    }
    return out;
}

std::uint64_t now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace saved_downloads

void SavedDownloads::load(const Path& dir) {
    if (loaded_) return;
    loaded_ = true;
    std::ifstream in(dir / saved_downloads::file_name, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto r = saved_downloads::parse(text)) records_ = std::move(*r);
}

void SavedDownloads::persist(const Path& dir) {
    auto fail = [](const std::string& e) {
        std::fprintf(stderr, "Saved downloads were not stored: %s\n", e.c_str());
    };
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    fs::path tmp = dir / (std::string(saved_downloads::file_name) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(support::errno_text(errno));
        std::string text = saved_downloads::serialize(records_);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) return fail(support::errno_text(errno));
    }
    fs::rename(tmp, dir / saved_downloads::file_name, ec);
    if (ec) fail(ec.message());
}

std::optional<SavedDownloads::Path> SavedDownloads::check(const Path& dir, const std::string& key,
                                                          std::uint64_t now) {
    std::lock_guard lock(mu_);
    load(dir);
    bool changed = saved_downloads::prune(records_, now);
    std::optional<Path> answer;
    if (auto it = records_.find(key); it != records_.end()) {
        auto st = saved_downloads::stat_file(it->second.path);
        if (st && st->size == it->second.size && st->modified_ns == it->second.modified_ns) {
            answer = Path(it->second.path);
        } else {
            records_.erase(it);
            changed = true;
        }
    }
    if (changed) {
        saved_downloads::prune(records_, now);
        persist(dir);
    }
    return answer;
}

void SavedDownloads::touch(const Path& dir, const std::string& key, std::uint64_t now) {
    std::lock_guard lock(mu_);
    load(dir);
    bool changed = saved_downloads::prune(records_, now);
    if (auto it = records_.find(key); it != records_.end()) {
        it->second.used = now;
        changed = true;
    }
    if (changed) persist(dir);
}

void SavedDownloads::record(const Path& dir, const std::string& key, const Path& file,
                            std::uint64_t now) {
    auto st = saved_downloads::stat_file(file);
    if (!st) {
        std::fprintf(stderr, "Saved download was not recorded: %s\n", st.error().c_str());
        return;
    }
    std::lock_guard lock(mu_);
    load(dir);
    saved_downloads::prune(records_, now);
    records_.insert_or_assign(
        key, saved_downloads::Record{file.string(), st->size, st->modified_ns, now});
    saved_downloads::prune(records_, now);
    persist(dir);
}

namespace saved_downloads {

std::expected<void, std::string> open_saved(SavedDownloads& store, const fs::path& dir,
                                            const std::string& key, std::uint64_t now, bool reveal,
                                            const webshell::App& app) {
    auto path = store.check(dir, key, now);
    if (!path) return std::unexpected(std::string("Saved file moved or changed"));
    if (reveal) {
        if (!app.reveal_item_in_dir(*path))
            return std::unexpected(std::string("Could not open the saved file"));
    } else {
        if (!support::utf8::is_valid(path->native()) || !app.open_path(*path))
            return std::unexpected(std::string("Could not open the saved file"));
    }
    store.touch(dir, key, now);
    return {};
}

void changed(const webshell::App& app) {
    (void)app.emit("saved-downloads-changed", json::Value());
    if (auto huddle = app.state<HuddleWindow>()) huddle->saved_downloads_changed();
}

void recorded(const webshell::App& app, const std::string& key, const fs::path& file) {
    auto dir = app.path().app_data_dir();
    auto store = app.state<SavedDownloads>();
    if (!dir) {
        std::fprintf(stderr, "Saved download was not recorded: %s\n", dir.error().c_str());
    } else if (store) {
        store->record(*dir, key, file, now());
    }
    changed(app);
}

std::string key_of(std::string_view source, std::string_view name) {
    auto u = url::parse(source);
    return (u ? u->serialize() : std::string(source)) + "/" + std::string(name);
}

std::expected<void, std::string> open_body(const webshell::App& app, std::string_view source,
                                           std::string_view name, bool reveal) {
    auto dir = app.path().app_data_dir();
    auto store = app.state<SavedDownloads>();
    if (!dir || !store) return std::unexpected(std::string("Could not open the saved file"));
    auto r = open_saved(*store, *dir, key_of(source, name), now(), reveal, app);
    if (!r && r.error() == "Saved file moved or changed") changed(app);
    return r;
}

bool status_body(const webshell::App& app, std::string_view source, std::string_view name) {
    auto dir = app.path().app_data_dir();
    auto store = app.state<SavedDownloads>();
    if (!dir || !store) return false;
    return store->check(*dir, key_of(source, name), now()).has_value();
}

}  // namespace saved_downloads

}  // namespace zivazozud_desktop
