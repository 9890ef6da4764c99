// A headless application for the tests: two windows ("main" and "huddle"), the embedded test
// pages, an access table, and a few commands that exercise the bridge.
#pragma once

#include <webshell/app.hpp>
#include <webshell/headless.hpp>

#include <atomic>
#include <future>
#include <thread>

std::shared_ptr<const webshell::AssetProvider> test_pages();

namespace shelltest {

inline webshell::CommandGrant webview_grant(std::string label) {
    webshell::CommandGrant g;
    g.webview_patterns = {std::move(label)};
    return g;
}
inline webshell::CommandGrant window_grant(std::string label) {
    webshell::CommandGrant g;
    g.window_patterns = {std::move(label)};
    return g;
}

inline webshell::Context test_context(std::optional<webshell::AccessTable> table = std::nullopt) {
    webshell::Context c;
    c.config.product_name = "Shell Test";
    c.config.identifier = "com.example.shelltest";
    c.config.version = "1.2.3";
    webshell::WindowConfig main;
    main.label = "main";
    main.title = "Main";
    webshell::WindowConfig huddle;
    huddle.label = "huddle";
    huddle.url = "about.html";
    c.config.windows = {main, huddle};
    c.config.csp.policy =
        "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; style-src 'self'";
    c.assets = test_pages();
    if (table) c.authority = webshell::Authority(std::move(*table));
    return c;
}

// Runs the application's loop on its own thread (the shell's main thread) for one test.
class Running {
  public:
    explicit Running(webshell::App app) : app_(std::move(app)) {
        thread_ = std::thread([this] { code_ = app_.run(); });
        // The loop is ready once a posted task runs.
        std::promise<void> ready;
        auto f = ready.get_future();
        while (!app_.run_on_main_thread([&] { ready.set_value(); }))
            std::this_thread::yield();
        f.wait();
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

  private:
    webshell::App app_;
    std::thread thread_;
    int code_ = -1;
};

}  // namespace shelltest
