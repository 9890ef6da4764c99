// The main window's geometry: the state file reader, the placement rule and the onboarding copy.
#include "harness.hpp"

#include <zivazozud_desktop/window_state.hpp>

namespace ws = zivazozud_desktop::window_state;
namespace fs = std::filesystem;

namespace {

constexpr const char* entry =
    R"({"width":1200,"height":800,"x":100,"y":80,"prev_x":10,"prev_y":20,"maximized":false,)"
    R"("visible":true,"decorated":true,"fullscreen":false})";

std::string file(const std::string& main) {
    return std::string("{\"main\":") + main + "}";
}

ws::SavedGeometry geometry(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y) {
    ws::SavedGeometry g;
    g.width = w;
    g.height = h;
    g.x = x;
    g.y = y;
    return g;
}

}  // namespace

TEST(WindowState, TheStateFileIsReadStrictly) {
    auto g = ws::saved_geometry(file(entry), "main");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 1200u);
    EXPECT_EQ(g->prev_y, 20);
    EXPECT_TRUE(g->decorated);
    EXPECT_FALSE(ws::saved_geometry(file(entry), "huddle"));
    // Extra keys are skipped; the array form is accepted.
    std::string extra = file(std::string(entry).insert(1, "\"zoom\":2,"));
    EXPECT_TRUE(ws::saved_geometry(extra, "main"));
    EXPECT_TRUE(ws::saved_geometry(file("[640,480,1,2,3,4,true,false,true,false]"), "main"));
    for (
        std::string broken :
        {file(
             R"({"width":1200,"height":800,"x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":false,"visible":true,"decorated":true})"),
         file(std::string(entry).insert(1, "\"width\":5,")),
         file("[640,480,1,2,3,4,true,false,true]"), std::string("not json"),
         file(
             R"({"width":0,"height":800,"x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})"),
         std::string("{\"main\":") + entry + ",\"other\":{\"width\":\"wide\"}}"})
        EXPECT_FALSE(ws::saved_geometry(broken, "main")) << broken;
}

TEST(WindowState, AWindowIsPutBackOrRePlacedOnThePrimaryDisplay) {
    const ws::WorkArea primary{0, 25, 1920, 1055};
    const ws::WorkArea right{1920, 0, 1280, 1024};
    const ws::Sizing sizing{480, 400, 1200, 800};
    const std::vector<ws::WorkArea> one = {primary};
    const std::vector<ws::WorkArea> two = {primary, right};

    // Saved on a display that is gone: centred at the top of the primary work area, shrunk.
    auto gone =
        ws::restore_request(geometry(2500, 1400, 4000, 100), 0, 0, 48, one, primary, 1.0, sizing);
    EXPECT_TRUE(gone.centred);
    EXPECT_EQ(gone.width, 1920u);
    EXPECT_EQ(gone.height, 1055u);
    EXPECT_EQ(gone.x, 0);
    EXPECT_EQ(gone.y, 25);

    // The top strip one pixel out of the displays: re-placed.
    auto out =
        ws::restore_request(geometry(800, 600, -1, 200), 0, 0, 48, one, primary, 1.0, sizing);
    EXPECT_TRUE(out.centred);
    EXPECT_EQ(out.x, (1920 - 800) / 2);
    // Spanning two adjacent displays with every test point covered: kept.
    auto span =
        ws::restore_request(geometry(800, 600, 1500, 100), 0, 0, 48, two, primary, 1.0, sizing);
    EXPECT_FALSE(span.centred);
    EXPECT_EQ(span.x, 1500);
    EXPECT_EQ(span.y, 100);

    // A maximized window goes back to where it was before it was maximized.
    auto max = geometry(800, 600, 5000, 5000);
    max.maximized = true;
    max.prev_x = 200;
    max.prev_y = 300;
    auto m = ws::restore_request(max, 0, 0, 48, one, primary, 1.0, sizing);
    EXPECT_FALSE(m.centred);
    EXPECT_EQ(m.x, 200);
    EXPECT_EQ(m.y, 300);

    // Too small with one display: the default size, centred at the top (scale 2).
    auto small =
        ws::restore_request(geometry(300, 200, 100, 100), 0, 0, 96, one, primary, 2.0, sizing);
    EXPECT_TRUE(small.centred);
    EXPECT_EQ(small.width, 1920u);  // 2400 physical, clamped to the work area
    EXPECT_EQ(small.height, 1055u);
    auto small1 =
        ws::restore_request(geometry(300, 200, 100, 100), 0, 0, 48, one, primary, 1.0, sizing);
    EXPECT_EQ(small1.width, 1200u);
    EXPECT_EQ(small1.height, 800u);
    EXPECT_EQ(small1.x, 360);
    EXPECT_EQ(small1.y, 25);
    // Too small with two displays and visible: kept as saved.
    auto small2 =
        ws::restore_request(geometry(300, 200, 100, 100), 0, 0, 48, two, primary, 1.0, sizing);
    EXPECT_FALSE(small2.centred);
    EXPECT_EQ(small2.width, 300u);

    // The frame offsets move the test points and come back out of the result.
    auto framed =
        ws::restore_request(geometry(800, 600, 100, 100), 4, 30, 48, one, primary, 1.0, sizing);
    EXPECT_EQ(framed.x, 100);
    EXPECT_EQ(framed.y, 100);
    // No displays: nothing is visible.
    EXPECT_TRUE(
        ws::restore_request(geometry(800, 600, 100, 100), 0, 0, 48, {}, primary, 1.0, sizing)
            .centred);
}

TEST(WindowState, TheOnboardingCopyKeepsTheFirstGeometry) {
    fs::path dir = apptest::home() / "onboarding";
    fs::create_directories(dir);
    fs::path copy = dir / "onboarding-window-restore.json";
    fs::remove(copy);
    auto unusable = ws::preserve_intro_geometry(
        copy,
        file(
            R"({"width":0,"height":800,"x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})"));
    ASSERT_FALSE(unusable);
    EXPECT_EQ(unusable.error(), "Window geometry unavailable");
    EXPECT_FALSE(fs::exists(copy));
    ASSERT_TRUE(ws::preserve_intro_geometry(copy, file(entry)));
    ASSERT_TRUE(ws::preserve_intro_geometry(copy, file("[1,1,0,0,0,0,false,false,false,false]")));
    std::ifstream in(copy);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, file(entry));
}

TEST(WindowState, StartUpRestoresTheOnboardingGeometryOnceAndTheCommandKeepsTheMainWindow) {
    fs::path config = apptest::home() / "config/com.zivazozud.desktop";
    fs::create_directories(config);
    fs::path copy = config / "onboarding-window-restore.json";
    {
        std::ofstream(copy) << file(
            R"({"width":900,"height":700,"x":150,"y":120,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})");
    }
    apptest::Running r(apptest::prepared());
    auto main = r.app().get_window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(fs::exists(copy));  // consumed
    auto pos = main->outer_position();
    auto size = main->inner_size();
    ASSERT_TRUE(pos && size);
    EXPECT_EQ(pos->x, 150);
    EXPECT_EQ(pos->y, 120);
    EXPECT_EQ(size->width, 900u);

    // The command works for the main window only and keeps the first copy.
    auto& page = r.page("main");
    EXPECT_TRUE(page.invoke("onboarding_preserve_window", support::json::Value::object()).ok);
    ASSERT_TRUE(fs::exists(copy));
    auto g = ws::saved_geometry(
        [&] {
            std::ifstream in(copy);
            return std::string((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        }(),
        "main");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 900u);
    r.on_main([&] {
        ASSERT_TRUE(
            r.app().create_window(webshell::WindowConfig{.label = "other", .url = "huddle.html"}));
    });
    auto refused = ws::onboarding_preserve_window(*r.app().get_window("other"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Main window required");
}
