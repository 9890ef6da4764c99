#include <zivazozud_desktop/library_save.hpp>
#include <zivazozud_desktop/relay.hpp>

#include <support/fs.hpp>
#include <support/random.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zivazozud_desktop {

namespace fs = std::filesystem;

namespace library_save {

Output::~Output() {
    if (fd >= 0) ::close(fd);
    if (!completed && !temporary.empty()) {
        std::error_code ec;
        fs::remove(temporary, ec);
    }
}

std::expected<std::unique_ptr<Output>, std::string> Output::create(fs::path destination,
                                                                   std::uint64_t expected) {
    if (!destination.has_parent_path() || destination.filename().empty())
        return std::unexpected(std::string("Invalid save destination"));
    fs::path dir = destination.parent_path();
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto namer = [](std::uint32_t) {
        std::string name = ".tmp";
        for (int i = 0; i < 6; ++i)
            name += alphabet[support::random_below(sizeof alphabet - 1)];
        return name;
    };
    auto tmp = support::fs::create_exclusive(dir, namer, 64, 0600);
    if (!tmp) return std::unexpected(tmp.error().system_text());
    std::unique_ptr<Output> out(new Output());
    out->destination = std::move(destination);
    out->temporary = tmp->path;
    out->fd = tmp->fd.release();
    out->expected = expected;
    if (auto m = relay::mark_download(out->fd); !m) return std::unexpected(m.error());
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_id(std::string_view text) {
    for (char c : text)
        if (c < 0x21 || c > 0x7e) return std::nullopt;
    auto u = support::Uuid::parse(text);
    if (!u) return std::nullopt;
    return u->bytes();
}

std::optional<std::uint64_t> parse_offset(std::string_view text) {
    for (char c : text)
        if (c < 0x21 || c > 0x7e) return std::nullopt;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace library_save

void LibrarySave::open(const Id& id) {
    std::unique_ptr<library_save::Output> dropped;
    std::lock_guard lock(mu_);
    if (slot_) dropped = std::move(slot_->output);
    slot_ = Open{id, nullptr};
}

std::expected<bool, std::string> LibrarySave::choose(const Id& id, std::optional<fs::path> path,
                                                     std::uint64_t size) {
    if (!path) {
        std::lock_guard lock(mu_);
        if (slot_ && slot_->id == id) slot_.reset();
        return false;
    }
    if (!path->is_absolute()) return std::unexpected(std::string("Invalid save destination"));
    auto output = library_save::Output::create(*path, size);
    if (!output) return std::unexpected(output.error());
    std::lock_guard lock(mu_);
    if (!slot_ || slot_->id != id) return false;  // the new output is dropped with its file
    slot_->output = std::move(*output);
    return true;
}

std::expected<bool, std::string> LibrarySave::begin(const webshell::App& app, std::string_view id,
                                                    std::string_view name, std::uint64_t size) {
    auto parsed = support::Uuid::parse(id);
    if (!parsed) return std::unexpected(std::string("Invalid library save"));
    open(parsed->bytes());
    std::string suggested = relay::safe_download_name(name) ? std::string(name) : "document";
    webshell::FileDialog dialog;
    dialog.start = fs::path(suggested);
    auto answer = app.save_file(dialog);
    if (!answer) return std::unexpected(std::string("Save dialog unavailable"));
    return choose(parsed->bytes(), *answer, size);
}

std::expected<void, std::string> LibrarySave::append(const Id& id, std::uint64_t offset,
                                                     std::string_view bytes) {
    std::unique_ptr<library_save::Output> out;
    {
        std::lock_guard lock(mu_);
        if (!slot_ || slot_->id != id || !slot_->output)
            return std::unexpected(std::string("Library save expired"));
        out = std::move(slot_->output);  // the save is busy while the chunk is written
    }
    auto invalid = [&] { return std::unexpected(std::string("Invalid library file chunk")); };
    if (bytes.size() > library_save::max_chunk || offset != out->written
        || bytes.size() > out->expected - offset || (bytes.empty() && out->expected != 0))
        return invalid();
    if (auto w = support::fs::write_all(out->fd, bytes); !w)
        return std::unexpected(w.error().system_text() + " " + out->temporary.string());
    out->written += bytes.size();
    bool complete = out->written == out->expected;
    if (complete) {
        int rc;
        do {
            rc = ::fsync(out->fd);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return std::unexpected(support::errno_text(errno));
    }
    std::lock_guard lock(mu_);
    if (!slot_ || slot_->id != id) return std::unexpected(std::string("Library save expired"));
    if (!complete) {
        slot_->output = std::move(out);
        return {};
    }
    slot_.reset();
    std::error_code ec;
    fs::rename(out->temporary, out->destination, ec);
    if (ec) return std::unexpected(ec.message());  // the temporary goes with `out`
    out->completed = true;
    return {};
}

void LibrarySave::cancel(std::string_view id) {
    auto parsed = support::Uuid::parse(id);
    if (!parsed) return;
    std::unique_ptr<library_save::Output> dropped;
    std::lock_guard lock(mu_);
    if (slot_ && slot_->id == parsed->bytes()) {
        dropped = std::move(slot_->output);
        slot_.reset();
    }
}

void LibrarySave::reset() {
    std::unique_ptr<library_save::Output> dropped;
    std::lock_guard lock(mu_);
    if (slot_) dropped = std::move(slot_->output);
    slot_.reset();
}

}  // namespace zivazozud_desktop
