// Command line, sampling rules, frame queue and output records of the program.
#include "duvezi/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>

namespace duvezi {

std::optional<int> ParseInterval(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 0x7fffffffffffLL) return std::nullopt;  // overflow of any sane integer
    }
    if (negative) value = -value;
    if (value < 1 || value > 60) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
    if (args.size() != 2) return std::nullopt;
    CommandLine cl;
    if (args[0] == "verify-image") {
        cl.command = Command::verify_image;
        cl.path = args[1];
        return cl;
    }
    if (args[0] == "record") {
        const auto s = ParseInterval(args[1]);
        if (!s) return std::nullopt;
        cl.command = Command::record;
        cl.seconds = *s;
        return cl;
    }
    return std::nullopt;
}

bool IsMessagingApp(std::string_view id) {
    static constexpr std::array<std::string_view, 6> kApps = {
        "com.tencent.xinwechat",   "com.tencent.weworkmac", "com.bytedance.macos.feishu",
        "com.alibaba.dingtalkmac", "com.dingtalk.mac",      "com.laiwang.dingtalk"};
    return std::find(kApps.begin(), kApps.end(), id) != kApps.end();
}

bool IsExcludedApp(std::string_view id) {
    return id == "com.zivazozud.desktop" || id == "com.apple.loginwindow";
}

int IntervalFor(std::string_view id, int seconds) {
    return IsMessagingApp(id) ? kFastIntervalMs : seconds * 1000;
}

CaptureSize CaptureGeometry(double w, double h) {
    const double L = std::max(w, h);
    const double scale = L >= 1 ? std::min(2400.0 / L, 1.5) : 1.5;
    CaptureSize s;
    s.width = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::trunc(w * scale)));
    s.height = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::trunc(h * scale)));
    return s;
}

std::vector<std::uint8_t> Thumbnail(const Bitmap& image) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kThumbWidth) * kThumbHeight, 0);
    if (image.width < 1 || image.height < 1) return out;
    // Box average of the source area each thumbnail pixel covers.
    for (int ty = 0; ty < kThumbHeight; ++ty) {
        const int y0 =
            static_cast<int>(static_cast<std::int64_t>(ty) * image.height / kThumbHeight);
        const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<std::int64_t>(ty + 1)
                                                         * image.height / kThumbHeight));
        for (int tx = 0; tx < kThumbWidth; ++tx) {
            const int x0 =
                static_cast<int>(static_cast<std::int64_t>(tx) * image.width / kThumbWidth);
            const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<std::int64_t>(tx + 1)
                                                             * image.width / kThumbWidth));
            std::uint64_t sum = 0, count = 0;
            for (int y = y0; y < y1 && y < image.height; ++y) {
                const std::uint8_t* row =
                    image.bytes.data() + static_cast<std::size_t>(y) * image.stride;
                for (int x = x0; x < x1 && x < image.width; ++x) {
                    const std::uint8_t* p = row + 4 * x;
                    sum += (static_cast<std::uint32_t>(p[2]) * 299 + p[1] * 587u + p[0] * 114u);
                    ++count;
                }
            }
            out[static_cast<std::size_t>(ty) * kThumbWidth + tx] =
                count ? static_cast<std::uint8_t>((sum / count + 500) / 1000) : 0;
        }
    }
    return out;
}

std::string ChangeKey(std::int64_t day, std::uint32_t window, std::string_view title) {
    return fmt::format("{}:{}{}", day, window, title);
}

std::int64_t DayOrdinalFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Days since 1970-01-01 (proleptic Gregorian), then shifted to 0001-01-01 = 1.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
    return days + 719163;
}

std::int64_t LocalDayOrdinal(double unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return DayOrdinalFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                               static_cast<unsigned>(tm.tm_mday));
}

bool FrameQueue::Offer(Frame frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || frames_.size() >= capacity_) return false;
        frames_.push_back(std::move(frame));
    }
    cv_.notify_one();
    return true;
}

std::optional<Frame> FrameQueue::Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !frames_.empty(); });
    if (frames_.empty()) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
}

void FrameQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::size_t FrameQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

bool FrameUnchanged(const ChangeState& state, const std::string& key,
                    const std::optional<std::vector<std::uint8_t>>& thumbnail) {
    return thumbnail.has_value() && state.thumbnail.has_value() && *thumbnail == *state.thumbnail
           && key == state.key;
}

bool TickDue(DueState& state, int interval_ms, std::int64_t now_ms) {
    const bool due = interval_ms != state.last_interval_ms || now_ms >= state.next_due_ms;
    if (due) {
        state.next_due_ms = now_ms + interval_ms;
        state.last_interval_ms = interval_ms;
    }
    return due;
}

std::string JsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string FormatNumber(double v) {
    return fmt::format("{}", v);
}

std::string ReadyLine() {
    return "{\"ready\":true}\n";
}

namespace {

std::string LinesAndBoxes(const OcrLines& ocr) {
    std::string out = "\"lines\":[";
    for (std::size_t i = 0; i < ocr.lines.size(); ++i) {
        if (i) out.push_back(',');
        out += JsonString(ocr.lines[i]);
    }
    out += "],\"boxes\":[";
    for (std::size_t i = 0; i < ocr.boxes.size(); ++i) {
        if (i) out.push_back(',');
        const auto& b = ocr.boxes[i];
        out += fmt::format("[{},{},{},{}]", b[0], b[1], b[2], b[3]);
    }
    out += "]";
    return out;
}

}  // namespace

std::string FrameRecord(const Frame& frame, const OcrLines& ocr) {
    return fmt::format("{{\"time\":{},\"seconds\":{},\"app\":{},\"title\":{},{}}}\n",
                       FormatNumber(frame.time),
                       FormatNumber(static_cast<double>(frame.interval_ms) / 1000.0),
                       JsonString(frame.app), JsonString(frame.title), LinesAndBoxes(ocr));
}

std::string VerifyRecord(const OcrLines& ocr) {
    return fmt::format("{{{}}}\n", LinesAndBoxes(ocr));
}

}  // namespace duvezi
