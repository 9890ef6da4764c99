// X11 stand-in for the desktop services: EWMH properties for the frontmost application
// and window list, XComposite/XGetImage for capture, MIT-SCREEN-SAVER for idle time.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "duvezi/platform.hpp"

namespace duvezi {
namespace {

int IgnoreErrors(Display*, XErrorEvent*) {
    return 0;
}

class X11Platform final : public Platform {
  public:
    X11Platform() {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) return;
        XSetErrorHandler(IgnoreErrors);
        root_ = DefaultRootWindow(display_);
        int event_base = 0, error_base = 0;
        composite_ = XCompositeQueryExtension(display_, &event_base, &error_base) != 0;
        saver_ = XScreenSaverQueryExtension(display_, &event_base, &error_base) != 0;
    }
    ~X11Platform() override {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    bool ScreenCaptureGranted() override { return display_ != nullptr; }
    bool RequestScreenCapture() override { return display_ != nullptr; }

    std::optional<FrontApp> Frontmost() override {
        const auto active = WindowProperty(root_, "_NET_ACTIVE_WINDOW");
        if (active.empty() || active[0] == 0) return std::nullopt;
        const Window w = active[0];
        FrontApp app;
        const auto pid = CardinalProperty(w, "_NET_WM_PID");
        app.pid = pid.empty() ? 0 : static_cast<std::int32_t>(pid[0]);
        XClassHint hint{};
        if (XGetClassHint(display_, w, &hint) != 0) {
            if (hint.res_name != nullptr) app.bundle_id = hint.res_name;
            if (hint.res_class != nullptr) app.name = hint.res_class;
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        return app;
    }

    std::vector<WindowEntry> WindowList() override {
        std::vector<WindowEntry> out;
        auto stack = WindowProperty(root_, "_NET_CLIENT_LIST_STACKING");
        std::reverse(stack.begin(), stack.end());  // property is bottom to top
        for (Window w : stack) {
            XWindowAttributes attr{};
            if (XGetWindowAttributes(display_, w, &attr) == 0 || attr.map_state != IsViewable)
                continue;
            WindowEntry e;
            const auto pid = CardinalProperty(w, "_NET_WM_PID");
            e.owner_pid = pid.empty() ? 0 : static_cast<std::int32_t>(pid[0]);
            e.layer = 0;
            e.number = static_cast<std::uint32_t>(w);
            out.push_back(e);
        }
        return out;
    }

    std::expected<std::vector<ShareableWindow>, std::string> Shareable() override {
        if (display_ == nullptr) return std::unexpected("The X display is not available.");
        std::vector<ShareableWindow> out;
        for (Window w : WindowProperty(root_, "_NET_CLIENT_LIST_STACKING")) {
            XWindowAttributes attr{};
            if (XGetWindowAttributes(display_, w, &attr) == 0 || attr.map_state != IsViewable)
                continue;
            ShareableWindow s;
            s.id = static_cast<std::uint32_t>(w);
            s.title = Title(w);
            s.width = attr.width;
            s.height = attr.height;
            out.push_back(s);
        }
        return out;
    }

    std::expected<Bitmap, std::string> Capture(std::uint32_t window, std::int32_t width,
                                               std::int32_t height) override {
        XWindowAttributes attr{};
        if (XGetWindowAttributes(display_, window, &attr) == 0) {
            return std::unexpected("The window could not be captured because it no longer exists.");
        }
        // The front window is read directly; a window the server cannot read that way
        // (covered or off screen) is redirected once and read from its own pixmap, which
        // holds its content from its next repaint on.
        XImage* img = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attr.width),
                                static_cast<unsigned>(attr.height), AllPlanes, ZPixmap);
        if (img == nullptr && composite_) {
            XCompositeRedirectWindow(display_, window, CompositeRedirectAutomatic);
            const Pixmap pm = XCompositeNameWindowPixmap(display_, window);
            if (pm != 0) {
                img = XGetImage(display_, pm, 0, 0, static_cast<unsigned>(attr.width),
                                static_cast<unsigned>(attr.height), AllPlanes, ZPixmap);
                XFreePixmap(display_, pm);
            }
        }
        if (img == nullptr) return std::unexpected("The window could not be captured.");
        Bitmap src;
        src.width = img->width;
        src.height = img->height;
        src.stride = src.width * 4;
        src.bytes.resize(static_cast<std::size_t>(src.stride) * src.height);
        for (int y = 0; y < src.height; ++y) {
            for (int x = 0; x < src.width; ++x) {
                const unsigned long p = XGetPixel(img, x, y);
                std::uint8_t* d =
                    src.bytes.data() + static_cast<std::size_t>(y) * src.stride + 4 * x;
                d[0] = static_cast<std::uint8_t>((p & img->blue_mask) >> Shift(img->blue_mask));
                d[1] = static_cast<std::uint8_t>((p & img->green_mask) >> Shift(img->green_mask));
                d[2] = static_cast<std::uint8_t>((p & img->red_mask) >> Shift(img->red_mask));
                d[3] = 255;
            }
        }
        XDestroyImage(img);
        return Scale(src, width, height);
    }

    double SecondsSinceLastEvent(int) override {
        if (!saver_) return 0.0;
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        if (info == nullptr) return 0.0;
        double seconds = 0.0;
        if (XScreenSaverQueryInfo(display_, root_, info) != 0)
            seconds = static_cast<double>(info->idle) / 1000.0;
        XFree(info);
        return seconds;
    }

  private:
    static int Shift(unsigned long mask) {
        int s = 0;
        while (mask != 0 && (mask & 1ul) == 0) {
            mask >>= 1;
            ++s;
        }
        return s;
    }

    static Bitmap Scale(const Bitmap& src, std::int32_t w, std::int32_t h) {
        if (src.width == w && src.height == h) return src;
        Bitmap out;
        out.width = w;
        out.height = h;
        out.stride = w * 4;
        out.bytes.assign(static_cast<std::size_t>(out.stride) * h, 0);
        if (src.width < 1 || src.height < 1) return out;
        for (std::int32_t y = 0; y < h; ++y) {
            const double fy = std::max(0.0, (y + 0.5) * src.height / h - 0.5);
            const int y0 = std::min(static_cast<int>(fy), src.height - 1);
            const int y1 = std::min(y0 + 1, src.height - 1);
            const double wy = fy - y0;
            for (std::int32_t x = 0; x < w; ++x) {
                const double fx = std::max(0.0, (x + 0.5) * src.width / w - 0.5);
                const int x0 = std::min(static_cast<int>(fx), src.width - 1);
                const int x1 = std::min(x0 + 1, src.width - 1);
                const double wx = fx - x0;
                for (int c = 0; c < 4; ++c) {
                    auto at = [&](int xx, int yy) {
                        return static_cast<double>(
                            src.bytes[static_cast<std::size_t>(yy) * src.stride + 4 * xx + c]);
                    };
                    const double v = (at(x0, y0) * (1 - wx) + at(x1, y0) * wx) * (1 - wy)
                                     + (at(x0, y1) * (1 - wx) + at(x1, y1) * wx) * wy;
                    out.bytes[static_cast<std::size_t>(y) * out.stride + 4 * x + c] =
                        static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
                }
            }
        }
        return out;
    }

    std::vector<Window> WindowProperty(Window w, const char* name) {
        std::vector<Window> out;
        if (display_ == nullptr) return out;
        for (unsigned long v : Property(w, name))
            out.push_back(static_cast<Window>(v));
        return out;
    }
    std::vector<unsigned long> CardinalProperty(Window w, const char* name) {
        return Property(w, name);
    }

    // Any property type is accepted: window managers and tools differ in the type they
    // give these 32-bit lists.
    std::vector<unsigned long> Property(Window w, const char* name) {
        std::vector<unsigned long> out;
        const Atom atom = XInternAtom(display_, name, False);
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, w, atom, 0, 4096, False, AnyPropertyType, &actual, &format,
                               &count, &after, &data)
                == Success
            && data != nullptr) {
            if (format == 32) {
                const auto* v = reinterpret_cast<const unsigned long*>(data);
                out.assign(v, v + count);
            }
            XFree(data);
        }
        return out;
    }

    std::optional<std::string> Title(Window w) {
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, w, name, 0, 4096, False, utf8, &actual, &format, &count,
                               &after, &data)
                == Success
            && data != nullptr) {
            std::string t(reinterpret_cast<const char*>(data), count);
            XFree(data);
            return t;
        }
        char* legacy = nullptr;
        if (XFetchName(display_, w, &legacy) != 0 && legacy != nullptr) {
            std::string t = legacy;
            XFree(legacy);
            return t;
        }
        return std::nullopt;
    }

    Display* display_ = nullptr;
    Window root_ = 0;
    bool composite_ = false;
    bool saver_ = false;
};

}  // namespace

std::unique_ptr<Platform> MakeX11Platform() {
    return std::make_unique<X11Platform>();
}

}  // namespace duvezi
