// The program as a process: exit codes, verify-image and a record session under Xvfb.
// gtest first: the X11 headers define macros that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace fixtures = duvezi::fixtures;
const std::string kProgram = ZZ_VADA_PROGRAM;

struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

Child Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& display = "", const std::vector<std::string>& env = {}) {
    int o[2], e[2];
    EXPECT_EQ(::pipe(o), 0);
    EXPECT_EQ(::pipe(e), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(o[1], 1);
        ::dup2(e[1], 2);
        ::close(o[0]);
        ::close(e[0]);
        if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
        for (const auto& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    return Child{pid, o[0], e[0]};
}

std::string ReadAll(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
}

struct Finished {
    int status = -1;
    std::string out, err;
};

Finished RunProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
    Child c = Spawn(program, args, "", env);
    Finished f;
    std::thread t([&] { f.err = ReadAll(c.err); });
    f.out = ReadAll(c.out);
    t.join();
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return f;
}

bool ModelsBesideProgram() {
    if (!ZZ_OCR_EXECUTOR) return false;  // a build without the model executor
    return fs::exists(fs::path(kProgram).parent_path() / "vada-vovivu-ocr"
                      / "PP-OCRv6_small_det.onnx");
}

bool Convert(const std::string& args) {
    return std::system(("convert " + args + " 2>/dev/null").c_str()) == 0;
}

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

TEST(Program, WrongCommandLinesExitOneSilently) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"record"},
        {"record", "0"},
        {"record", "61"},
        {"record", ""},
        {"record", "5x"},
        {"record", "5", "extra"},
        {"watch", "5"},
        {"verify-image", "/nonexistent/shot.png"},
    };
    for (const auto& args : cases) {
        const auto f = RunProgram(kProgram, args);
        std::string joined;
        for (const auto& a : args)
            joined += "[" + a + "]";
        EXPECT_EQ(f.status, 1) << joined;
        EXPECT_EQ(f.out, "") << joined;
        EXPECT_EQ(f.err, "") << joined;
    }
}

TEST(Program, RecordWithoutAScreenExitsThree) {
    Child c = Spawn(kProgram, {"record", "5"}, ":1999");
    std::string err;
    std::thread t([&] { err = ReadAll(c.err); });
    const std::string out = ReadAll(c.out);
    t.join();
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
    EXPECT_EQ(out, "");
}

TEST(Program, VerifyImageOfANonImageExitsOne) {
    char tmpl[] = "/tmp/vada-notimage-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/notes.txt") << "not a picture";
    std::ofstream(dir + "/short.png") << "\x89PNG\r\n\x1a\n";
    for (const std::string name : {"notes.txt", "short.png"}) {
        const auto f = RunProgram(kProgram, {"verify-image", dir + "/" + name});
        EXPECT_EQ(f.status, 1) << name;
        EXPECT_EQ(f.out, "") << name;
    }
    fs::remove_all(dir);
}

TEST(Program, VerifyImageWithoutModelsExitsTwo) {
    char tmpl[] = "/tmp/vada-nomodels-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string copy = dir + "/vorla-vada-vovivu";
    fs::copy_file(kProgram, copy);
    fs::permissions(copy, fs::perms::owner_all);
    const std::string img = dir + "/white.ppm";
    std::ofstream(img, std::ios::binary) << "P6 8 8 255\n" << std::string(192, '\xff');
    const auto f = RunProgram(copy, {"verify-image", img});
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err.rfind("Could not load PP-OCRv6", 0), 0u) << f.err;
    EXPECT_EQ(f.err.back(), '\n');
    fs::remove_all(dir);
}

// Under AddressSanitizer any allocation above 256 MiB ends the child with a report: headers
// that declare gigabytes must be refused without one.
std::vector<std::string> BoundedAllocationEnv() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan && *asan ? ":" : "")
            + "max_allocation_size_mb=256:allocator_may_return_null=0"};
}

TEST(Program, VerifyImageRefusesOversizedHeadersWithoutAllocating) {
    char tmpl[] = "/tmp/vada-oversized-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::vector<std::pair<std::string, fixtures::Bytes>> files = {
        {"wide.png", fixtures::Png(60000, 60000)},
        {"huge.jpg", fixtures::JpegClaiming(65000, 65000)},
        {"huge.ppm", fixtures::Text("P6 60000 30000 255\n")},
        {"overflow.ppm", fixtures::Text("P6 536870912 1 255\n")},
    };
    for (const auto& [name, bytes] : files) {
        fixtures::Write(dir + "/" + name, bytes);
        const auto f =
            RunProgram(kProgram, {"verify-image", dir + "/" + name}, BoundedAllocationEnv());
        EXPECT_EQ(f.status, 2) << name << ": " << f.err;
        EXPECT_EQ(f.out, "") << name;
        // The engine is opened first, as for any image: without models that is what fails.
        if (ModelsBesideProgram()) {
            EXPECT_EQ(f.err, "Image dimensions are out of range\n") << name;
        } else {
            EXPECT_EQ(f.err.rfind("Could not load PP-OCRv6", 0), 0u) << name << ": " << f.err;
        }
    }
    fs::remove_all(dir);
}

// A JPEG cut in half was completed with grey rows behind a library warning on standard error;
// it is an unreadable image now: exit 1 and nothing written.
TEST(Program, VerifyImageOfACutJpegExitsOneSilently) {
    char tmpl[] = "/tmp/vada-cut-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const fixtures::Bytes jpg = fixtures::Jpeg(64, 48, fixtures::Pattern(64, 48));
    fixtures::Write(dir + "/cut.jpg", fixtures::Bytes(jpg.begin(), jpg.begin() + jpg.size() / 2));
    const auto f = RunProgram(kProgram, {"verify-image", dir + "/cut.jpg"});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "");
    fs::remove_all(dir);
}

TEST(Program, VerifyImageReadsPngAndJpeg) {
    if (!ModelsBesideProgram())
        GTEST_SKIP()
            << "OCR models not cached (run ./dev setup) or the model executor is not built";
    char tmpl[] = "/tmp/vada-verify-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    for (const std::string ext : {"png", "jpg"}) {
        const std::string img = dir + "/text." + ext;
        if (!Convert(std::string("-size 560x100 xc:white -font ") + kFont
                     + " -pointsize 40 -fill black -annotate +20+65 'Total 58' -quality 95 "
                     + img)) {
            GTEST_SKIP() << "ImageMagick convert is not installed";
        }
        const auto f = RunProgram(kProgram, {"verify-image", img});
        EXPECT_EQ(f.status, 0) << f.err;
        std::string compact = f.out;
        compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
        EXPECT_EQ(compact.rfind("{\"lines\":[\"Total58\"],\"boxes\":[[", 0), 0u) << f.out;
        EXPECT_EQ(f.out.back(), '\n');
    }
    fs::remove_all(dir);
}

// A private X server for the record session.
class Xvfb {
  public:
    // The server picks a free display itself and reports its number (-displayfd), so
    // concurrent servers of other tests never collide with this one.
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                     "-nolisten", "tcp", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
            char ch;
            if (::read(fds[0], &ch, 1) != 1 || ch == '\n') break;
            number.push_back(ch);
        }
        ::close(fds[0]);
        if (number.empty()) {
            Stop();
            return;
        }
        display_ = ":" + number;
    }
    ~Xvfb() { Stop(); }
    const std::string& display() const { return display_; }

  private:
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    std::string display_;
};

std::vector<std::uint8_t> LoadPpm(const std::string& path, int& w, int& h) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxv = 0;
    in >> magic >> w >> h >> maxv;
    in.get();
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
    return px;
}

void SetCardinal(Display* d, Window w, const char* name, Atom type, const unsigned long* v, int n) {
    XChangeProperty(d, w, XInternAtom(d, name, False), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v), n);
}

std::optional<std::string> ReadLine(int fd, std::string& buffer, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) return std::nullopt;
        buffer.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(Program, RecordsTheFrontWindowUnderXvfb) {
    if (!ModelsBesideProgram())
        GTEST_SKIP()
            << "OCR models not cached (run ./dev setup) or the model executor is not built";
    char tmpl[] = "/tmp/vada-record-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string ppm = dir + "/window.ppm";
    if (!Convert(std::string("-size 400x90 xc:white -font ") + kFont
                 + " -pointsize 36 -fill black -annotate +16+58 'Meeting 15' -depth 8 ppm:"
                 + ppm)) {
        GTEST_SKIP() << "ImageMagick convert is not installed";
    }
    Xvfb server;
    if (server.display().empty()) GTEST_SKIP() << "Xvfb could not start";
    Display* d = XOpenDisplay(server.display().c_str());
    ASSERT_NE(d, nullptr);
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    int w = 0, h = 0;
    const auto rgb = LoadPpm(ppm, w, h);
    const Window win = XCreateSimpleWindow(d, root, 40, 40, static_cast<unsigned>(w),
                                           static_cast<unsigned>(h), 0, 0, WhitePixel(d, screen));
    XClassHint hint;
    std::string res_name = "com.example.notes", res_class = "Notes";
    hint.res_name = res_name.data();
    hint.res_class = res_class.data();
    XSetClassHint(d, win, &hint);
    const std::string title = "Team/Plan";
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False),
                    XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    SetCardinal(d, win, "_NET_WM_PID", XA_CARDINAL, &pid, 1);
    XMapWindow(d, win);
    XSync(d, False);
    // Paint the rendered text into the window.
    std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < px.size(); ++i)
        px[i] =
            (static_cast<std::uint32_t>(rgb[3 * i]) << 16) | (rgb[3 * i + 1] << 8) | rgb[3 * i + 2];
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(px.data()), static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), 32, 0);
    const Pixmap pm = XCreatePixmap(d, win, static_cast<unsigned>(w), static_cast<unsigned>(h), 24);
    GC gc = XCreateGC(d, pm, 0, nullptr);
    XPutImage(d, pm, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSetWindowBackgroundPixmap(d, win, pm);
    XClearWindow(d, win);
    const unsigned long list[1] = {win};
    SetCardinal(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW, list, 1);
    SetCardinal(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, list, 1);
    XTestFakeMotionEvent(d, screen, 60, 60, 0);
    XSync(d, False);

    Child c = Spawn(kProgram, {"record", "1"}, server.display());
    std::string buffer;
    const auto ready = ReadLine(c.out, buffer, std::chrono::seconds(120));
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready, "{\"ready\":true}");
    const auto first = ReadLine(c.out, buffer, std::chrono::seconds(240));
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->find("\"app\":\"Notes\""), std::string::npos) << *first;
    EXPECT_NE(first->find("\"title\":\"Team\\/Plan\""), std::string::npos) << *first;
    EXPECT_NE(first->find("\"seconds\":1,"), std::string::npos) << *first;
    std::string compact = *first;
    compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
    EXPECT_NE(compact.find("\"lines\":[\"Meeting15\"]"), std::string::npos) << *first;
    // The unchanged window still gives frame records, without lines.
    const auto second = ReadLine(c.out, buffer, std::chrono::seconds(240));
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->find("\"lines\":[],\"boxes\":[]"), std::string::npos) << *second;

    // A messaging application in front is sampled every 200 ms.
    auto set_class = [&](const char* id) {
        std::string name = id, cls = "Chat";
        XClassHint h;
        h.res_name = name.data();
        h.res_class = cls.data();
        XSetClassHint(d, win, &h);
        XSync(d, False);
    };
    set_class("com.tencent.xinwechat");
    bool fast = false;
    for (int i = 0; i < 40 && !fast; ++i) {
        const auto line = ReadLine(c.out, buffer, std::chrono::seconds(60));
        ASSERT_TRUE(line.has_value());
        fast = line->find("\"seconds\":0.2,\"app\":\"Chat\"") != std::string::npos;
    }
    EXPECT_TRUE(fast);
    // The desktop application itself is never captured.
    set_class("com.zivazozud.desktop");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Frames sampled before the switch may still be in the queue; drain them.
    for (int i = 0; i < 20 && ReadLine(c.out, buffer, std::chrono::seconds(1)); ++i) {
    }
    EXPECT_FALSE(ReadLine(c.out, buffer, std::chrono::seconds(3)).has_value());
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    ::close(c.out);
    ::close(c.err);
    XFreeGC(d, gc);
    XFreePixmap(d, pm);
    image->data = nullptr;
    XDestroyImage(image);
    XCloseDisplay(d);
    fs::remove_all(dir);
}

}  // namespace
