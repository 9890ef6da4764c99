// corvel-serve: one GGUF model on the native runtime behind the OpenAI-compatible API, for a
// person to try with curl or an SDK. Prints "listening on http://HOST:PORT" when ready and
// serves until interrupted.
#include <corvel_serving/frontend/backend/stage_backend.hpp>

#include <corvel_ffi/dynamic.hpp>
#include <corvel_inference_api/router.hpp>

#include <support/async.hpp>
#include <support/http/server.hpp>

#include <fmt/core.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace backend = corvel_serving::frontend::backend;

constexpr std::string_view kUsage =
    "usage: corvel-serve --model FILE.gguf [--runtime BUNDLE_DIR] [--host 127.0.0.1]\n"
    "                    [--port 8080] [--ctx 4096] [--lanes 2] [--queue N] [--timeout SECS]\n"
    "                    [--threads N] [--model-id ID]\n"
    "  BUNDLE_DIR defaults to $CORVEL_RUNTIME_BUNDLE. CORVEL_TELEMETRY_STDERR=1 writes the\n"
    "  serving telemetry to standard error as JSON lines.\n";

std::optional<unsigned long> number(const char* text) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0') return std::nullopt;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    backend::LocalModelSettings model;
    model.lanes = 2;
    std::string bundle =
        std::getenv("CORVEL_RUNTIME_BUNDLE") ? std::getenv("CORVEL_RUNTIME_BUNDLE") : "";
    std::string host = "127.0.0.1";
    unsigned long port = 8080;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fmt::print("{}", kUsage);
            return 0;
        }
        if (i + 1 >= argc) {
            fmt::print(stderr, "corvel-serve: {} needs a value\n{}", arg, kUsage);
            return 2;
        }
        const char* value = argv[++i];
        std::optional<unsigned long> n;
        if (arg == "--model") {
            model.model_path = value;
            continue;
        }
        if (arg == "--runtime") {
            bundle = value;
            continue;
        }
        if (arg == "--host") {
            host = value;
            continue;
        }
        if (arg == "--model-id") {
            model.served_model_id = value;
            continue;
        }
        if (!(n = number(value))) {
            fmt::print(stderr, "corvel-serve: {} needs a number, not {:?}\n", arg, value);
            return 2;
        }
        if (arg == "--port" && *n <= 65535) {
            port = *n;
        } else if (arg == "--ctx" && *n > 0 && *n <= 1u << 20) {
            model.ctx_size = static_cast<uint32_t>(*n);
        } else if (arg == "--lanes" && *n > 0 && *n <= 256) {
            model.lanes = static_cast<uint32_t>(*n);
        } else if (arg == "--queue" && *n <= 1u << 16) {
            model.queue_capacity = *n;
        } else if (arg == "--timeout" && *n <= 3600) {
            model.admission_timeout = std::chrono::seconds(*n);
        } else if (arg == "--threads" && *n > 0 && *n <= 1024) {
            model.threads = static_cast<uint32_t>(*n);
        } else {
            fmt::print(stderr, "corvel-serve: unknown option or value out of range: {} {}\n{}", arg,
                       value, kUsage);
            return 2;
        }
    }
    if (model.model_path.empty() || bundle.empty()) {
        fmt::print(stderr, "corvel-serve: --model and a runtime bundle are required\n{}", kUsage);
        return 2;
    }
    if (auto loaded = corvel_ffi::dynamic::load_runtime_bundle(bundle); !loaded) {
        fmt::print(stderr, "corvel-serve: runtime bundle {}: {}\n", bundle, loaded.error());
        return 1;
    }

    // Block the stop signals before any thread starts, so that only sigwait below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    support::async::Runtime rt(support::async::RuntimeOptions{.name = "serve"});
    // Events go to standard error as JSON lines when CORVEL_TELEMETRY_STDERR is on.
    auto served = backend::load_local_backend(
        model, rt.handle(),
        corvel_serving::frontend::services::Telemetry::create_with_sinks(
            corvel_serving::frontend::services::TelemetryLevel::Off));
    if (!served) {
        fmt::print(stderr, "corvel-serve: {}\n", served.error());
        return 1;
    }
    auto routes = corvel_inference_api::router::router_for_with_config(
        *served, corvel_inference_api::router::InferenceFrontendConfig{});
    routes.server_options.address = host;
    routes.server_options.port = static_cast<uint16_t>(port);
    auto server =
        support::http::Server::start(rt.handle(), std::move(routes.router), routes.server_options);
    if (!server) {
        fmt::print(stderr, "corvel-serve: {}\n", server.error().message);
        return 1;
    }
    fmt::print("serving model {:?} with {} lanes\nlistening on http://{}:{}\n",
               (*served)->state().served_model_id, (*served)->settings().generation_concurrency,
               (*server)->address(), (*server)->port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    fmt::print("stopping\n");
    return 0;
}
