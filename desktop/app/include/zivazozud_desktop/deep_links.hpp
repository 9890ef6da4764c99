// Deep links: URLs of the application's scheme ("zivazozud-desktop:") that other programs open.
// Each becomes the internal "wendle:" form, waits in a queue of at most 32 until the page takes
// it, wakes the page's watcher and brings the main window forward.
#pragma once

#include <webshell/app.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivazozud_desktop {

namespace deep_links {
inline constexpr std::string_view scheme = "zivazozud-desktop";
inline constexpr std::size_t capacity = 32;
// The internal form of a received link, or the reason it is refused.
std::expected<std::string, std::string> normalise(std::string_view text);
}  // namespace deep_links

class DeepLinks {
  public:
    // Queues a link (dropping the oldest beyond 32) and tells the watcher the new length.
    std::expected<std::size_t, std::string> push(std::string link);
    std::expected<std::vector<std::string>, std::string> drain();
    std::expected<void, std::string> watch(webshell::Channel channel);

  private:
    std::mutex mu_;
    std::deque<std::string> links_;
    std::optional<webshell::Channel> watcher_;
};

namespace deep_links {
// Subscribes to the deep-link plugin, takes the launch links, registers the scheme's handler.
void setup(const webshell::App& app);
// One received URL.
void accept(const webshell::App& app, std::string_view url_text);
// Brings the main window forward on the main thread.
void focus_main(const webshell::App& app);
}  // namespace deep_links

}  // namespace zivazozud_desktop
