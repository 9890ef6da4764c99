// The application, built as `run` builds it on the headless back end, in modes the tests run as
// real processes:
//   desktop-app-probe quit <normal|hang> <out>   prints "ready"; its shutdown walk writes the
//                                                services it stops to <out> ("hang": the last
//                                                one never returns)
//   desktop-app-probe relaunch <out>             the first run asks for an update restart; the
//                                                run that follows records itself and ends
//   desktop-app-probe vuvi-exit                  quits with a started vuvi runtime
#include <zivazozud_desktop/run.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace zd = zivazozud_desktop;

namespace {

std::string out_file;

void note(const std::string& line) {
    std::ofstream(out_file, std::ios::app) << line << "\n";
}

struct Terminals : zd::Terminals {
    bool hang = false;
    std::expected<void, std::string> shutdown() override {
        note("terminals");
        if (hang) std::this_thread::sleep_for(std::chrono::seconds(60));
        return {};
    }
};
struct Vuvi : zd::VuviHost {
    using zd::VuviHost::VuviHost;
    bool started = false;
    void shutdown() override { note("vuvi"); }
    bool runtime_started() const override { return started; }
};
struct Processes : zd::HostProcesses {
    void shutdown() override { note("processes"); }
};

int start(zd::run::Prepared p, std::vector<std::string> args,
          std::function<void(const webshell::App&)> on_ready) {
    zd::run::Options o;
    o.backend = webshell::BackendKind::headless;
    o.args = std::move(args);
    auto app = zd::run::build(std::move(p), o);
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
        return 2;
    }
    return app->run([on_ready](const webshell::App& a, const webshell::RunEvent& e) {
        zd::run::run_event(a, e);
        if (e.kind == webshell::RunEvent::Kind::ready) {
            std::printf("ready\n");
            std::fflush(stdout);
            if (on_ready) on_ready(a);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "quit" && argc == 4) {
        out_file = argv[3];
        auto p = zd::run::prepare();
        auto terminals = std::make_shared<Terminals>();
        terminals->hang = std::string_view(argv[2]) == "hang";
        p.services.terminals = terminals;
        p.services.vuvi =
            std::make_shared<Vuvi>(zd::Lifecycle::make_default(), p.services.app_identity);
        p.services.host_processes = std::make_shared<Processes>();
        return start(std::move(p), args, {});
    }
    if (mode == "relaunch" && argc == 3) {
        out_file = argv[2];
        bool again = std::ifstream(out_file).good();
        note((again ? "second " : "first ") + std::to_string(::getpid()));
        auto p = zd::run::prepare();
        return start(std::move(p), args, [again](const webshell::App& app) {
            if (again) return app.exit(0);
            app.spawn([app] { zd::relaunch::update_restart(app); });
        });
    }
    if (mode == "vuvi-exit") {
        out_file = "/dev/null";
        std::atexit([] { std::printf("process clean-up ran\n"); });
        auto p = zd::run::prepare();
        auto vuvi = std::make_shared<Vuvi>(zd::Lifecycle::make_default(), p.services.app_identity);
        vuvi->started = true;
        p.services.vuvi = vuvi;
        return start(std::move(p), args, [](const webshell::App& app) { app.exit(0); });
    }
    std::fprintf(
        stderr, "usage: desktop-app-probe quit <normal|hang> <out> | relaunch <out> | vuvi-exit\n");
    return 2;
}
