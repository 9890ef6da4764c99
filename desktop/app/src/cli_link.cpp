#include <zivazozud_desktop/cli_link.hpp>

#include <vector>

namespace zivazozud_desktop {

namespace fs = std::filesystem;

namespace {

// Whether `path` ends with the components of `suffix` (compared component by component).
bool ends_with(const fs::path& path, const fs::path& suffix) {
    std::vector<fs::path> a(path.begin(), path.end());
    std::vector<fs::path> b(suffix.begin(), suffix.end());
    while (!a.empty() && a.back().empty())
        a.pop_back();  // a trailing separator
    if (b.size() > a.size()) return false;
    return std::equal(b.rbegin(), b.rend(), a.rbegin());
}

bool same_components(const fs::path& a, const fs::path& b) {
    return std::vector<fs::path>(a.begin(), a.end()) == std::vector<fs::path>(b.begin(), b.end());
}

std::unexpected<std::error_code> fail(std::error_code ec) {
    return std::unexpected(ec);
}

}  // namespace

namespace cli_link {

std::expected<void, std::error_code> ensure(const fs::path& dir, const fs::path& target) {
    fs::path link = dir / link_name;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(link, ec);
    if (st.type() == fs::file_type::not_found) {
        ec.clear();
        fs::create_directories(dir, ec);
        if (ec) return fail(ec);
        fs::create_symlink(target, link, ec);
        if (ec) return fail(ec);
        return {};
    }
    if (ec) return fail(ec);
    if (st.type() != fs::file_type::symlink) return {};  // the user's own file or folder
    fs::path current = fs::read_symlink(link, ec);
    if (ec) return fail(ec);
    if (same_components(current, target)) return {};
    bool ours = ends_with(current, "Contents/Resources/bin/wendle")
                || ends_with(current, "Wendle.app/Contents/MacOS/wendle");
    bool dangling = !fs::exists(link, ec);
    ec.clear();
    if (!ours && !dangling) return {};  // a link of the user's that resolves
    fs::remove(link, ec);
    if (ec) return fail(ec);
    fs::create_symlink(target, link, ec);
    if (ec) return fail(ec);
    return {};
}

}  // namespace cli_link

namespace legacy_cli_shortcut {

std::expected<void, std::error_code> remove_stale(const fs::path& dir) {
    fs::path path = dir / "wendle";
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return {};
    if (!target.has_parent_path() || !target.is_absolute() || target.filename() != "wendle"
        || !ends_with(target.parent_path(), "Wendle.app/Contents/MacOS"))
        return {};
    fs::directory_iterator it(target.parent_path(), ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            ec.clear();
            fs::remove(path, ec);
            if (ec) return fail(ec);
            return {};
        }
        return fail(ec);
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(ec);
        if (it->path().filename() == "wendle") return {};  // still installed
    }
    if (ec) return fail(ec);
    fs::remove(path, ec);
    if (ec) return fail(ec);
    return {};
}

}  // namespace legacy_cli_shortcut

}  // namespace zivazozud_desktop
