// Clipboard writes for the web UI: plain text, rich text (HTML with a plain alternative), and
// secrets, which clipboard history tools are told to skip and which are cleared again after at
// most 600 seconds, if the clipboard still holds exactly that secret and no later secret was
// copied. Every clipboard access runs on the main thread.
#pragma once

#include <webshell/app.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace zivazozud_desktop {

class Clipboard {
  public:
    static constexpr std::uint64_t max_clear_seconds = 600;

    // Command `clipboard_write_text`. `text` is wiped before it returns.
    std::expected<void, std::string> write_text(const webshell::App& app, std::string& text,
                                                std::optional<std::uint64_t> clear_after_secs,
                                                std::optional<std::string> html);
    // An RGBA image (rows top first).
    std::expected<void, std::string> write_image(const webshell::App& app, std::uint32_t width,
                                                 std::uint32_t height, std::string rgba);
    // Drops the handle at quit; a later write makes a new one.
    void release();
    [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }

  private:
    enum class Kind : std::uint8_t { plain, rich, secret };
    template <class F>
    std::expected<std::uint64_t, std::string> on_main(const webshell::App& app, F job);
    void clear_secret(const webshell::App& app, std::uint64_t expected,
                      const std::array<std::uint8_t, 32>& digest);

    std::mutex mu_;
    bool handle_ = false;  // the clipboard connection, made by the first write
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace zivazozud_desktop
