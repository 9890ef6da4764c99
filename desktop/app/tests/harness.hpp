// The desktop application built as `run` builds it, on the shell's headless back end, with its
// folders in a private temporary directory, and its event loop on a thread of the test.
#pragma once

#include <zivazozud_desktop/run.hpp>

#include <webshell/headless.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace apptest {

namespace fs = std::filesystem;

// A folder of its own for each test process, with the user's folders inside it.
inline const fs::path& home() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("zd-app-" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        fs::permissions(d, fs::perms::owner_all);
        ::setenv("HOME", d.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
        ::unsetenv("APPIMAGE");
        ::unsetenv("WENDLE_NATIVE_MCP_PORT");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("zd-app-" + std::to_string(::getpid())),
                           ec);
        });
        return d;
    }();
    return dir;
}

// The environment that gives a child process the test's folders as its user's folders.
inline std::vector<std::pair<std::string, std::string>> folders_env() {
    const fs::path& h = home();
    return {{"HOME", h.string()},
            {"XDG_CONFIG_HOME", (h / "config").string()},
            {"XDG_DATA_HOME", (h / "data").string()},
            {"XDG_CACHE_HOME", (h / "cache").string()},
            {"XDG_RUNTIME_DIR", h.string()}};
}

// An ordered record of calls that recording services append to.
class Log {
  public:
    void add(std::string s) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(s));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        entries_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> entries_;
};

// The application with its loop running on a thread of the test.
class Running {
  public:
    explicit Running(
        zivazozud_desktop::run::Prepared prepared,
        std::function<void(const webshell::App&, const webshell::RunEvent&)> events = {}) {
        zivazozud_desktop::run::Options o;
        o.backend = webshell::BackendKind::headless;
        o.args = std::vector<std::string>{"zivazozud-desktop"};
        auto built = zivazozud_desktop::run::build(std::move(prepared), o);
        if (!built) {
            ADD_FAILURE() << built.error();
            return;
        }
        app_ = std::move(*built);
        thread_ = std::thread([this, events] {
            code_ = app_.run([events](const webshell::App& a, const webshell::RunEvent& e) {
                zivazozud_desktop::run::run_event(a, e);
                if (events) events(a, e);
            });
        });
        std::promise<void> ready;
        auto f = ready.get_future();
        // The setup hook has run once a task posted after it runs.
        while (!app_.run_on_main_thread([&] { ready.set_value(); }))
            std::this_thread::yield();
        f.wait();
        std::promise<void> after_setup;
        auto g = after_setup.get_future();
        (void)app_.run_on_main_thread([&] { after_setup.set_value(); });
        g.wait();
    }
    ~Running() { stop(); }
    int stop() {
        if (thread_.joinable()) {
            app_.exit(0);
            thread_.join();
        }
        return code_;
    }
    webshell::App& app() { return app_; }
    webshell::HeadlessPage& page(std::string_view label) { return *app_.headless()->page(label); }
    // Runs `f` on the main thread and waits for it.
    template <class F>
    auto on_main(F f) -> decltype(f()) {
        std::promise<decltype(f())> p;
        auto fut = p.get_future();
        (void)app_.run_on_main_thread([&] {
            if constexpr (std::is_void_v<decltype(f())>) {
                f();
                p.set_value();
            } else {
                p.set_value(f());
            }
        });
        return fut.get();
    }

  private:
    webshell::App app_;
    std::thread thread_;
    int code_ = -1;
};

inline zivazozud_desktop::run::Prepared prepared() {
    home();
    return zivazozud_desktop::run::prepare();
}

}  // namespace apptest
