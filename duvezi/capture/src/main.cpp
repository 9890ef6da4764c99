// vorla-vada-vovivu: samples the frontmost window while the user is active and writes
// the text it reads as JSON Lines.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "duvezi/capture.hpp"
#include "duvezi/ocr_bridge.hpp"
#include "duvezi/platform.hpp"

namespace duvezi {
namespace {

[[noreturn]] void Die(const std::string& description) {
    const std::string line = description + "\n";
    (void)!::write(2, line.data(), line.size());
    std::_Exit(2);
}

void Emit(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n < 0) Die("The output could not be written.");
        done += static_cast<std::size_t>(n);
    }
}

struct Sampled {
    std::uint32_t window = 0;
    std::string title;
    Bitmap image;
};

std::optional<Sampled> Sample(Platform& platform, const FrontApp& app) {
    auto shareable = platform.Shareable();
    if (!shareable) Die(shareable.error());
    const auto now = platform.Frontmost();
    if (!now || now->pid != app.pid) return std::nullopt;
    std::optional<WindowEntry> entry;
    for (const auto& w : platform.WindowList()) {
        if (w.owner_pid == app.pid && w.layer == 0) {
            entry = w;
            break;
        }
    }
    if (!entry || !entry->number) return std::nullopt;
    const ShareableWindow* window = nullptr;
    for (const auto& s : *shareable)
        if (s.id == *entry->number) window = &s;
    if (window == nullptr || !window->title || window->title->empty()) return std::nullopt;
    const CaptureSize size = CaptureGeometry(window->width, window->height);
    auto image = platform.Capture(window->id, size.width, size.height);
    if (!image) Die(image.error());
    return Sampled{window->id, *window->title, std::move(*image)};
}

double NowSeconds() {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    const double s = std::chrono::duration<double>(t).count();
    return std::floor(s * 1000.0) / 1000.0;
}

[[noreturn]] void Record(int seconds, std::unique_ptr<DuveziOcr> engine,
                         std::unique_ptr<Platform> platform) {
    Emit(ReadyLine());
    auto queue = std::make_shared<FrameQueue>(kQueueCapacity);
    std::thread([queue, ocr = std::move(engine)] {
        while (auto frame = queue->Take()) {
            OcrLines lines;
            if (frame->image) {
                try {
                    lines = ocr->Read(*frame->image);
                } catch (const std::exception& e) {
                    Die(e.what());
                }
            }
            Emit(FrameRecord(*frame, lines));
        }
    }).detach();
    const auto start = std::chrono::steady_clock::now();
    auto now_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    DueState due;
    ChangeState change;
    static constexpr int kActivityTypes[5] = {10, 5, 1, 22, 6};
    for (;;) {
        const auto app = platform->Frontmost();
        std::string id = app ? app->bundle_id : std::string();
        for (auto& c : id)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const int interval = IntervalFor(id, seconds);
        if (TickDue(due, interval, now_ms())) {
            bool active = false;
            for (int type : kActivityTypes) {
                if (platform->SecondsSinceLastEvent(type) < kActivityWindowSeconds) {
                    active = true;
                    break;
                }
            }
            if (!active || !app || IsExcludedApp(id)) {
                change.thumbnail.reset();
            } else {
                const double time = NowSeconds();
                if (auto sampled = Sample(*platform, *app)) {
                    std::optional<std::vector<std::uint8_t>> thumb = Thumbnail(sampled->image);
                    const std::string key =
                        ChangeKey(LocalDayOrdinal(time), sampled->window, sampled->title);
                    const bool changed = !FrameUnchanged(change, key, thumb);
                    Frame frame;
                    frame.time = time;
                    frame.interval_ms = interval;
                    frame.app = app->name.empty() ? "App" : app->name;
                    frame.title = sampled->title;
                    if (changed)
                        frame.image = std::make_shared<const Bitmap>(std::move(sampled->image));
                    if (queue->Offer(std::move(frame)) && changed) {
                        change.key = key;
                        change.thumbnail = std::move(thumb);
                    }
                }
            }
        }
        const std::int64_t wake = std::min<std::int64_t>(now_ms() + kTickMs, due.next_due_ms);
        const std::int64_t sleep = wake - now_ms();
        if (sleep > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
    }
}

int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto cl = ParseCommandLine(args);
    if (!cl) return 1;
    const std::string folder = ModelFolder(argv[0]);
    if (cl->command == Command::verify_image) {
        auto image = LoadImageFile(cl->path);
        if (!image && image.error() == ImageFileError::unreadable) return 1;
        try {
            DuveziOcr ocr(folder);
            // A size the engine refuses was found in the file's header, before its pixels were
            // decoded; it ends as the engine's read of such an image would.
            if (!image) throw DuveziOcrError(kImageSizeRefused);
            Emit(VerifyRecord(ocr.Read(*image)));
        } catch (const std::exception& e) {
            Die(e.what());
        }
        return 0;
    }
    auto platform = MakeX11Platform();
    if (!platform->ScreenCaptureGranted() && !platform->RequestScreenCapture()) return 3;
    std::unique_ptr<DuveziOcr> ocr;
    try {
        ocr = std::make_unique<DuveziOcr>(folder);
    } catch (const std::exception& e) {
        Die(e.what());
    }
    Record(cl->seconds, std::move(ocr), std::move(platform));
}

}  // namespace
}  // namespace duvezi

int main(int argc, char** argv) {
    return duvezi::Main(argc, argv);
}
