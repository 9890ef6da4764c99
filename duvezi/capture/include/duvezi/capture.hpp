// The vada-vovivu program: command line, sampling rules, frame queue and JSON Lines.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duvezi {

inline constexpr int kFastIntervalMs = 200;
inline constexpr int kTickMs = 200;
inline constexpr double kActivityWindowSeconds = 60.0;
inline constexpr std::size_t kQueueCapacity = 5;
inline constexpr int kThumbWidth = 96;
inline constexpr int kThumbHeight = 64;

// 32-bit pixels in memory order blue, green, red, ignored; rows `stride` bytes apart.
struct Bitmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
    std::vector<std::uint8_t> bytes;
};

enum class Command { record, verify_image };
struct CommandLine {
    Command command = Command::record;
    int seconds = 0;
    std::string path;
};
// Exactly two arguments after the program name; nullopt means exit status 1.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args);
std::optional<int> ParseInterval(std::string_view text);

bool IsMessagingApp(std::string_view lower_bundle_id);
bool IsExcludedApp(std::string_view lower_bundle_id);
int IntervalFor(std::string_view lower_bundle_id, int seconds);

struct CaptureSize {
    std::int32_t width = 1;
    std::int32_t height = 1;
};
CaptureSize CaptureGeometry(double width_points, double height_points);

std::vector<std::uint8_t> Thumbnail(const Bitmap& image);
std::string ChangeKey(std::int64_t day, std::uint32_t window, std::string_view title);
// Ordinal of the local date within its era (0001-01-01 is day 1).
std::int64_t LocalDayOrdinal(double unix_seconds);
std::int64_t DayOrdinalFromCivil(std::int64_t year, unsigned month, unsigned day);

struct Frame {
    double time = 0;
    int interval_ms = 0;
    std::string app;
    std::string title;
    std::shared_ptr<const Bitmap> image;
};

// Bounded queue that keeps the oldest frames and refuses new ones when full.
class FrameQueue {
  public:
    explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}
    bool Offer(Frame frame);
    std::optional<Frame> Take();
    void Close();
    std::size_t size() const;

  private:
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Frame> frames_;
    bool closed_ = false;
};

// Sampler decisions kept across ticks.
struct ChangeState {
    std::string key;
    std::optional<std::vector<std::uint8_t>> thumbnail;
};
bool FrameUnchanged(const ChangeState& state, const std::string& key,
                    const std::optional<std::vector<std::uint8_t>>& thumbnail);

struct DueState {
    int last_interval_ms = 0;
    std::int64_t next_due_ms = 0;
};
// True when a tick at `now_ms` is due; updates the state when it is.
bool TickDue(DueState& state, int interval_ms, std::int64_t now_ms);

// JSON Lines.
std::string JsonString(std::string_view text);
std::string ReadyLine();
struct OcrLines {
    std::vector<std::string> lines;
    std::vector<std::array<std::int32_t, 4>> boxes;
};
std::string FrameRecord(const Frame& frame, const OcrLines& ocr);
std::string VerifyRecord(const OcrLines& ocr);
std::string FormatNumber(double v);

}  // namespace duvezi
