// Media features: the media context menu and its downloads, image sharing, subject lifting,
// QR codes, and the WebKit helper reaper with real processes.
#include "harness.hpp"

#include <zivazozud_desktop/media_context_menu.hpp>
#include <zivazozud_desktop/qr.hpp>
#include <zivazozud_desktop/sharing.hpp>
#include <zivazozud_desktop/subject_lift.hpp>
#include <zivazozud_desktop/webkit_reaper.hpp>

#include <support/encoding.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <regex>

namespace zd = zivazozud_desktop;
namespace mcm = zivazozud_desktop::media_context_menu;
namespace json = support::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

mcm::Item sep() {
    return {mcm::Item::Kind::separator, {}};
}
mcm::Item id(std::string s) {
    return {mcm::Item::Kind::identified, std::move(s)};
}

std::string png_of(std::uint32_t w, std::uint32_t h) {
    zd::subject_lift::Rgba img{w, h, std::string(std::size_t(w) * h * 4, '\x7f')};
    return *zd::subject_lift::encode_png(img);
}

const std::string remote = "https%3A%2F%2Fcdn.example%2Fmedia%2Fcat.png";

}  // namespace

TEST(MediaMenu, LocalMediaLinksAreHiddenAndSeparatorsTidied) {
    const std::string copy = "WKMenuItemIdentifierCopyMediaLink";
    const std::string open = "WKMenuItemIdentifierOpenMediaInNewWindow";
    const std::string download = "WKMenuItemIdentifierDownloadMedia";
    const std::string share = "WKMenuItemIdentifierShareMenu";
    const std::string copy_image = "WKMenuItemIdentifierCopyImage";
    std::vector<mcm::Item> menu = {id(copy_image), sep(), id(open), sep(),
                                   id(download),   sep(), id(share)};
    // Downloads available: the copy item, one separator and the download item stay.
    EXPECT_EQ(mcm::hide_media_links(menu, true), (std::vector<std::size_t>{6, 5, 3, 2}));
    // Without downloads only the copy item stays, without a separator after it.
    EXPECT_EQ(mcm::hide_media_links(menu, false), (std::vector<std::size_t>{6, 5, 4, 3, 2, 1}));
    // The local link's copy item goes too, with the separator that would lead the menu.
    std::vector<mcm::Item> links = {id(copy), sep(), id(open), sep(), id(download)};
    EXPECT_EQ(mcm::hide_media_links(links, true), (std::vector<std::size_t>{3, 2, 1, 0}));
    // A menu with no media item is left alone, even with a share item.
    EXPECT_TRUE(
        mcm::hide_media_links({id("WKMenuItemIdentifierCopy"), sep(), id(share)}, true).empty());
    // Leading separators and a trailing one go.
    std::vector<mcm::Item> m2 = {sep(), id(open), {mcm::Item::Kind::plain, {}}, sep()};
    EXPECT_EQ(mcm::hide_media_links(m2, true), (std::vector<std::size_t>{3, 1, 0}));
}

TEST(MediaMenu, DownloadsGoToTheDownloadsFolderUnderFreeNames) {
    apptest::Running run(apptest::prepared());
    fs::path folder = apptest::home() / "Downloads-media";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string base = "http://127.0.0.1:4555/tok/";
    mcm::DownloadDelegate d(run.app(), folder, base);
    EXPECT_EQ(mcm::loopback_source("wendle-media://localhost/" + remote, base), base + remote);
    EXPECT_FALSE(mcm::loopback_source("wendle-media://localhost/nope", base));
    EXPECT_EQ(d.name(base + remote), "cat.png");
    EXPECT_EQ(d.name("wendle-media://localhost/" + remote), "cat.png");
    EXPECT_FALSE(d.name("https://elsewhere.example/cat.png"));

    { std::ofstream(folder / "cat.png") << "existing"; }
    webshell::DownloadInfo info{"main", base + remote, "ignored.bin", 200, 1024};
    auto first = d.destination(info);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, folder / "cat (1).png");
    // The reserved name is skipped by the next download before its file exists.
    webshell::DownloadInfo second = info;
    second.url = base + remote + "?channel=x";
    EXPECT_EQ(d.destination(second), folder / "cat (2).png");
    for (auto [status, length] : std::vector<std::pair<unsigned, std::optional<std::uint64_t>>>{
             {206, 10}, {200, std::nullopt}, {200, 524'288'001}}) {
        webshell::DownloadInfo bad = info;
        bad.status = status;
        bad.content_length = length;
        bad.url = base + remote + "?channel=y";
        EXPECT_FALSE(d.destination(bad)) << status;
    }
    // Finished: the name goes to the page; failed: the partial file goes and null is sent.
    auto& page = run.page("main");
    ASSERT_TRUE(page.listen("media-menu-download").ok);
    d.finished(info, {true, *first, ""});
    { std::ofstream(folder / "cat (2).png") << "partial"; }
    testing::internal::CaptureStderr();
    d.finished(second, {false, folder / "cat (2).png", "connection reset"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not download media: connection reset\n");
    EXPECT_FALSE(fs::exists(folder / "cat (2).png"));
    auto events = page.events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, json::Value("cat (1).png"));
    EXPECT_EQ(events[1].payload, json::Value());
}

TEST(MediaMenu, TheMainWebViewsMenuIsFilteredThroughTheShell) {
    apptest::Running run(apptest::prepared());
    auto kept = run.app().headless()->context_menu(
        "main", {.media_uri = "wendle-media://localhost/x"},
        {"copy-media-link", "separator", "open-media-in-new-window", "separator", "download-media",
         "media-controls"});
    std::vector<std::string> actions;
    for (const auto& k : kept)
        actions.push_back(k.action);
    // The setup hook installed the menu with the user's Downloads folder.
    EXPECT_EQ(actions, (std::vector<std::string>{"download-media", "media-controls"}));
}

TEST(Sharing, OnlyA720SquarePngWithAWebLinkIsShared) {
    std::string good = support::base64_encode(png_of(720, 720));
    zd::sharing::Request r{good, "https://zivazozud.com/x", 10, 20, 30, 40};
    EXPECT_TRUE(zd::sharing::validate(r));
    auto bad = [&](auto change) {
        auto copy = r;
        change(copy);
        return zd::sharing::validate(copy).error() == "Invalid image sharing request";
    };
    EXPECT_TRUE(bad([](auto& c) { c.png = support::base64_encode(png_of(720, 719)); }));
    EXPECT_TRUE(bad([](auto& c) { c.width = 0; }));
    EXPECT_TRUE(bad([](auto& c) { c.height = -1; }));
    EXPECT_TRUE(bad([](auto& c) { c.x = 100'000.5; }));
    EXPECT_TRUE(bad([](auto& c) { c.url = "ftp://zivazozud.com/x"; }));
    EXPECT_TRUE(bad([](auto& c) { c.url = "https://?no-host"; }));
    EXPECT_TRUE(bad([](auto& c) { c.png.pop_back(); }));  // its trailing "=" missing
    EXPECT_TRUE(bad([](auto& c) { c.url = "https://a.b/" + std::string(4096, 'x'); }));
    EXPECT_FALSE(bad([](auto& c) { c.x = -100'000; }));
    // Checked, then told that this desktop has no share picker; other windows are refused first.
    apptest::Running run(apptest::prepared());
    EXPECT_EQ(zd::sharing::command(*run.app().get_window("main"), r).error(),
              "Sharing is not available on this desktop");
    auto other = r;
    other.png = "garbage";
    run.on_main(
        [&] { ASSERT_TRUE(run.app().create_window(webshell::WindowConfig{.label = "other"})); });
    EXPECT_EQ(zd::sharing::command(*run.app().get_window("other"), other).error(),
              "Main window required");
}

TEST(SubjectLift, ImagesAreRecognisedByContentAndTheCutOutIsFitted) {
    namespace sl = zd::subject_lift;
    std::string png = png_of(300, 200);
    EXPECT_EQ(sl::sniff(png), sl::Format::png);
    EXPECT_EQ(sl::dimensions(png, sl::Format::png)->width, 300u);
    std::string gif =
        std::string("GIF89a") + std::string("\x40\x01\xc8\x00", 4) + std::string(10, '\0');
    EXPECT_EQ(sl::sniff(gif), sl::Format::gif);
    EXPECT_EQ(sl::dimensions(gif, sl::Format::gif)->width, 320u);
    std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\x01\x2C\x01\x90", 17);
    jpeg += std::string(16, '\0');
    EXPECT_EQ(sl::dimensions(jpeg, sl::Format::jpeg)->width, 400u);
    EXPECT_EQ(sl::dimensions(jpeg, sl::Format::jpeg)->height, 300u);
    std::string bmp = "BM" + std::string(60, '\0');
    auto lift = [](std::string_view) -> std::expected<std::string, std::string> {
        return png_of(1024, 768);
    };
    EXPECT_EQ(sl::lift_subject(bmp, lift).error(), "Choose a GIF, JPEG, PNG, or WebP image");
    EXPECT_EQ(sl::lift_subject("tiny", lift).error(), "Could not read this image");
    // 5000 x 5000 is the largest area lifted.
    EXPECT_TRUE(sl::lift_subject(
        png_of(1, 1).replace(16, 8, std::string("\x00\x00\x13\x88\x00\x00\x13\x88", 8)), lift));
    EXPECT_EQ(
        sl::lift_subject(
            png_of(1, 1).replace(16, 8, std::string("\x00\x00\x13\x89\x00\x00\x13\x88", 8)), lift)
            .error(),
        "Image too large to lift a subject");
    auto fitted = sl::lift_subject(png, lift);
    ASSERT_TRUE(fitted);
    auto out = sl::decode_png(*fitted);
    EXPECT_EQ(out->width, 512u);
    EXPECT_EQ(out->height, 384u);
    auto small = sl::fit(png_of(300, 200));
    EXPECT_EQ(sl::decode_png(*small)->width, 300u);
    EXPECT_EQ(sl::fit("not a png").error(), "Could not read the lifted subject");
    // This desktop has no foreground segmentation: the command says so and fetches nothing.
    EXPECT_EQ(sl::supported().error(), "Lifting a subject needs macOS 14 or later");
    apptest::Running run(apptest::prepared());
    auto& page = run.page("main");
    EXPECT_EQ(page.invoke("media_lift_subject_supported", json::Value::object()).json(),
              json::Value(false));
    EXPECT_EQ(page.invoke("media_lift_subject",
                          *json::parse(R"({"source":"wendle-media://localhost/x"})"))
                  .json(),
              json::Value("Lifting a subject needs macOS 14 or later"));
}

TEST(SubjectLift, LanczosKeepsFlatColourFlat) {
    namespace sl = zd::subject_lift;
    sl::Rgba flat{40, 30, {}};
    for (int i = 0; i < 40 * 30; ++i)
        flat.pixels += std::string("\x20\x80\xc0\xff", 4);
    auto half = sl::resize(flat, 20, 15);
    for (std::size_t i = 0; i < half.pixels.size(); i += 4) {
        ASSERT_EQ(static_cast<unsigned char>(half.pixels[i]), 0x20);
        ASSERT_EQ(static_cast<unsigned char>(half.pixels[i + 3]), 0xff);
    }
}

TEST(Qr, ASmallCodeHasItsLogoAndDotsWhereTheyBelong) {
    auto light = zd::qr::render("A", zd::qr::Variant::light);
    auto dark = zd::qr::render("A", zd::qr::Variant::dark);
    ASSERT_TRUE(light && dark);
    EXPECT_TRUE(light->starts_with(
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="240" height="240" viewBox="-4 -4 29 29"><rect x="-4" y="-4" width="29" height="29" fill="white"/><g fill="black"><style>@keyframes wendle-qr-cell-reveal {)"))
        << light->substr(0, 300);
    EXPECT_NE(light->find(R"(<rect x="8.5" y="8.5" width="4" height="4" rx="2" fill="black"/>)"),
              std::string::npos);
    EXPECT_NE(dark->find(R"(<rect x="8.5" y="8.5" width="4" height="4" rx="2" fill="black"/>)"),
              std::string::npos);
    EXPECT_NE(light->find(R"(<rect x="14" y="0" width="7" height="7" rx="2" fill="black"/>)"),
              std::string::npos);
    EXPECT_NE(dark->find(R"(<rect x="1" y="15" width="5" height="5" rx="0.8" fill="black"/>)"),
              std::string::npos);
    EXPECT_EQ(light->find('\n', light->find("</style>")),
              std::string::npos);  // one line after the style
    // The same dots in both variants; none in a finder corner or in the logo square.
    std::regex dot(R"re(--wendle-qr-reveal-delay:(\d+)ms" cx="(\d+)\.5" cy="(\d+)\.5")re");
    auto dots = [&](const std::string& svg) {
        std::vector<std::tuple<int, int, int>> out;
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), dot);
             it != std::sregex_iterator(); ++it)
            out.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]));
        return out;
    };
    auto l = dots(*light);
    EXPECT_EQ(l, dots(*dark));
    ASSERT_FALSE(l.empty());
    auto modules = zd::qr::encode("A");
    ASSERT_EQ(modules->n, 21u);
    std::size_t expected = 0;
    for (std::uint32_t r = 0; r < 21; ++r)
        for (std::uint32_t c = 0; c < 21; ++c) {
            bool finder = (r < 7 && (c < 7 || c >= 14)) || (r >= 14 && c < 7);
            bool logo = r >= 8 && r < 13 && c >= 8 && c < 13;
            if (modules->at(r, c) && !finder && !logo) ++expected;
        }
    EXPECT_EQ(l.size(), expected);
    int last_delay = -1;
    for (auto [delay, c, r] : l) {
        EXPECT_FALSE((r < 7 && (c < 7 || c >= 14)) || (r >= 14 && c < 7)) << r << "," << c;
        EXPECT_FALSE(r >= 8 && r < 13 && c >= 8 && c < 13) << r << "," << c;
        if (r == 0) {
            EXPECT_EQ(delay, 0);
        }
        if (r == 20) {
            EXPECT_EQ(delay, 183);
        }
        last_delay = std::max(last_delay, delay);
    }
    EXPECT_EQ(last_delay, 183);
}

TEST(Qr, SizesNumbersAndLimits) {
    EXPECT_EQ(zd::qr::number(4.0), "4");
    EXPECT_EQ(zd::qr::number(5.6000000000000005), "5.6000000000000005");
    EXPECT_EQ(zd::qr::number(9.7), "9.7");
    EXPECT_EQ(zd::qr::number(1e-7), "0.0000001");
    auto v2 = zd::qr::encode(std::string(20, 'a'));  // version 2: 25 modules
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->n, 25u);
    auto svg = zd::qr::svg(*v2, zd::qr::Variant::light);
    EXPECT_NE(svg.find(R"(x="9.7" y="9.7" width="5.6000000000000005")"), std::string::npos);
    EXPECT_FALSE(zd::qr::render("", zd::qr::Variant::light));
    EXPECT_FALSE(zd::qr::render(std::string(4096, 'a'), zd::qr::Variant::light));
    EXPECT_TRUE(zd::qr::render(std::string(4096, '7'), zd::qr::Variant::light));
    EXPECT_FALSE(zd::qr::render(std::string(4097, '7'), zd::qr::Variant::light));
    apptest::Running run(apptest::prepared());
    EXPECT_EQ(
        run.page("main").invoke("qr_code", *json::parse(R"({"value":"","variant":"dark"})")).json(),
        json::Value("Couldn\u2019t create the QR code."));
}

TEST(WebKitReaper, AnAbandonedHelperIsKilledAfterItsGraceAndNothingElseIs) {
    namespace wr = zd::webkit_reaper;
    // Helpers are stand-ins: copies of sleep named like the GPU helper.
    fs::path dir = apptest::home() / "helpers";
    fs::create_directories(dir);
    fs::path helper = dir / "WebKitGPUProcess";
    fs::copy_file("/bin/sleep", helper, fs::copy_options::overwrite_existing);
    auto start = [&](const fs::path& program) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    pid_t old_helper = start(helper), new_helper = start(helper), other = start("/bin/sleep");
    for (int i = 0; i < 100; ++i) {
        auto a = wr::identity_of(old_helper), b = wr::identity_of(new_helper);
        if (a && b && a->path.ends_with("WebKitGPUProcess")
            && b->path.ends_with("WebKitGPUProcess"))
            break;
        std::this_thread::sleep_for(10ms);
    }
    std::vector<wr::Seen> seen;
    wr::IdentityOf id = wr::identity_of;
    const pid_t web = ::getpid();
    // No web content process: nothing is tracked.
    EXPECT_TRUE(wr::check_with_grace(seen, 0, old_helper, 2, wr::gpu.suffix, id).empty());
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(wr::check_with_grace(seen, web, old_helper, 2, wr::gpu.suffix, id).empty());
    ASSERT_EQ(seen.size(), 1u);
    // A current id that is another program stops the tick.
    EXPECT_TRUE(wr::check_with_grace(seen, web, other, 2, wr::gpu.suffix, id).empty());
    // WebKit replaced its helper: the old one is killed on the second tick.
    EXPECT_TRUE(wr::check_with_grace(seen, web, new_helper, 2, wr::gpu.suffix, id).empty());
    auto kill = wr::check_with_grace(seen, web, new_helper, 2, wr::gpu.suffix, id);
    ASSERT_EQ(kill.size(), 1u);
    EXPECT_EQ(kill[0].pid, old_helper);
    testing::internal::CaptureStderr();
    wr::kill(kill[0], wr::gpu.suffix, wr::gpu.label, id);
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, "Killed WebKit GPU process " + std::to_string(old_helper)
                        + " that WebKit dropped but left running\n");
    int st = 0;
    ASSERT_EQ(::waitpid(old_helper, &st, 0), old_helper);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    // A recorded start time that no longer matches (a reused id) is never signalled.
    wr::Process stale{kill[0].start_seconds, kill[0].start_microseconds + 1, new_helper};
    testing::internal::CaptureStderr();
    wr::kill(stale, wr::gpu.suffix, wr::gpu.label, id);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Skipped signaling WebKit GPU process"),
              std::string::npos);
    EXPECT_EQ(::kill(new_helper, 0), 0);
    // A helper that ends by itself is forgotten without a signal.
    ::kill(new_helper, SIGTERM);
    ::waitpid(new_helper, nullptr, 0);
    EXPECT_TRUE(wr::check_with_grace(seen, web, 0, 2, wr::gpu.suffix, id).empty());
    EXPECT_TRUE(seen.empty());
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}
