#include <corvel_serving/frontend/generation/parsing.hpp>
#include <corvel_serving/frontend/services/text_collector.hpp>
#include <corvel_serving/frontend/tool_emulation.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <algorithm>
#include <chrono>

namespace corvel_serving::frontend::services {

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Length of the longest head of `text` that ends on a whole UTF-8 character.
size_t complete_utf8_prefix(std::string_view text) {
    size_t end = text.size();
    // A character is at most 4 bytes: look back that far for an unfinished lead byte.
    for (size_t back = 1; back <= std::min<size_t>(4, text.size()); ++back) {
        const auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        size_t need = 1;
        if ((c & 0xE0) == 0xC0)
            need = 2;
        else if ((c & 0xF0) == 0xE0)
            need = 3;
        else if ((c & 0xF8) == 0xF0)
            need = 4;
        if (need > back) end = text.size() - back;
        break;
    }
    return end;
}

}  // namespace

TextGenerationCollector::TextGenerationCollector(StageModelReader tokenizer,
                                                 std::vector<std::string> stops, TextSink sink)
    : tokenizer_(std::move(tokenizer)), stops_(std::move(stops)), sink_(std::move(sink)) {}

std::expected<TextGenerationCollector, InferenceError> TextGenerationCollector::create(
    StageModelReader tokenizer, std::vector<std::string> stops, TextSink sink) {
    std::erase_if(stops, [](const std::string& s) { return s.empty(); });
    return TextGenerationCollector(std::move(tokenizer), std::move(stops), std::move(sink));
}

std::expected<CollectorControl, InferenceError> TextGenerationCollector::push_token(int32_t token) {
    if (stopped_) return CollectorControl::Stop;
    if (!ignore_eos_) {
        const auto start = std::chrono::steady_clock::now();
        auto eog = tokenizer_.token_is_eog(token);
        eog_check_ms_ += ms_since(start);
        if (!eog) return std::unexpected(util::openai_backend_error(eog.error()));
        if (*eog) {
            stopped_ = true;
            emit_safe(true);
            return CollectorControl::Stop;
        }
    }
    tokens_.push_back(token);
    // Whole-sequence detokenization: a token's text can depend on its neighbours.
    const auto start = std::chrono::steady_clock::now();
    auto text = tokenizer_.detokenize_bytes(tokens_);
    detokenize_ms_ += ms_since(start);
    if (!text) return std::unexpected(util::openai_backend_error(text.error()));
    text_ = std::move(*text);

    const auto trimmed = util::trim_at_stop(text_, stops_);
    if (trimmed.size() < text_.size()) {
        text_.resize(trimmed.size());
        stopped_ = true;
    } else if (emulation_ && tool_emulation::emulated_tool_call_complete(text_)) {
        stopped_ = true;
    }
    emit_safe(stopped_);
    return stopped_ ? CollectorControl::Stop : CollectorControl::Continue;
}

void TextGenerationCollector::emit_safe(bool final) {
    if (!sink_) return;
    const auto start = std::chrono::steady_clock::now();
    size_t safe = text_.size();
    if (!final) {
        safe = complete_utf8_prefix(text_);
        // Hold back a tail that may still become a stop string.
        for (const auto& stop : stops_) {
            for (size_t n = std::min(stop.size() - 1, safe); n > 0; --n) {
                if (std::string_view(text_).substr(safe - n, n)
                    == std::string_view(stop).substr(0, n)) {
                    safe -= n;
                    break;
                }
            }
        }
    }
    if (safe > emitted_) {
        sink_(std::string_view(text_).substr(emitted_, safe - emitted_));
        emitted_ = safe;
    }
    text_emit_ms_ += ms_since(start);
}

std::expected<GeneratedText, InferenceError> TextGenerationCollector::finish(
    uint32_t prompt_tokens, const DecodeOutcome& outcome) && {
    emit_safe(true);
    GeneratedText out;
    out.text = std::move(text_);
    out.prompt_tokens = prompt_tokens;
    out.completion_tokens = static_cast<uint32_t>(tokens_.size());
    out.finish_reason =
        stopped_ ? generation::FinishReason::Stop : generation::FinishReason::Length;
    out.prompt_ms = outcome.prompt_ms;
    out.decode_ms = outcome.decode_ms;
    out.queue_wait_ms = outcome.queue_wait_ms;
    out.cache_restore_ms = outcome.cache_restore_ms;
    out.kv_status = outcome.kv_status;
    out.cached_prompt_tokens = outcome.cached_prompt_tokens;
    out.matched_prefix_tokens = outcome.matched_prefix_tokens;
    out.suffix_prefill_tokens = outcome.suffix_prefill_tokens;
    out.kv_hit_kind = outcome.kv_hit_kind;
    out.detokenize_ms = detokenize_ms_;
    out.text_emit_ms = text_emit_ms_;
    out.eog_check_ms = eog_check_ms_;
    out.speculation = outcome.speculation;
    out.native_mtp = outcome.native_mtp;
    out.verify_window = outcome.verify_window;
    out.activation = outcome.activation;
    out.prefix_cache = outcome.prefix_cache;
    out.logprobs = outcome.logprobs;
    return out;
}

bool emulation_generation_active(const std::optional<GenerationRequest>& request,
                                 const std::optional<std::string>& prompt_metadata) {
    return request && generation::parsing::has_active_tools(*request) && prompt_metadata
           && !tool_emulation::template_supports_native_tool_calls(*prompt_metadata);
}

}  // namespace corvel_serving::frontend::services
