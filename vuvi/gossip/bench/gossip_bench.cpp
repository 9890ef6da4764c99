// Gossip at scale on the in-memory transport with a simulated clock: N nodes join through one
// bootstrap node (each learns only what that node tells it), then heartbeat cycles run once
// per simulated minute on every node. Reported per N:
//   converge_s        simulated seconds until every node knows every node's model
//   bytes_node_beat   gossip bytes each node sends per heartbeat, once converged
//   frame_bytes       average size of one gossip frame then
// Both traffic figures grow linearly with N: a frame carries every peer seen within 180 s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/async.hpp"
#include "tarnet_transport/memory.hpp"
#include "vuvi/gossip/gossip.hpp"

namespace {

namespace aio = support::async;
using namespace std::chrono_literals;
using namespace vuvi::gossip;

struct Sim {
    tarnet_transport::MemoryNetwork net;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<GossipNode> nodes;
    std::filesystem::path dir;
};

aio::Task<void> start_nodes(Sim& sim, int n) {
    for (int i = 0; i < n; ++i) {
        vuvi::node::NodeSpec spec;
        spec.key_path = sim.dir / ("n" + std::to_string(i) + ".key");
        spec.role = tarnet_membership::NodeRole::host(8080);
        spec.log = [](vuvi::node::LogLevel, const std::string&) {};
        spec.bind_endpoint = [&sim](vuvi::node::EndpointConfig c) {
            return sim.net.bind(std::move(c));
        };
        auto r = co_await Node::start_with_spec(std::move(spec));
        if (!r) std::abort();
        auto g = GossipNode::install(r->first, {.clock = sim.clock});
        LocalModels m;
        m.serving.push_back("model-" + std::to_string(i));
        g.set_local_models(std::move(m));
        // Joining exchanges apply what they learn but dial nobody: the vuvi starts as a star
        // and gossip alone has to spread the rest.
        r->first.set_gossip_initiator([g](Node, Connection c) -> aio::Task<Result<>> {
            co_return co_await g.initiate_gossip_inner(c, c.remote_id(), false);
        });
        r->first.start_accepting();
        sim.nodes.push_back(g);
    }
    for (int i = 1; i < n; ++i)
        if (!co_await sim.nodes[i].node().connect_to_peer(sim.nodes[0].node().addr())) std::abort();
}

aio::Task<bool> converged(Sim& sim) {
    const std::size_t n = sim.nodes.size();
    for (auto& g : sim.nodes)
        if ((co_await g.model_view()).size() != n) co_return false;
    co_return true;
}

aio::Task<void> cycle_all(Sim& sim, std::vector<std::map<PeerId, std::uint32_t>>& failures) {
    sim.clock->advance(60s);
    std::vector<aio::JoinHandle<void>> running;
    for (std::size_t i = 0; i < sim.nodes.size(); ++i)
        running.push_back(aio::spawn(sim.nodes[i].run_heartbeat_cycle(failures[i])));
    for (auto& h : running)
        (void)co_await h;
}

std::uint64_t total(Sim& sim, std::atomic<std::uint64_t> GossipCounters::*field) {
    std::uint64_t s = 0;
    for (auto& g : sim.nodes)
        s += (g.counters().*field).load();
    return s;
}

void BM_GossipConvergence(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        aio::Runtime rt{{.worker_threads = 4, .name = "gbench"}};
        Sim sim;
        sim.dir =
            std::filesystem::temp_directory_path() / ("vuvi-gossip-bench-" + std::to_string(n));
        std::filesystem::remove_all(sim.dir);
        std::filesystem::create_directories(sim.dir);
        double converge_s = -1, bytes_node_beat = 0, frame_bytes = 0;
        rt.block_on([](Sim& sim, int n, double& converge_s, double& per_beat,
                       double& frame) -> aio::Task<void> {
            co_await start_nodes(sim, n);
            std::vector<std::map<PeerId, std::uint32_t>> failures(sim.nodes.size());
            int cycles = 0;
            while (!co_await converged(sim) && cycles < 20) {
                co_await cycle_all(sim, failures);
                ++cycles;
            }
            if (co_await converged(sim)) converge_s = 60.0 * cycles;
            // Steady state: one more cycle, measured.
            const auto bytes0 = total(sim, &GossipCounters::bytes_sent);
            const auto frames0 = total(sim, &GossipCounters::frames_sent);
            co_await cycle_all(sim, failures);
            const auto bytes = total(sim, &GossipCounters::bytes_sent) - bytes0;
            const auto frames = total(sim, &GossipCounters::frames_sent) - frames0;
            per_beat = double(bytes) / double(n);
            frame = frames ? double(bytes) / double(frames) : 0;
            for (auto& g : sim.nodes) {
                g.stop_heartbeat();
                co_await g.node().close_endpoint();
            }
        }(sim, n, converge_s, bytes_node_beat, frame_bytes));
        state.counters["converge_s"] = converge_s;
        state.counters["bytes_node_beat"] = bytes_node_beat;
        state.counters["frame_bytes"] = frame_bytes;
        std::filesystem::remove_all(sim.dir);
    }
}

BENCHMARK(BM_GossipConvergence)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
