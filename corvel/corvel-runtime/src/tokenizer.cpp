#include <corvel_runtime/model.hpp>
#include <corvel_runtime/native.hpp>

#include <corvel_ffi/dynamic.hpp>

#include <support/json.hpp>

#include <algorithm>
#include <limits>
#include "support/propagate.hpp"
#include "support/utf8.hpp"

namespace corvel_runtime::native::tokenizer {

namespace dyn = corvel_ffi::dynamic;

namespace {
size_t saturating_add(size_t a, size_t b) {
    size_t out;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<size_t>::max() : out;
}
size_t len(const std::optional<std::string>& s) {
    return s ? s->size() : 0;
}
}  // namespace

error::Result<BoundedTokens> tokenize_bounded(const corvel_model* model, std::string_view text,
                                              bool add_special, std::optional<size_t> max_count) {
    ZZ_ASSIGN_OR_RETURN(auto c_text, c_string(text, "text"));
    const size_t max = max_count.value_or(std::numeric_limits<size_t>::max());
    size_t capacity = std::min(max, saturating_add((text.size() + 1) / 2, 8));
    std::vector<int32_t> ids(capacity, 0);
    size_t count = 0;
    corvel_error* err = nullptr;
    auto st = dyn::corvel_tokenize(model, c_text.c_str(), add_special ? 1 : 0, ids.data(),
                                   ids.size(), &count, &err);
    if (st == CORVEL_OK) {
        release_error(err);
        ids.resize(std::min(count, capacity));
        return BoundedTokens(std::move(ids));
    }
    if (st != CORVEL_BUFFER_TOO_SMALL) return std::unexpected(ensure_ok(st, err).error());
    release_error(err);
    if (count > max) return BoundedTokens{};
    const size_t needed = count;
    ids.assign(needed, 0);
    capacity = needed;
    st = dyn::corvel_tokenize(model, c_text.c_str(), add_special ? 1 : 0, ids.data(), ids.size(),
                              &count, &err);
    if (st == CORVEL_BUFFER_TOO_SMALL) {
        release_error(err);
        return BoundedTokens{};
    }
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    ids.resize(std::min(count, capacity));
    return BoundedTokens(std::move(ids));
}

error::Result<std::vector<int32_t>> tokenize(const corvel_model* model, std::string_view text,
                                             bool add_special) {
    ZZ_ASSIGN_OR_RETURN(auto bounded, tokenize_bounded(model, text, add_special, std::nullopt));
    if (!bounded) return error::fail("tokenizer output exceeds the requested limit");
    return std::move(*bounded);
}

error::Result<uint32_t> vocabulary_size(const corvel_model* model) {
    if (model == nullptr) return error::fail("model is not loaded");
    const llama_model* base = dyn::corvel_model_llama_model(model);
    if (base == nullptr) return error::fail("model has no native llama model");
    const llama_vocab* vocab = dyn::llama_model_get_vocab(base);
    if (vocab == nullptr) return error::fail("model has no vocabulary");
    const int32_t n = dyn::llama_vocab_n_tokens(vocab);
    if (n < 0) return error::fail("model reported a negative vocabulary size");
    return static_cast<uint32_t>(n);
}

error::Result<std::string> detokenize_bytes(const corvel_model* model,
                                            std::span<const int32_t> ids) {
    ZZ_ASSIGN_OR_RETURN(auto size, vocabulary_size(model));
    for (const int32_t id : ids)
        if (id < 0 || static_cast<uint32_t>(id) >= size)
            return error::fail("token id " + std::to_string(id) + " is outside the vocabulary of "
                               + std::to_string(size) + " tokens");
    size_t length = 0;
    corvel_error* err = nullptr;
    auto st = dyn::corvel_detokenize(model, ids.data(), ids.size(), nullptr, 0, &length, &err);
    if (st == CORVEL_OK || st == CORVEL_BUFFER_TOO_SMALL) {
        release_error(err);
    } else {
        return std::unexpected(ensure_ok(st, err).error());
    }
    std::string out(std::max<size_t>(length, 1), '\0');
    const size_t capacity = out.size();
    size_t written = 0;
    st =
        dyn::corvel_detokenize(model, ids.data(), ids.size(), out.data(), capacity, &written, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    out.resize(std::min(written, capacity));
    return out;
}

error::Result<ChatTemplateJsonResult> chat_template_json_result(std::string prompt,
                                                                std::string metadata) {
    if (!support::utf8::is_valid(prompt))
        return error::fail("chat template output is not valid UTF-8");
    if (!support::utf8::is_valid(metadata))
        return error::fail("chat template metadata is not valid UTF-8");
    return ChatTemplateJsonResult{std::move(prompt), std::move(metadata)};
}

error::Result<ChatTemplateJsonResult> apply_chat_template_json(const corvel_model* model,
                                                               std::string_view messages_json,
                                                               const ChatTemplateJsonOptions& o) {
    size_t prompt_cap =
        saturating_add(saturating_add(saturating_add(messages_json.size(), len(o.tools_json)),
                                      len(o.chat_template_kwargs)),
                       4096);
    size_t meta_cap =
        saturating_add(saturating_add(saturating_add(len(o.tools_json), len(o.tools_json)),
                                      len(o.chat_template_kwargs)),
                       4096);
    ZZ_ASSIGN_OR_RETURN(auto messages, c_string(messages_json, "messages JSON"));
    ZZ_ASSIGN_OR_RETURN(auto tools, optional_c_string(o.tools_json, "tools JSON"));
    ZZ_ASSIGN_OR_RETURN(auto choice, optional_c_string(o.tool_choice_json, "tool choice JSON"));
    std::optional<std::string> format;
    if (o.reasoning_format) format = reasoning_format_text(*o.reasoning_format);
    ZZ_ASSIGN_OR_RETURN(auto c_format, optional_c_string(format, "reasoning format"));
    if (o.chat_template_kwargs && o.chat_template_kwargs->find('\0') != std::string::npos)
        return error::fail("chat template kwargs contain an interior NUL byte");
    ZZ_ASSIGN_OR_RETURN(auto tmpl, optional_c_string(o.chat_template, "chat template"));
    ZZ_ASSIGN_OR_RETURN(auto grammar, optional_c_string(o.grammar, "grammar"));
    ZZ_ASSIGN_OR_RETURN(auto schema, optional_c_string(o.json_schema, "JSON schema"));

    std::string prompt(prompt_cap, '\0'), metadata(meta_cap, '\0');
    size_t prompt_len = 0, meta_len = 0;
    const auto call = [&](corvel_error** err) {
        return dyn::corvel_apply_chat_template_json(
            model, messages.c_str(), c_ptr(tools), c_ptr(choice), o.render_flag_1,
            o.enable_thinking.has_value(), o.enable_thinking.value_or(true), o.render_flag_2,
            c_ptr(c_format), c_ptr(o.chat_template_kwargs), c_ptr(tmpl), o.render_flag_3,
            c_ptr(grammar), c_ptr(schema), o.render_flag_4, prompt.data(), prompt.size(),
            &prompt_len, metadata.data(), metadata.size(), &meta_len, err);
    };
    corvel_error* err = nullptr;
    auto st = call(&err);
    if (st == CORVEL_BUFFER_TOO_SMALL) {
        release_error(err);
        prompt.assign(std::max<size_t>(prompt_len, 1), '\0');
        metadata.assign(std::max<size_t>(meta_len, 1), '\0');
        st = call(&err);
    }
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    prompt.resize(std::min(prompt_len, prompt.size()));
    metadata.resize(std::min(meta_len, metadata.size()));
    return chat_template_json_result(std::move(prompt), std::move(metadata));
}

error::Result<std::string> apply_chat_template_with_options(
    const corvel_model* model, const std::vector<ChatTemplateMessage>& messages,
    const ChatTemplateOptions& options) {
    std::string json;
    json.reserve(128);
    support::json::Writer w(json);
    w.begin_array();
    for (const auto& m : messages) {
        w.begin_object();
        w.member("content", m.content);
        w.member("role", m.role);
        w.end_object();
    }
    w.end_array();
    ChatTemplateJsonOptions o;
    o.chat_template_kwargs = options.chat_template_kwargs;
    o.chat_template = options.chat_template;
    o.grammar = options.grammar;
    o.json_schema = options.json_schema;
    o.render_flag_1 = options.render_flag_1;
    o.render_flag_2 = true;
    o.render_flag_3 = options.render_flag_3;
    o.render_flag_4 = options.render_flag_4;
    o.enable_thinking = options.enable_thinking;
    o.reasoning_format = options.reasoning_format;
    ZZ_ASSIGN_OR_RETURN(auto r, apply_chat_template_json(model, json, o));
    return std::move(r.prompt);
}

error::Result<std::string> parse_chat_response_json_native(std::string_view text,
                                                           std::string_view metadata,
                                                           bool is_partial) {
    size_t capacity = saturating_add(saturating_add(text.size(), metadata.size()), 4096);
    ZZ_ASSIGN_OR_RETURN(auto c_text, c_string(text, "generated text"));
    ZZ_ASSIGN_OR_RETURN(auto c_meta, c_string(metadata, "chat template metadata"));
    std::string out(capacity, '\0');
    size_t length = 0;
    corvel_error* err = nullptr;
    auto st = dyn::corvel_parse_chat_response_json(c_text.c_str(), c_meta.c_str(), is_partial,
                                                   out.data(), out.size(), &length, &err);
    if (st == CORVEL_BUFFER_TOO_SMALL) {
        release_error(err);
        if (length > out.size()) out.resize(std::max<size_t>(length, 1), '\0');
        st = dyn::corvel_parse_chat_response_json(c_text.c_str(), c_meta.c_str(), is_partial,
                                                  out.data(), out.size(), &length, &err);
    }
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    out.resize(std::min(length, out.size()));
    if (!support::utf8::is_valid(out))
        return error::fail("parsed chat response is not valid UTF-8");
    return out;
}

error::Result<bool> token_is_eog(const corvel_model* model, int32_t token) {
    bool answer = false;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_token_is_eog(model, token, &answer, &err);
    ZZ_RETURN_IF_ERROR(ensure_ok(st, err));
    return answer;
}

}  // namespace corvel_runtime::native::tokenizer

namespace corvel_runtime::native {

const char* reasoning_format_text(ReasoningFormat f) {
    switch (f) {
        case ReasoningFormat::Auto:
        case ReasoningFormat::Hidden:
            return "auto";
        case ReasoningFormat::None:
            return "none";
        case ReasoningFormat::Deepseek:
            return "deepseek";
        case ReasoningFormat::DeepseekLegacy:
            return "deepseek-legacy";
    }
    return "auto";
}

}  // namespace corvel_runtime::native
