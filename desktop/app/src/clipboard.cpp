#include <zivazozud_desktop/clipboard.hpp>
#include <zivazozud_desktop/timers.hpp>

#include <support/digest.hpp>

#include <string.h>

#include <future>

namespace zivazozud_desktop {

namespace {
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}
}  // namespace

template <class F>
std::expected<std::uint64_t, std::string> Clipboard::on_main(const webshell::App& app, F job) {
    auto promise = std::make_shared<std::promise<std::expected<std::uint64_t, std::string>>>();
    auto future = promise->get_future();
    // The posted job holds the only reference: if it is dropped, the wait ends.
    auto posted = app.run_on_main_thread(
        [this, promise = std::move(promise), job = std::move(job)]() mutable {
            std::lock_guard lock(mu_);
            handle_ = true;  // the shell's clipboard is ready whenever its loop runs
            promise->set_value(job());
        });
    if (!posted) return std::unexpected(std::string("Clipboard unavailable"));
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::unexpected(std::string("Clipboard unavailable"));
    }
}

std::expected<void, std::string> Clipboard::write_text(const webshell::App& app, std::string& text,
                                                       std::optional<std::uint64_t> clear_after,
                                                       std::optional<std::string> html) {
    if (html && clear_after) {
        wipe(text);
        return std::unexpected(std::string("Rich secret copies are not supported"));
    }
    if (html) {
        auto r =
            on_main(app,
                    [&app, t = text,
                     h = std::move(*html)]() mutable -> std::expected<std::uint64_t, std::string> {
                        if (!app.clipboard_write_html(std::move(h), std::move(t)))
                            return std::unexpected(std::string("Could not copy message"));
                        return 0;
                    });
        wipe(text);
        if (!r) return std::unexpected(r.error());
        return {};
    }
    if (!clear_after) {
        auto r =
            on_main(app, [&app, t = text]() mutable -> std::expected<std::uint64_t, std::string> {
                if (!app.clipboard_write_text(std::move(t), false))
                    return std::unexpected(std::string("Could not copy text"));
                return 0;
            });
        wipe(text);
        if (!r) return std::unexpected(r.error());
        return {};
    }
    auto digest = support::sha256(text);
    std::string copy = text;
    wipe(text);
    auto generation =
        on_main(app, [this, &app, &copy]() -> std::expected<std::uint64_t, std::string> {
            std::string job = copy;
            auto ok = app.clipboard_write_text(job, true);
            wipe(job);
            if (!ok) return std::unexpected(std::string("Could not copy text"));
            return ++generation_;
        });
    wipe(copy);
    if (!generation) return std::unexpected(generation.error());
    std::uint64_t delay = std::min(*clear_after, max_clear_seconds);
    std::uint64_t expected = *generation;
    timers::after(std::chrono::seconds(delay),
                  [this, app, expected, digest] { clear_secret(app, expected, digest); });
    return {};
}

void Clipboard::clear_secret(const webshell::App& app, std::uint64_t expected,
                             const std::array<std::uint8_t, 32>& digest) {
    // Every failure here is silent: the clear is a courtesy the page never hears about.
    (void)app.run_on_main_thread([this, app, expected, digest] {
        std::lock_guard lock(mu_);
        handle_ = true;
        if (generation_.load() != expected) return;
        auto current = app.clipboard_read_text();
        if (!current) return;
        auto d = support::sha256(*current);
        wipe(*current);
        if (d != digest || generation_.load() != expected) return;
        (void)app.clipboard_clear();
    });
}

std::expected<void, std::string> Clipboard::write_image(const webshell::App& app,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::string rgba) {
    auto r = on_main(app,
                     [&app, width, height,
                      px = std::move(rgba)]() mutable -> std::expected<std::uint64_t, std::string> {
                         if (!app.clipboard_write_image(width, height, std::move(px)))
                             return std::unexpected(std::string("Could not copy image"));
                         return 0;
                     });
    if (!r) return std::unexpected(r.error());
    return {};
}

void Clipboard::release() {
    std::lock_guard lock(mu_);
    handle_ = false;
}

}  // namespace zivazozud_desktop
