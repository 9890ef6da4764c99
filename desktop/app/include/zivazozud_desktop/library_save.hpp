// Saving a document the page holds in memory to a file the user picks: the page opens the save
// (which shows the save dialog), streams the bytes in order in chunks of at most 1 MiB, and the
// file appears at the chosen place only once every announced byte arrived and was flushed. At
// most one save is open; an abandoned one leaves no file behind.
#pragma once

#include <webshell/app.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zivazozud_desktop {

namespace library_save {
inline constexpr std::size_t max_chunk = 1'048'576;

// The file being written: a hidden temporary beside the destination, removed unless complete.
class Output {
  public:
    static std::expected<std::unique_ptr<Output>, std::string> create(
        std::filesystem::path destination, std::uint64_t expected);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::filesystem::path destination;
    std::filesystem::path temporary;
    int fd = -1;
    std::uint64_t expected = 0;
    std::uint64_t written = 0;
    bool completed = false;

  private:
    Output() = default;
};

// Header values of a chunk: the save's id and its offset.
std::optional<std::array<std::uint8_t, 16>> parse_id(std::string_view text);
std::optional<std::uint64_t> parse_offset(std::string_view text);
}  // namespace library_save

class LibrarySave {
  public:
    using Id = std::array<std::uint8_t, 16>;
    // Command `library_save_begin` (blocks while the dialog is open).
    std::expected<bool, std::string> begin(const webshell::App& app, std::string_view id,
                                           std::string_view name, std::uint64_t size);
    // One chunk.
    std::expected<void, std::string> append(const Id& id, std::uint64_t offset,
                                            std::string_view bytes);
    void cancel(std::string_view id);
    void reset();

    // The destination chosen in the dialog (after the dialog): prepares the output.
    std::expected<bool, std::string> choose(const Id& id, std::optional<std::filesystem::path> path,
                                            std::uint64_t size);
    // Opens a save with the dialog still showing.
    void open(const Id& id);

  private:
    struct Open {
        Id id;
        std::unique_ptr<library_save::Output> output;  // none: busy
    };
    std::mutex mu_;
    std::optional<Open> slot_;
};

}  // namespace zivazozud_desktop
