#include <corvel_runtime/model_files.hpp>
#include <corvel_runtime/native.hpp>

#include <corvel_ffi/dynamic.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include "support/propagate.hpp"
#include "support/utf8.hpp"

namespace corvel_runtime::checkpoint {

namespace {
std::filesystem::path checkpoint_dir(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return path;
    return path.has_parent_path() ? path.parent_path() : path;
}
}  // namespace

bool is_safetensors_checkpoint(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
        auto ext = path.extension().string();
        for (auto& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (ext == ".gguf") return false;
    }
    const auto dir = checkpoint_dir(path);
    const auto is_file = [&](const char* name) {
        std::error_code e;
        return std::filesystem::is_regular_file(dir / name, e);
    };
    return is_file("config.json")
           && (is_file("model.safetensors") || is_file("model.safetensors.index.json"));
}

}  // namespace corvel_runtime::checkpoint

namespace corvel_runtime::stage_planning {

namespace {
bool five_digits(std::string_view s) {
    if (s.size() != 5) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
}  // namespace

std::optional<ShardName> split_gguf_shard_info(std::string_view name) {
    constexpr std::string_view suffix = ".gguf";
    if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    const auto stem = name.substr(0, name.size() - suffix.size());
    const auto of = stem.rfind("-of-");
    if (of == std::string_view::npos) return std::nullopt;
    const auto total = stem.substr(of + 4);
    if (!five_digits(total) || of < 6) return std::nullopt;
    const auto index = stem.substr(of - 5, 5);
    if (!five_digits(index) || stem[of - 6] != '-') return std::nullopt;
    return ShardName{stem.substr(0, of - 6), index, total};
}

error::Result<std::vector<std::filesystem::path>> gguf_shard_paths(
    const std::filesystem::path& path) {
    const auto file = path.filename().string();
    if (file.empty() || !support::utf8::is_valid(file))
        return error::fail("GGUF path has no UTF-8 filename: " + path.string());
    const auto canonical =
        [](const std::filesystem::path& p) -> error::Result<std::filesystem::path> {
        std::error_code ec;
        auto c = std::filesystem::canonical(p, ec);
        if (ec) return std::unexpected(error::Error(ec.message()));
        return c;
    };
    const auto shard = split_gguf_shard_info(file);
    if (!shard) {
        ZZ_ASSIGN_OR_RETURN(auto c, canonical(path), [&](const error::Error& e) {
            return e.context("canonicalize GGUF path " + path.string());
        });
        return std::vector<std::filesystem::path>{c};
    }
    if (shard->index != "00001")
        return error::fail("split GGUF inputs must point at the first shard, got " + path.string());
    unsigned total = 0;
    std::from_chars(shard->total.data(), shard->total.data() + shard->total.size(), total);
    if (total == 0) return error::fail("split GGUF shard count must be positive");
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::vector<std::filesystem::path> out;
    for (unsigned i = 1; i <= total; ++i) {
        ZZ_ASSIGN_OR_RETURN(
            auto c, canonical(dir / fmt::format("{}-{:05}-of-{:05}.gguf", shard->base, i, total)),
            [&](const error::Error& e) {
                return e.context(fmt::format("resolve split GGUF shard {}/{}", i, total));
            });
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace corvel_runtime::stage_planning

namespace corvel_runtime::gguf_writer {

namespace dyn = corvel_ffi::dynamic;

error::Result<ModelInfo> ModelInfo::open(const std::filesystem::path& path) {
    ZZ_ASSIGN_OR_RETURN(auto c, native::path_to_cstring(path, "model path"));
    corvel_model_info* handle = nullptr;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_model_info_open(c.c_str(), &handle, &err);
    if (auto ok = native::ensure_ok(st, err); !ok) {
        if (handle != nullptr) dyn::corvel_model_info_free(handle);
        return std::unexpected(ok.error());
    }
    if (handle == nullptr) return error::fail("corvel_model_info_open returned a null handle");
    return ModelInfo(handle);
}

ModelInfo& ModelInfo::operator=(ModelInfo&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) dyn::corvel_model_info_free(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

ModelInfo::~ModelInfo() {
    if (handle_ != nullptr) dyn::corvel_model_info_free(handle_);
}

error::Result<TensorInfo> ModelInfo::tensor_at(uint64_t index) const {
    corvel_tensor_info raw{};
    raw.name = nullptr;
    raw.layer_index = -1;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_model_info_tensor_at(handle_, index, &raw, &err);
    ZZ_RETURN_IF_ERROR(native::ensure_ok(st, err));
    TensorInfo t;
    t.name = raw.name ? support::utf8::lossy(raw.name) : std::string();
    if (raw.layer_index >= 0) t.layer_index = raw.layer_index;
    t.attribute = raw.attribute;
    t.ggml_type = raw.ggml_type;
    t.byte_size = raw.byte_size;
    t.element_count = raw.element_count;
    return t;
}

error::Result<std::vector<TensorInfo>> ModelInfo::tensors() const {
    uint64_t count = 0;
    corvel_error* err = nullptr;
    const auto st = dyn::corvel_model_info_tensor_count(handle_, &count, &err);
    ZZ_RETURN_IF_ERROR(native::ensure_ok(st, err));
    std::vector<TensorInfo> out;
    for (uint64_t i = 0; i < count; ++i) {
        ZZ_ASSIGN_OR_RETURN(auto t, tensor_at(i));
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace corvel_runtime::gguf_writer
