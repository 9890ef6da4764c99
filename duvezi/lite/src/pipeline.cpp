// The lite pipeline: gray conversion, skew estimate and rotation, detection, recognition, the
// segment split, reading order and boxes mapped back onto the input; batches overlap the next
// image's front stage with the current image's back stage.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "impl.hpp"
#include "zizir/image_ops.h"

namespace zizir::vessil {

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count())
           / 1000000.0;
}

std::vector<std::uint8_t> Gray(const std::uint8_t* rgb, std::int32_t w, std::int32_t h) {
    std::vector<std::uint8_t> g(static_cast<std::size_t>(w) * h, 0);
    zizir_img_rgb2gray(rgb, w, h, 3 * w, g.data());
    return g;
}

}  // namespace

double LiteEngine::Impl::EstimateSkew(const std::vector<std::uint8_t>& gray, std::int32_t width,
                                      std::int32_t height) const {
    const double s = 800.0 / std::max(width, height);
    const auto sw = static_cast<std::int32_t>(std::max(1.0, std::nearbyint(width * s)));
    const auto sh = static_cast<std::int32_t>(std::max(1.0, std::nearbyint(height * s)));
    std::vector<std::uint8_t> small(static_cast<std::size_t>(sw) * sh);
    zizir_img_resize_u8(gray.data(), width, height, small.data(), sw, sh, 3, -1);
    std::vector<float> ink(small.size());
    for (std::size_t i = 0; i < small.size(); ++i)
        ink[i] = (255.0f - static_cast<float>(small[i])) / 255.0f;
    const float mean = (0.0f + PairSum(ink.data(), ink.size())) / static_cast<float>(sw * sh);
    if (mean < 0.003f) return 0.0;
    const double cx = sw * 0.5, cy = sh * 0.5;
    auto score_all = [&](const std::vector<double>& angles) {
        std::vector<double> scores(angles.size(), 0.0);
        std::int32_t workers = std::min(zizir_img_get_threads(), static_cast<int>(angles.size()));
        if (workers < 2) workers = 1;
        const bool local = workers > 1;
        RunOnThreads(workers, static_cast<std::int32_t>(angles.size()), [&](std::int32_t i) {
            // Warps inside a worker stay on its thread; the setting is undone however it ends.
            struct LocalThreads {
                bool on;
                explicit LocalThreads(bool o) : on(o) {
                    if (on) zizir_img_set_local_threads(1);
                }
                ~LocalThreads() {
                    if (on) zizir_img_set_local_threads(0);
                }
            } guard(local);
            double m[6];
            zizir_img_rotation_matrix(-1, m, cx, cy, angles[static_cast<std::size_t>(i)], 1.0);
            std::vector<float> rotated(ink.size(), 0.0f);
            zizir_img_warp_affine(ink.data(), sw, sh, rotated.data(), sw, sh, 0.0, m, 1, 0, 0, -1);
            std::vector<float> rows(static_cast<std::size_t>(sh));
            for (std::int32_t j = 0; j < sh; ++j)
                rows[static_cast<std::size_t>(j)] =
                    0.0f
                    + PairSum(rotated.data() + static_cast<std::size_t>(j) * sw,
                              static_cast<std::size_t>(sw));
            std::vector<float> d(static_cast<std::size_t>(std::max(sh - 1, 0)));
            for (std::int32_t j = 0; j + 1 < sh; ++j) {
                const float v =
                    rows[static_cast<std::size_t>(j) + 1] - rows[static_cast<std::size_t>(j)];
                d[static_cast<std::size_t>(j)] = v * v;
            }
            scores[static_cast<std::size_t>(i)] = 0.0f + PairSum(d.data(), d.size());
        });
        double best = angles[0], best_score = scores[0];
        for (std::size_t i = 1; i < angles.size(); ++i)
            if (scores[i] > best_score) {
                best = angles[i];
                best_score = scores[i];
            }
        return best;
    };
    std::vector<double> coarse;
    for (int i = 0; i <= 20; ++i)
        coarse.push_back(-5.0 + 0.5 * i);
    const double b = score_all(coarse);
    const double lo = b - 0.5;
    const double a1 = lo + 0.1;
    const auto count =
        static_cast<std::int32_t>(std::max(0.0, std::ceil((b + 0.5 + 0.000001 - lo) / 0.1)));
    std::vector<double> fine;
    for (std::int32_t j = 0; j < count; ++j)
        fine.push_back(j == 0 ? lo : (j == 1 ? a1 : j * (a1 - lo) + lo));
    if (fine.empty()) return b;
    return score_all(fine);
}

LiteEngine::Impl::Front LiteEngine::Impl::MakeFront(std::vector<std::uint8_t> gray,
                                                    std::int32_t width, std::int32_t height) const {
    Front f;
    f.width = width;
    f.height = height;
    const auto t0 = Clock::now();
    const double angle = EstimateSkew(gray, width, height);
    const auto t1 = Clock::now();
    AddProf(kProfSkew, Ms(t0, t1));
    if (std::fabs(angle) >= 0.3) {
        double m[6];
        zizir_img_rotation_matrix(-1, m, width * 0.5, height * 0.5, angle, 1.0);
        std::vector<std::uint8_t> rotated(gray.size(), 0);
        zizir_img_warp_affine(gray.data(), width, height, rotated.data(), width, height, 0.0, m, 0,
                              1, 0, -1);
        gray = std::move(rotated);
        f.angle = angle;
    }
    const auto t2 = Clock::now();
    AddProf(kProfRotate, Ms(t1, t2));
    f.boxes = Detect(gray, width, height);
    AddProf(kProfDet, Ms(t2, Clock::now()));
    f.gray = std::move(gray);
    return f;
}

std::vector<LiteLine> LiteEngine::Impl::Back(Front front) const {
    const auto t0 = Clock::now();
    const std::vector<RecOut> recs = Recognize(front.gray, front.width, front.height, front.boxes);
    const auto t1 = Clock::now();
    AddProf(kProfRec, Ms(t0, t1));
    std::vector<double> scores;
    const std::vector<Seg> segs = Split(front.boxes, recs, scores);
    std::vector<LineBox> boxes;
    std::vector<std::string> texts;
    boxes.reserve(segs.size());
    for (const Seg& s : segs) {
        boxes.push_back({s.box[0], s.box[1], s.box[2], s.box[3]});
        texts.push_back(s.text);
    }
    const auto t2 = Clock::now();
    AddProf(kProfSplit, Ms(t1, t2));
    const std::vector<std::int32_t> ord = ReadingOrder(boxes, texts, front.width, front.height);
    AddProf(kProfOrder, Ms(t2, Clock::now()));
    const bool rotated = front.angle != 0.0;
    double inv[6] = {1, 0, 0, 0, 1, 0};
    if (rotated)
        zizir_img_rotation_matrix(-1, inv, front.width * 0.5, front.height * 0.5, -front.angle,
                                  1.0);
    std::vector<LiteLine> lines;
    for (const std::int32_t i : ord) {
        const Seg& s = segs[static_cast<std::size_t>(i)];
        if (s.text.empty()) continue;
        double x0 = RoundText(s.box[0], 1), y0 = RoundText(s.box[1], 1);
        double x1 = RoundText(s.box[2], 1), y1 = RoundText(s.box[3], 1);
        if (rotated) {
            double lo_x = 1e300, lo_y = 1e300, hi_x = -1e300, hi_y = -1e300;
            const double cs[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
            for (const auto& c : cs) {
                const double X = inv[0] * c[0] + inv[1] * c[1] + inv[2];
                const double Y = inv[3] * c[0] + inv[4] * c[1] + inv[5];
                lo_x = std::min(lo_x, X);
                lo_y = std::min(lo_y, Y);
                hi_x = std::max(hi_x, X);
                hi_y = std::max(hi_y, Y);
            }
            auto clamp = [](double v, double limit) { return std::min(limit, std::max(0.0, v)); };
            x0 = RoundText(clamp(lo_x, front.width), 1);
            y0 = RoundText(clamp(lo_y, front.height), 1);
            x1 = RoundText(clamp(hi_x, front.width), 1);
            y1 = RoundText(clamp(hi_y, front.height), 1);
        }
        LiteLine line;
        line.box[0] = static_cast<float>(x0);
        line.box[1] = static_cast<float>(y0);
        line.box[2] = static_cast<float>(x1);
        line.box[3] = static_cast<float>(y1);
        line.text = s.text;
        line.score = static_cast<float>(RoundText(scores[static_cast<std::size_t>(i)], 4));
        LiteChars(line, s.toks, s.box[0], s.box[2], Utf8To32(line.text), &Impl::SpaceSkip, this);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<LiteLine> LiteEngine::Impl::Page(std::vector<std::uint8_t> gray, std::int32_t width,
                                             std::int32_t height) const {
    return Back(MakeFront(std::move(gray), width, height));
}

std::vector<LiteLine> LiteEngine::Run(const std::uint8_t* rgb, std::int32_t width,
                                      std::int32_t height, std::int32_t tasks) const {
    if (rgb == nullptr || width < 1 || height < 1) throw std::invalid_argument("empty image");
    const Impl& s = *impl_;
    std::lock_guard<std::mutex> lock(s.lock);
    zizir_img_set_threads(s.threads);
    const auto t0 = Clock::now();
    std::vector<std::uint8_t> gray = Gray(rgb, width, height);
    s.AddProf(kProfGray, Ms(t0, Clock::now()));
    if (tasks == 1) {
        std::vector<LiteLine> lines;
        for (const Box5& b : s.Detect(gray, width, height)) {
            LiteLine line;
            line.box[0] = b.x0;
            line.box[1] = b.y0;
            line.box[2] = b.x1;
            line.box[3] = b.y1;
            line.score = b.score;
            lines.push_back(std::move(line));
        }
        return lines;
    }
    if (tasks == 2) {
        const std::int32_t m = std::max(16, height / 2);
        const std::int32_t pw = width + 2 * m, ph = height + 2 * m;
        std::vector<std::uint8_t> padded(static_cast<std::size_t>(pw) * ph, 255);
        for (std::int32_t y = 0; y < height; ++y)
            std::memcpy(padded.data() + static_cast<std::size_t>(y + m) * pw + m,
                        gray.data() + static_cast<std::size_t>(y) * width,
                        static_cast<std::size_t>(width));
        Box5 box;
        box.x0 = static_cast<float>(m);
        box.y0 = static_cast<float>(m);
        box.x1 = static_cast<float>(m + width);
        box.y1 = static_cast<float>(m + height);
        const std::vector<RecOut> out = s.Recognize(padded, pw, ph, {box});
        LiteLine line;
        line.box[2] = static_cast<float>(width);
        line.box[3] = static_cast<float>(height);
        line.text = out[0].text;
        line.score = static_cast<float>(out[0].score);
        LiteChars(line, out[0].toks, m, m + width, Utf8To32(line.text), &Impl::SpaceSkip, &s);
        return {line};
    }
    return s.Page(std::move(gray), width, height);
}

std::vector<std::vector<LiteLine>> LiteEngine::RunBatch(
    const std::vector<BatchImage>& images) const {
    for (const BatchImage& im : images)
        if (im.rgb == nullptr || im.width <= 0 || im.height <= 0)
            throw std::invalid_argument("empty image");
    const Impl& s = *impl_;
    std::lock_guard<std::mutex> lock(s.lock);
    zizir_img_set_threads(s.threads);
    std::vector<std::vector<LiteLine>> out(images.size());
    auto front = [&](std::size_t j) {
        const BatchImage& im = images[j];
        return s.MakeFront(Gray(im.rgb, im.width, im.height), im.width, im.height);
    };
    const char* p = std::getenv("ZUZAR_LITE_PIPELINE");
    const bool sequential = images.size() < 2 || (p != nullptr && p[0] == '0');
    if (sequential) {
        for (std::size_t j = 0; j < images.size(); ++j)
            out[j] = s.Back(front(j));
        return out;
    }
    auto start = [&](std::size_t j) {
        try {
            return std::async(std::launch::async, front, j);
        } catch (const std::system_error&) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread constructor failed");
        }
    };
    std::future<Impl::Front> pending = start(0);
    for (std::size_t j = 0; j < images.size(); ++j) {
        Impl::Front f = pending.get();
        if (j + 1 < images.size()) pending = start(j + 1);
        // A failing back stage still waits for the front job already started (the future's
        // destructor does), so no stage outlives the call.
        out[j] = s.Back(std::move(f));
    }
    return out;
}

}  // namespace zizir::vessil
