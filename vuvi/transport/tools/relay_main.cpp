// tarnet-relay: runs the relay server until interrupted.
//
//   tarnet-relay [--bind ADDRESS:PORT]     (default 0.0.0.0:7842)
//
// TARNET_RELAY_TOKEN, when set, is the access token registrations must carry (an environment
// variable rather than an argument, so it does not show in process listings).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tarnet_transport/relay_server.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}
}  // namespace

int main(int argc, char** argv) {
    tarnet_transport::RelayServerConfig cfg;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bind" && i + 1 < argc) {
            auto addr = tarnet_transport::SocketAddr::parse(argv[++i]);
            if (!addr) {
                std::fprintf(stderr, "tarnet-relay: not an address: %s\n", argv[i]);
                return 2;
            }
            cfg.bind = *addr;
        } else {
            std::fprintf(stderr, "usage: tarnet-relay [--bind ADDRESS:PORT]\n");
            return 2;
        }
    }
    if (const char* t = std::getenv("TARNET_RELAY_TOKEN"); t && *t) cfg.token = t;
    auto server = tarnet_transport::RelayServer::start(cfg);
    if (!server) {
        std::fprintf(stderr, "tarnet-relay: %s\n", server.error().to_string().c_str());
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("tarnet-relay: serving on %s\n", (*server)->local_addr().to_string().c_str());
    std::fflush(stdout);
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*server)->stop();
    return 0;
}
