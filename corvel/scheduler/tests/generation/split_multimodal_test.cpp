// Media requests on stage 0 of a split model: stage 0 runs the projector and its own layers,
// and a downstream stage of our own on loopback runs the remaining layers of the same fixture
// model over the binary stage protocol, through the persistent lane pool. The scripted fixture
// only continues its script when the activations it receives are the right ones, so the text
// that comes back shows the frames crossed the wire intact.
#include "generation/test_support.hpp"
#include "scheduler_test_support.hpp"

#include <corvel_serving/frontend/generation/execution.hpp>
#include <corvel_serving/frontend/generation/persistent_lanes.hpp>
#include <corvel_serving/frontend/generation_flow/text_generation.hpp>
#include <corvel_serving/frontend/prompting.hpp>
#include <corvel_serving/frontend/request.hpp>

#include <corvel_protocol/binary/codec.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace generation_test;
namespace frontend = corvel_serving::frontend;
namespace svc = frontend::services;
namespace flow = frontend::generation_flow::text_generation;
namespace execution = frontend::generation::execution;
namespace binary = corvel_protocol::binary;
namespace codec = corvel_protocol::binary::codec;
using binary::types::WireMessageKind;
using binary::types::WireReplyKind;
using corvel_inference_api::backend::InferenceRequestContext;
using corvel_inference_api::common::FinishReason;

std::string scripted_path() {
    return std::string(fixtures()["scripted"].as_string());
}

corvel_runtime::native::StageModel open_layers(uint32_t start, uint32_t end, uint32_t lanes) {
    scheduler_test::load_standin();
    corvel_runtime::config::RuntimeConfig c;
    c.layer_start = start;
    c.layer_end = end;
    c.ctx_size = 512;
    c.lane_count = lanes;
    auto model =
        corvel_runtime::native::StageModel::open_path_with_optional_event_queue(scripted_path(), c);
    EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().alternate());
    return std::move(*model);
}

svc::StageActivationFrame wire_frame(const corvel_runtime::activation::ActivationFrame& f) {
    svc::StageActivationFrame out;
    out.version = f.desc.version;
    out.producer_stage = static_cast<uint32_t>(std::max(f.desc.stage_index, 0));
    out.layer_start = static_cast<uint32_t>(f.desc.layer_start);
    out.layer_end = static_cast<uint32_t>(f.desc.layer_end);
    out.token_count = f.desc.token_count;
    out.sequence_count = f.desc.token_count > 0 ? 1 : 0;
    out.payload_bytes = f.desc.payload_bytes;
    out.frontier_identity = f.desc.frontier_identity;
    for (uint32_t i = 0; i < f.desc.part_count; ++i) {
        const auto& p = f.desc.parts[i];
        out.parts.push_back({p.identity, p.dimensions, p.byte_strides, p.payload_offset,
                             p.payload_bytes, p.ggml_type, p.rank, p.token_axis, p.flags});
    }
    out.payload = f.payload;
    return out;
}

corvel_runtime::activation::ActivationFrame runtime_frame(const svc::StageActivationFrame& f) {
    corvel_runtime::activation::ActivationFrame out;
    out.desc.version = f.version;
    out.desc.stage_index = static_cast<int32_t>(f.producer_stage);
    out.desc.layer_start = static_cast<int32_t>(f.layer_start);
    out.desc.layer_end = static_cast<int32_t>(f.layer_end);
    out.desc.token_count = f.token_count;
    out.desc.frame_flags = 1;
    out.desc.part_count = static_cast<uint32_t>(f.parts.size());
    out.desc.payload_bytes = f.payload_bytes;
    out.desc.frontier_identity = f.frontier_identity;
    for (size_t i = 0; i < f.parts.size() && i < out.desc.parts.size(); ++i) {
        const auto& p = f.parts[i];
        auto& d = out.desc.parts[i];
        d.identity = p.identity;
        d.ggml_type = p.ggml_type;
        d.rank = p.rank;
        d.token_axis = p.token_axis;
        d.flags = p.flags;
        d.dimensions = p.dimensions;
        d.byte_strides = p.byte_strides;
        d.payload_offset = p.payload_offset;
        d.payload_bytes = p.payload_bytes;
    }
    out.payload.assign(f.payload.begin(), f.payload.end());
    return out;
}

// Stands in for a vision projector on stage 0: media become nothing, the text around the
// markers is split into `chunks` pieces, and each piece runs through stage 0's layers as one
// media chunk with its own activation frame.
class FrameProjector final : public svc::MediaProjector {
  public:
    explicit FrameProjector(size_t chunks) : chunks_(chunks), tokenizer_(open_layers(0, 4, 1)) {}
    std::string default_marker() const override { return "<__media__>"; }
    std::expected<svc::MediaPrefill, svc::BackendError> prefill_media(
        svc::StageSession&, std::string_view, const std::vector<svc::MediaInput>&,
        const svc::SamplingConfig*) override {
        return std::unexpected(svc::RuntimeError("stage 0 only forwards frames"));
    }
    std::expected<svc::MediaPrefillFrame, svc::BackendError> prefill_media_frame(
        svc::StageSession& session, std::string_view prompt,
        const std::vector<svc::MediaInput>& media) override {
        for (const auto& m : media)
            if (m.bytes.empty()) return std::unexpected(svc::MediaRejected{"image is empty"});
        std::string text(prompt);
        for (size_t at; (at = text.find("<__media__>")) != std::string::npos;)
            text.erase(at, std::string_view("<__media__>").size());
        auto tokens = tokenizer_.tokenize(text, true);
        if (!tokens) return std::unexpected(tokens.error());
        svc::MediaPrefillFrame out;
        const size_t n = tokens->size();
        size_t at = 0;
        for (size_t c = 0; c < chunks_; ++c) {
            const size_t end = c + 1 == chunks_ ? n : at + n / chunks_;
            svc::MediaChunkFrame chunk;
            chunk.tokens.assign(tokens->begin() + static_cast<std::ptrdiff_t>(at),
                                tokens->begin() + static_cast<std::ptrdiff_t>(end));
            for (size_t p = at; p < end; ++p)
                chunk.positions.push_back(static_cast<int32_t>(p));
            auto frame = session.prefill_chunk_frame_with_positions(chunk.tokens, chunk.positions,
                                                                    nullptr, 0);
            if (!frame) return std::unexpected(frame.error());
            chunk.frame = wire_frame(*frame);
            chunk.token_count = chunk.tokens.size();
            out.output_activation_bytes += chunk.frame.payload.size();
            out.chunks.push_back(std::move(chunk));
            at = end;
        }
        out.prompt_tokens = n;
        out.position = n;
        return out;
    }

  private:
    size_t chunks_;
    corvel_runtime::native::StageModel tokenizer_;
};

// What the downstream stage saw of one message.
struct Seen {
    WireMessageKind kind;
    int32_t pos_start = 0;
    int32_t token_count = 0;
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;
    bool sampling = false;
    uint32_t flags = 0;
    int32_t decode_step = -1;
    uint64_t request_id = 0;
    uint64_t session_id = 0;
    bool frame = false;
    binary::types::StageActivationCodec codec = binary::types::StageActivationCodec::RawF32V1;
};

// The last stage of the split fixture on loopback: layers 2 to 4, one runtime session per
// generation, greedy sampling. It answers as a stage server does, unless told to answer one
// kind of message with another reply kind.
class DownstreamStage {
  public:
    DownstreamStage() : model_(open_layers(2, 4, 4)) {
        std::tie(listener_, port_) = scheduler_test::listen_loopback();
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~DownstreamStage() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        {
            std::lock_guard g(lock_);
            for (int fd : clients_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : connections_)
            t.join();
        for (int fd : clients_)
            ::close(fd);
    }

    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // From now on, messages of `kind` are answered with `reply`.
    void answer(WireMessageKind kind, WireReplyKind reply) {
        std::lock_guard g(lock_);
        overrides_[kind] = reply;
    }
    std::vector<Seen> seen() {
        std::lock_guard g(lock_);
        return seen_;
    }
    void clear() {
        std::lock_guard g(lock_);
        seen_.clear();
    }
    size_t open_sessions() {
        std::lock_guard g(lock_);
        return sessions_.size();
    }

  private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            ++accepted_;
            std::lock_guard g(lock_);
            clients_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        binary::FdStream io(fd);
        if (!codec::send_ready(io)) return;
        std::array<uint8_t, 4> marker{};
        if (!binary::read_exact(io, marker) || marker != std::array<uint8_t, 4>{'S', 'P', 'L', 'N'})
            return;
        for (;;) {
            auto message =
                codec::read_stage_message_inner(io, binary::types::StageActivationCodec::RawF32V1,
                                                std::nullopt, codec::kFrameBudgetBytes);
            if (!message) return;
            auto reply = handle(*message);
            if (!reply) return;
            if (!codec::send_reply_message(io, *reply)) return;
        }
    }

    std::optional<codec::StageReply> handle(binary::types::StageWireMessage& m) {
        auto frame = m.take_activation_frame();
        if (!frame) return std::nullopt;
        std::lock_guard g(lock_);
        seen_.push_back({m.kind, m.pos_start, m.token_count, m.tokens, m.positions,
                         m.sampling.has_value(), m.state.flags, m.state.decode_step, m.request_id,
                         m.session_id, frame->has_value(), m.state.activation_codec});
        codec::StageReply reply;
        reply.kind = WireReplyKind::Ack;
        reply.predicted_token = -1;
        auto& session = sessions_[m.session_id];
        switch (m.kind) {
            case WireMessageKind::ConfigureGeneration:
                break;
            case WireMessageKind::Stop:
                sessions_.erase(m.session_id);
                break;
            case WireMessageKind::PrefillEmbd:
            case WireMessageKind::PrefillFinalEmbd:
            case WireMessageKind::DecodeEmbd: {
                if (!*frame) return std::nullopt;
                if (!session) session.emplace(std::move(*model_.create_session()));
                const auto input = runtime_frame(**frame);
                std::vector<int32_t> tokens = m.tokens, positions = m.positions;
                if (positions.empty())
                    for (int32_t i = 0; i < static_cast<int32_t>(tokens.size()); ++i)
                        positions.push_back(m.pos_start + i);
                if (m.kind == WireMessageKind::PrefillEmbd) {
                    if (!session->prefill_chunk_frame_with_positions(tokens, positions, &input, 0))
                        return std::nullopt;
                    break;
                }
                auto sampled = session->prefill_chunk_frame_sampled_with_positions(
                    tokens, positions, nullptr, &input, 0);
                if (!sampled) return std::nullopt;
                reply.kind = WireReplyKind::PredictedToken;
                reply.predicted_token = sampled->first;
                break;
            }
            default:
                return std::nullopt;
        }
        if (auto o = overrides_.find(m.kind); o != overrides_.end()) {
            reply.kind = o->second;
            if (reply.kind == WireReplyKind::PredictedToken && reply.predicted_token < 0)
                reply.predicted_token = 0;
        }
        return reply;
    }

    corvel_runtime::native::StageModel model_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<int> clients_;
    std::vector<std::thread> connections_;
    std::vector<Seen> seen_;
    std::map<uint64_t, std::optional<corvel_runtime::session::StageSession>> sessions_;
    std::map<WireMessageKind, WireReplyKind> overrides_;
};

// Stage 0 of the split fixture (layers 0 to 2) with one persistent lane to the downstream.
struct SplitBackend {
    support::async::Runtime async{support::async::RuntimeOptions{.worker_threads = 2}};
    svc::StageOpenAiBackend backend;
    std::shared_ptr<frontend::generation::persistent_lanes::PersistentStageLanePool> pool;

    SplitBackend(DownstreamStage& downstream, size_t chunks) {
        scheduler_test::load_standin();
        backend.runtime = std::make_shared<svc::SharedRuntime>(svc::RuntimeState(
            open_layers(0, 2, 2),
            svc::RuntimeState::Options{.projector = std::make_shared<FrameProjector>(chunks),
                                       .layer_start = 0,
                                       .layer_end = 2}));
        backend.scheduler = svc::IterationScheduler::start(backend.runtime);
        backend.served_model_id = backend.model_name = "tiny";
        backend.context_size = 512;
        backend.async = async.handle();
        backend.telemetry = svc::Telemetry::create(svc::TelemetryLevel::Debug);

        svc::StageZeroMode mode;
        mode.stage.stage_id = "stage-0";
        mode.stage.layer_start = 0;
        mode.stage.layer_end = 2;
        mode.stage.downstream = corvel_protocol::config::PeerConfig{
            "stage-1", fmt::format("127.0.0.1:{}", downstream.port()), 1, true};
        // The scheduler's lane pool reads the same stage configuration as the backend.
        auto created = frontend::generation::persistent_lanes::PersistentStageLanePool::create(
            mode.stage, 1, 5, corvel_scheduler::services::Telemetry());
        EXPECT_TRUE(created.has_value());
        pool = *created;
        mode.lanes = svc::persistent_tcp_lane_pool(pool);
        backend.mode.stage_zero = std::move(mode);
    }
};

struct Prepared {
    GenerationRequest request;
    svc::SamplingConfig sampling;
    frontend::prompting::PreparedGenerationPrompt prompt;
};

Prepared prepare(const svc::StageOpenAiBackend& backend, std::string_view sampling_json) {
    Prepared p;
    p.request = chat(fmt::format(
        R"({{"model":"tiny","messages":[{{"role":"user","content":[{{"type":"text","text":"Look"}},)"
        R"({{"type":"image_url","image_url":{{"url":"data:image/png;base64,AAEC"}}}}]}}],{}}})",
        sampling_json));
    const frontend::generation::EmbeddedOpenAiRequestDefaults defaults;
    auto options = frontend::request::chat_template_options(p.request, defaults);
    auto sampling = frontend::request::chat_sampling_config(p.request, defaults);
    EXPECT_TRUE(options && sampling);
    p.sampling = *sampling;
    auto handle = frontend::prompting::prepare_chat_prompt_offloaded(backend, p.request, *options,
                                                                     InferenceRequestContext{});
    auto prompt = execution::join_worker(handle, "chat prompt preparation task failed");
    EXPECT_TRUE(prompt.has_value()) << message_of(prompt);
    if (prompt) p.prompt = std::move(*prompt);
    return p;
}

std::expected<flow::GeneratedText, InferenceError> generate(const svc::StageOpenAiBackend& backend,
                                                            const Prepared& p,
                                                            std::string* streamed = nullptr,
                                                            std::optional<uint32_t> limit = {}) {
    flow::TextGenerationInput in;
    in.prompt = p.prompt;
    in.token_limit = limit ? svc::GenerationTokenLimit::requested(*limit)
                           : svc::GenerationTokenLimit::rest_of_context();
    in.sampling = p.sampling;
    in.request = p.request;
    in.ids = svc::InferenceGenerationIds::new_with_trust({}, std::nullopt, false, std::nullopt);
    if (streamed) in.on_text = [streamed](std::string_view d) { *streamed += d; };
    auto handle = execution::run_blocking_generation_worker(
        backend.async, InferenceRequestContext{}, std::make_shared<int>(1),
        [&backend, in = std::move(in)](execution::CancellationToken token) mutable {
            in.cancellation = token;
            return execution::cancelled_generation_result(
                token, flow::generate_text(backend, std::move(in)));
        });
    return execution::join_worker(handle, "generation task failed");
}

std::vector<WireMessageKind> kinds(const std::vector<Seen>& seen) {
    std::vector<WireMessageKind> out;
    for (const auto& s : seen)
        out.push_back(s.kind);
    return out;
}

size_t stage_zero_sessions(const svc::StageOpenAiBackend& backend) {
    return svc::lock_runtime(*backend.runtime)->session_stats().open_sessions;
}

TEST(SplitMultimodalFlow, OneChunkGeneratesThroughTheDownstreamStage) {
    DownstreamStage downstream;
    SplitBackend b(downstream, 1);
    auto ingress = std::make_shared<RecordingIngress>();
    b.backend.receipts =
        frontend::generation_receipt::GenerationReceiptConfig::from_lifecycle_ingress(ingress);
    b.backend.lifecycle =
        frontend::generation_receipt::GenerationLifecycleConfig::from_ingress(ingress);
    const auto p = prepare(b.backend, R"("temperature":0)");

    std::string streamed;
    auto g = generate(b.backend, p, &streamed);
    ASSERT_TRUE(g.has_value()) << message_of(g);
    EXPECT_EQ(g->text, std::string(fixtures()["script_text"].as_string()));
    EXPECT_EQ(streamed, g->text);
    EXPECT_EQ(g->finish_reason, FinishReason::Stop);
    ASSERT_GT(g->prompt_tokens, 0u);

    // Configure, one final prefill chunk carrying the whole prompt, one decode message per
    // token after the first, then the stop.
    const auto seen = downstream.seen();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().kind, WireMessageKind::ConfigureGeneration);
    EXPECT_EQ(seen[1].kind, WireMessageKind::PrefillFinalEmbd);
    EXPECT_EQ(seen[1].pos_start, 0);
    EXPECT_EQ(seen[1].token_count, static_cast<int32_t>(g->prompt_tokens));
    EXPECT_EQ(seen[1].flags & binary::types::flag::kFinal, binary::types::flag::kFinal);
    EXPECT_TRUE(seen[1].frame);
    EXPECT_EQ(seen.back().kind, WireMessageKind::Stop);
    size_t decodes = 0;
    for (size_t i = 2; i + 1 < seen.size(); ++i) {
        ASSERT_EQ(seen[i].kind, WireMessageKind::DecodeEmbd);
        EXPECT_TRUE(seen[i].frame);
        // Decode positions continue from the prompt token count.
        EXPECT_EQ(seen[i].pos_start, static_cast<int32_t>(g->prompt_tokens + decodes));
        EXPECT_EQ(seen[i].decode_step, static_cast<int32_t>(decodes));
        ++decodes;
    }
    // The end-of-generation token was decoded too: every text token needed one pass.
    EXPECT_EQ(decodes, g->completion_tokens);
    for (const auto& s : seen) {
        EXPECT_EQ(s.session_id, seen.front().session_id);
        EXPECT_EQ(s.request_id, seen.front().request_id);
    }

    // Both stages ended their sessions; the lane went back and serves the next request.
    EXPECT_EQ(stage_zero_sessions(b.backend), 0u);
    EXPECT_EQ(downstream.open_sessions(), 0u);
    const auto labels = b.backend.scheduler->labels();
    EXPECT_EQ(labels.front(), "embedded-media-prefill");
    EXPECT_NE(std::find(labels.begin(), labels.end(), "openai-embedded-session-stop"),
              labels.end());
    namespace gr = frontend::generation_receipt;
    const gr::GenerationReceipt* receipt = nullptr;
    for (const auto& o : ingress->seen)
        if (const auto* r = std::get_if<gr::GenerationReceipt>(&o)) receipt = r;
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(receipt->generated_token_ids.size(), g->completion_tokens + 1);
    EXPECT_EQ(receipt->finish_reason, gr::kFinishStop);

    downstream.clear();
    auto again = generate(b.backend, p, nullptr, 1);
    ASSERT_TRUE(again.has_value()) << message_of(again);
    EXPECT_EQ(again->completion_tokens, 1u);
    EXPECT_EQ(again->finish_reason, FinishReason::Length);
    // A limit of one token sends no decode message.
    EXPECT_EQ(
        kinds(downstream.seen()),
        (std::vector<WireMessageKind>{WireMessageKind::ConfigureGeneration,
                                      WireMessageKind::PrefillFinalEmbd, WireMessageKind::Stop}));
    EXPECT_EQ(downstream.accepted(), 1);
}

TEST(SplitMultimodalFlow, ChunksCarryRunningPositionsAndSamplingOnlyAtTheEnd) {
    DownstreamStage downstream;
    SplitBackend b(downstream, 3);
    // Frames travel as binary16; the downstream stage reads them back as F32.
    b.backend.mode.stage_zero->forwarding.codec = binary::types::StageActivationCodec::F16RneV1;
    const auto p = prepare(b.backend, R"("temperature":0.5,"seed":7)");
    auto g = generate(b.backend, p, nullptr, 4);
    ASSERT_TRUE(g.has_value()) << message_of(g);
    EXPECT_EQ(g->completion_tokens, 4u);
    const auto seen = downstream.seen();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_TRUE(seen[0].sampling);
    int32_t running = 0;
    for (size_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].kind,
                  i == 3 ? WireMessageKind::PrefillFinalEmbd : WireMessageKind::PrefillEmbd);
        EXPECT_EQ(seen[i].sampling, i == 3);
        EXPECT_EQ(seen[i].pos_start, running);
        ASSERT_FALSE(seen[i].positions.empty());
        EXPECT_EQ(seen[i].positions.front(), running);
        EXPECT_EQ(seen[i].codec, binary::types::StageActivationCodec::F16RneV1);
        running += seen[i].token_count;
    }
    EXPECT_EQ(running, static_cast<int32_t>(g->prompt_tokens));
    // The scripted continuation needs every chunk's activations: the text is the script's start.
    const std::string script(fixtures()["script_text"].as_string());
    EXPECT_EQ(script.rfind(g->text, 0), 0u) << g->text;
}

TEST(SplitMultimodalFlow, DownstreamRefusalsFailTheGenerationAndReplaceTheLane) {
    struct Case {
        const char* name;
        size_t chunks;
        WireMessageKind kind;
        WireReplyKind reply;
        std::string message;
        std::vector<WireMessageKind> seen;
        bool refuse_stop = false;  // the stop is answered wrongly as well
    };
    const std::vector<Case> cases = {
        {"configure",
         1,
         WireMessageKind::ConfigureGeneration,
         WireReplyKind::PredictedToken,
         "expected multimodal generation config ACK from downstream, got PredictedToken",
         {WireMessageKind::ConfigureGeneration, WireMessageKind::Stop}},
        {"last chunk",
         3,
         WireMessageKind::PrefillFinalEmbd,
         WireReplyKind::Ack,
         "expected multimodal prefill PredictedToken reply from downstream chunk 2, got Ack",
         {WireMessageKind::ConfigureGeneration, WireMessageKind::PrefillEmbd,
          WireMessageKind::PrefillEmbd, WireMessageKind::PrefillFinalEmbd, WireMessageKind::Stop}},
        {"middle chunk",
         3,
         WireMessageKind::PrefillEmbd,
         WireReplyKind::PredictedToken,
         "expected multimodal prefill Ack reply from downstream chunk 0, got PredictedToken",
         {WireMessageKind::ConfigureGeneration, WireMessageKind::PrefillEmbd,
          WireMessageKind::Stop}},
        // The text was generated, but a stop the downstream did not acknowledge fails it.
        {"stop",
         1,
         WireMessageKind::Stop,
         WireReplyKind::PredictedToken,
         "expected stop ACK, got PredictedToken",
         {}},
        // When both fail, the body's error is the one reported.
        {"configure and stop",
         1,
         WireMessageKind::ConfigureGeneration,
         WireReplyKind::PredictedToken,
         "expected multimodal generation config ACK from downstream, got PredictedToken",
         {WireMessageKind::ConfigureGeneration, WireMessageKind::Stop},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownstreamStage downstream;
        SplitBackend b(downstream, c.chunks);
        const auto p = prepare(b.backend, R"("temperature":0)");
        downstream.answer(c.kind, c.reply);
        if (c.refuse_stop) downstream.answer(WireMessageKind::Stop, WireReplyKind::PredictedToken);
        auto g = generate(b.backend, p);
        ASSERT_FALSE(g.has_value());
        EXPECT_EQ(g.error().status, 502);
        EXPECT_EQ(g.error().message, c.message);
        if (!c.seen.empty()) {
            EXPECT_EQ(kinds(downstream.seen()), c.seen);
        }
        EXPECT_EQ(stage_zero_sessions(b.backend), 0u);
        // The failed lane was closed and a fresh one opened in its place.
        EXPECT_EQ(downstream.accepted(), 2);
        EXPECT_EQ(b.pool->idle_count(), 1u);
    }
}

TEST(SplitMultimodalFlow, MediaRefusalAndMissingLanePool) {
    DownstreamStage downstream;
    SplitBackend b(downstream, 1);
    const auto p = prepare(b.backend, R"("temperature":0)");

    auto media = p;
    media.prompt.media[0].bytes.clear();
    auto rejected = generate(b.backend, media);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().status, 400);
    EXPECT_EQ(rejected.error().message, "image is empty");
    EXPECT_EQ(stage_zero_sessions(b.backend), 0u);

    b.backend.mode.stage_zero->lanes.reset();
    auto g = generate(b.backend, p);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().status, 502);
    EXPECT_EQ(g.error().message, "embedded stage 0 has no downstream lane pool");
    // Only the refused media request reached the downstream, with its stop.
    EXPECT_EQ(kinds(downstream.seen()), std::vector<WireMessageKind>{WireMessageKind::Stop});
}

}  // namespace
