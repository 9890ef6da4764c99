#include <corvel_ffi/dynamic.hpp>

#include <dlfcn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "support/propagate.hpp"
#include "support/utf8.hpp"

namespace corvel_ffi {

std::string_view status_name(corvel_status status) {
    switch (status) {
        case CORVEL_OK:
            return "Ok";
        case CORVEL_ERROR:
            return "Error";
        case CORVEL_INVALID_ARGUMENT:
            return "InvalidArgument";
        case CORVEL_UNSUPPORTED:
            return "Unsupported";
        case CORVEL_BUFFER_TOO_SMALL:
            return "BufferTooSmall";
        case CORVEL_IO_ERROR:
            return "IoError";
        case CORVEL_MODEL_ERROR:
            return "ModelError";
        case CORVEL_RUNTIME_ERROR:
            return "RuntimeError";
        default:
            return "Unknown";
    }
}

std::string NativeError::display() const {
    std::string out(status_name(status));
    out += ": ";
    out += message.empty() ? std::string("native runtime returned no error detail") : message;
    return out;
}

void release_error(corvel_error* error) {
    if (error != nullptr) dynamic::corvel_error_free(error);
}

std::expected<void, NativeError> check(corvel_status status, corvel_error* error) {
    if (status == CORVEL_OK) {
        release_error(error);
        return {};
    }
    NativeError out{status, {}};
    if (error != nullptr && error->message != nullptr)
        out.message = support::utf8::lossy(error->message);  // never refused for bad bytes
    release_error(error);
    return std::unexpected(std::move(out));
}

}  // namespace corvel_ffi

namespace corvel_ffi::dynamic {

namespace fs = std::filesystem;
using json = nlohmann::json;

class OpenedRuntime {
  public:
    std::vector<void*> handles;
    std::vector<fs::path> libraries;
    fs::path location;
    detail::EntryTable table;
    decltype(&::ggml_log_set) mtmd_helper_log_set = nullptr;
    std::mutex symbol_mutex;
    std::map<std::string, void*> symbol_cache;

    void* lookup(const char* name) const {
        for (void* h : handles) {
            if (void* sym = ::dlsym(h, name)) return sym;
        }
        return nullptr;
    }
};

void OpenedRuntimeDeleter::operator()(OpenedRuntime* runtime) const {
    if (runtime == nullptr) return;
    for (auto it = runtime->handles.rbegin(); it != runtime->handles.rend(); ++it)
        ::dlclose(*it);
    delete runtime;
}

namespace {

std::mutex g_install_mutex;
std::atomic<OpenedRuntime*> g_runtime{nullptr};

OpenedRuntime* installed() {
    return g_runtime.load(std::memory_order_acquire);
}

bool is_hex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Digest texts may carry a "sha256:" prefix and either letter case.
std::optional<std::string> normalize_sha256(std::string text) {
    if (text.rfind("sha256:", 0) == 0) text.erase(0, 7);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!is_hex64(text)) return std::nullopt;
    return text;
}

// A listed path must stay inside the runtime directory.
bool safe_relative_path(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
    if (path.find('\0') != std::string::npos) return false;
    fs::path p(path);
    for (const auto& part : p) {
        if (part == ".." || part == "." || part.empty()) return false;
    }
    return true;
}

// The file a listed path names, with every link resolved; it must lie inside the canonical
// bundle root (compared component by component) and be a regular file, so a link cannot
// bring a library or tool in from elsewhere.
std::expected<fs::path, std::string> checked_bundle_path(const fs::path& root, const fs::path& dir,
                                                         const std::string& relative,
                                                         const char* kind) {
    std::error_code ec;
    const fs::path joined = dir / relative;
    const fs::path full = fs::canonical(root / relative, ec);
    if (ec)
        return std::unexpected("native runtime " + std::string(kind) + " " + joined.string()
                               + " is missing");
    auto r = root.begin();
    auto f = full.begin();
    for (; r != root.end(); ++r, ++f) {
        if (f == full.end() || *f != *r) {
            return std::unexpected("native runtime path escapes its bundle: " + relative);
        }
    }
    if (f == full.end()) {
        return std::unexpected("native runtime path escapes its bundle: " + relative);
    }
    if (!fs::is_regular_file(full, ec)) {
        return std::unexpected("native runtime path is not a file: " + full.string());
    }
    return full;
}

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("open " + path.string());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
    }
    const bool read_failed = in.bad();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    if (read_failed) return std::unexpected("read " + path.string());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::optional<std::string> opt_text(const json& obj, const char* key, bool& bad) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::expected<RuntimeManifest, std::string> artifact_from_json(const json& rt, bool legacy) {
    static const char* kCurrent[] = {
        "id",        "release_version", "corvel_abi", "platform", "backend", "rank",
        "libraries", "files",           "tools",      "url",      "sha256",  "signature"};
    const std::string_view version_key = legacy ? "vuvi_version" : "release_version";
    if (!rt.is_object()) return std::unexpected("runtime is not an object");
    for (const auto& [key, value] : rt.items()) {
        bool known = key == version_key;
        for (const char* k : kCurrent) {
            if (key == k && key != "release_version") known = true;
        }
        if (!known) return std::unexpected("unknown runtime key " + key);
    }
    RuntimeManifest m;
    bool bad = false;
    auto id = opt_text(rt, "id", bad);
    auto abi = opt_text(rt, "corvel_abi", bad);
    m.release_version = opt_text(rt, std::string(version_key).c_str(), bad);
    if (bad || !id || !abi) return std::unexpected("runtime id or corvel_abi missing");
    if (legacy && !m.release_version) return std::unexpected("vuvi_version missing");
    m.id = *id;
    m.corvel_abi = *abi;
    auto platform = rt.find("platform");
    if (platform == rt.end() || !platform->is_object()) return std::unexpected("platform missing");
    auto os = opt_text(*platform, "os", bad);
    auto arch = opt_text(*platform, "arch", bad);
    if (bad || !os || !arch) return std::unexpected("platform os or arch missing");
    m.os = *os;
    m.arch = *arch;
    if (rt.find("backend") == rt.end() || !rt["backend"].is_object()) {
        return std::unexpected("backend missing");
    }
    auto libs = rt.find("libraries");
    if (libs == rt.end() || !libs->is_array()) return std::unexpected("libraries missing");
    for (const auto& lib : *libs) {
        if (!lib.is_string()) return std::unexpected("library entry is not text");
        m.libraries.push_back(lib.get<std::string>());
    }
    for (auto [key, map] : {std::pair{"files", &m.files}, std::pair{"tools", &m.tools}}) {
        auto entries = rt.find(key);
        if (entries == rt.end()) continue;
        if (!entries->is_object()) return std::unexpected(std::string(key) + " is not an object");
        for (const auto& [path, digest] : entries->items()) {
            if (!digest.is_string()) return std::unexpected("file digest is not text");
            (*map)[path] = digest.get<std::string>();
        }
    }
    return m;
}

}  // namespace

std::expected<RuntimeManifest, std::string> parse_runtime_manifest(std::string_view text) {
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("manifest is not valid JSON"));
    if (!doc.is_object() || !doc.contains("runtime")) {
        return std::unexpected(
            std::string("data did not match any variant of untagged enum Manifest"));
    }
    for (const auto& [key, value] : doc.items()) {
        if (key != "schema_version" && key != "runtime" && key != "build") {
            return std::unexpected(
                std::string("data did not match any variant of untagged enum Manifest"));
        }
    }
    if (auto build = doc.find("build");
        build != doc.end() && !build->is_null() && !build->is_object()) {
        return std::unexpected(
            std::string("data did not match any variant of untagged enum Manifest"));
    }
    const auto sv = doc.find("schema_version");
    const bool legacy = sv == doc.end();
    if (!legacy && !sv->is_number_unsigned()) {
        return std::unexpected(
            std::string("data did not match any variant of untagged enum Manifest"));
    }
    auto artifact = artifact_from_json(doc["runtime"], legacy);
    if (!artifact) {
        return std::unexpected(
            std::string("data did not match any variant of untagged enum Manifest"));
    }
    if (!legacy && sv->get<uint64_t>() != 2) {
        return std::unexpected("unsupported native runtime manifest schema_version "
                               + std::to_string(sv->get<uint64_t>())
                               + "; expected 2 or the unversioned Vuvi format");
    }
    return artifact;
}

std::expected<RuntimeManifest, std::string> read_runtime_manifest(const fs::path& dir) {
    const fs::path manifest_path = dir / "manifest.json";
    std::ifstream in(manifest_path, std::ios::binary);
    if (!in) return std::unexpected("read native runtime manifest " + manifest_path.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto manifest = parse_runtime_manifest(text);
    if (!manifest) {
        return std::unexpected("parse native runtime manifest " + manifest_path.string() + ": "
                               + manifest.error());
    }
    const std::string& id = manifest->id;
    if (id.empty() || !safe_relative_path(id) || id.find('/') != std::string::npos) {
        return std::unexpected("native runtime id \"" + id + "\" is not a single path component");
    }
    if (manifest->corvel_abi.find_first_not_of(" \t\r\n") == std::string::npos) {
        return std::unexpected("native runtime " + id + " corvel_abi is empty");
    }
    if (manifest->files.empty()) {
        return std::unexpected("native runtime " + id + " does not declare file checksums");
    }
    if (manifest->libraries.empty()) {
        return std::unexpected("native runtime " + id + " lists no libraries");
    }
    for (const auto& lib : manifest->libraries) {
        if (!manifest->files.contains(lib)) {
            return std::unexpected("native runtime " + id + " library " + lib
                                   + " has no checksum in files");
        }
    }
    // Every form is checked before any file is opened.
    for (auto [kind, map] :
         {std::pair{"file", &manifest->files}, std::pair{"tool", &manifest->tools}}) {
        for (auto& [path, digest] : *map) {
            if (!safe_relative_path(path)) {
                return std::unexpected("native runtime " + id + " lists an unsafe path: \"" + path
                                       + "\"");
            }
            auto normalized = normalize_sha256(digest);
            if (!normalized) {
                return std::unexpected("native runtime " + id + " " + kind + " " + path
                                       + " has a malformed sha256 digest");
            }
            digest = *normalized;
        }
    }
    std::error_code ec;
    const fs::path root = fs::canonical(dir, ec);
    if (ec) {
        return std::unexpected("canonicalize native runtime root " + dir.string() + ": "
                               + ec.message());
    }
    for (auto [kind, map] :
         {std::pair{"file", &manifest->files}, std::pair{"tool", &manifest->tools}}) {
        for (const auto& [path, digest] : *map) {
            ZZ_ASSIGN_OR_RETURN(auto full, checked_bundle_path(root, dir, path, kind));
            ZZ_ASSIGN_OR_RETURN(auto actual, sha256_file(full));
            if (actual != digest) {
                return std::unexpected("native runtime " + std::string(kind)
                                       + " checksum mismatch for " + (dir / path).string()
                                       + ": expected " + digest + ", got " + actual);
            }
        }
    }
    return manifest;
}

std::vector<fs::path> find_runtime_bundles(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (fs::is_regular_file(root / "manifest.json", ec)) {
        out.push_back(root);
        return out;
    }
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        std::error_code ec2;
        if (entry.is_directory(ec2) && fs::is_regular_file(entry.path() / "manifest.json", ec2)) {
            out.push_back(entry.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::expected<OpenedRuntimePtr, std::string> open_runtime_libraries(
    std::span<const fs::path> libraries) {
    if (libraries.empty()) return std::unexpected(std::string("native runtime lists no libraries"));
    OpenedRuntimePtr rt(new OpenedRuntime);
    for (const auto& lib : libraries) {
        void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            return std::unexpected("open native runtime library " + lib.string() + ": "
                                   + (why ? why : "unknown error"));
        }
        rt->handles.push_back(handle);
        rt->libraries.push_back(lib);
    }
    rt->location = libraries.front().parent_path();
#define CORVEL_FFI_BIND_REQUIRED(name)                                             \
    rt->table.name = reinterpret_cast<decltype(&::name)>(rt->lookup(#name));       \
    if (rt->table.name == nullptr) {                                               \
        return std::unexpected(                                                    \
            std::string("native runtime is missing required entry point " #name)); \
    }
    CORVEL_FFI_REQUIRED_ENTRIES(CORVEL_FFI_BIND_REQUIRED)
#undef CORVEL_FFI_BIND_REQUIRED
#define CORVEL_FFI_BIND_OPTIONAL(name) \
    rt->table.name = reinterpret_cast<decltype(&::name)>(rt->lookup(#name));
    CORVEL_FFI_OPTIONAL_STATUS_ENTRIES(CORVEL_FFI_BIND_OPTIONAL)
    CORVEL_FFI_OPTIONAL_OTHER_ENTRIES(CORVEL_FFI_BIND_OPTIONAL)
#undef CORVEL_FFI_BIND_OPTIONAL
    rt->mtmd_helper_log_set =
        reinterpret_cast<decltype(&::ggml_log_set)>(rt->lookup("mtmd_helper_log_set"));
    return rt;
}

std::expected<OpenedRuntimePtr, std::string> open_runtime_bundle(const fs::path& dir) {
    ZZ_ASSIGN_OR_RETURN(auto manifest, read_runtime_manifest(dir));
    if (manifest.corvel_abi != CORVEL_ABI_VERSION) {
        return std::unexpected("native runtime " + manifest.id + " implements corvel_abi "
                               + manifest.corvel_abi + ", expected " + CORVEL_ABI_VERSION);
    }
    std::vector<fs::path> libs;
    for (const auto& lib : manifest.libraries)
        libs.push_back(dir / lib);
    ZZ_ASSIGN_OR_RETURN(auto rt, open_runtime_libraries(libs), [&](const std::string& e) {
        return "load native runtime " + manifest.id + ": " + e;
    });
    rt->location = dir;
    return rt;
}

std::expected<void, std::string> install_runtime(OpenedRuntimePtr runtime) {
    std::lock_guard lock(g_install_mutex);
    if (installed() != nullptr) {
        return std::unexpected("a native runtime is already loaded from "
                               + installed()->location.string());
    }
    // Never unloaded: entry points and handles handed out stay valid for the process.
    g_runtime.store(runtime.release(), std::memory_order_release);
    return {};
}

std::expected<void, std::string> load_runtime_bundle(const fs::path& dir) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(dir, ec);
    if (OpenedRuntime* current = installed()) {
        if (fs::weakly_canonical(current->location, ec) == canonical) return {};
        return std::unexpected("a native runtime is already loaded from "
                               + current->location.string());
    }
    ZZ_ASSIGN_OR_RETURN(auto rt, open_runtime_bundle(canonical));
    return install_runtime(std::move(rt));
}

std::expected<fs::path, std::string> load_default_runtime() {
    std::vector<fs::path> roots;
    if (const char* env = std::getenv("CORVEL_NATIVE_RUNTIME_DIR"); env && *env) {
        roots.emplace_back(env);
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) roots.push_back(exe.parent_path() / "native-runtimes");
    std::string failures;
    for (const auto& root : roots) {
        for (const auto& dir : find_runtime_bundles(root)) {
            auto loaded = load_runtime_bundle(dir);
            if (loaded) return dir;
            failures += "; " + loaded.error();
        }
    }
    return std::unexpected("no usable native runtime bundle found" + failures);
}

bool native_runtime_loaded() {
    return installed() != nullptr;
}

fs::path loaded_runtime_location() {
    OpenedRuntime* rt = installed();
    return rt ? rt->location : fs::path{};
}

bool symbol_present(const char* name) {
    OpenedRuntime* rt = installed();
    return rt != nullptr && name != nullptr && rt->lookup(name) != nullptr;
}

std::optional<AbiFeaturesFn> corvel_abi_features_optional() {
    const auto* t = detail::entries_if_loaded();
    if (t == nullptr || t->corvel_abi_features == nullptr) return std::nullopt;
    return t->corvel_abi_features;
}

std::pair<bool, uint64_t> try_abi_features() {
    auto fn = corvel_abi_features_optional();
    if (!fn) return {false, 0};
    return {true, (*fn)()};
}

const std::vector<FeatureFamily>& feature_families() {
    static const std::vector<FeatureFamily> families = {
        {24,
         "runtime_events",
         {"corvel_model_open_with_events", "corvel_model_open_from_parts_with_events"}},
        {31,
         "runtime_event_reporter",
         {"corvel_set_runtime_event_reporter", "corvel_clear_runtime_event_reporter"}},
        {32, "model_load_events_v2", {"corvel_emit_model_load_event_v2"}},
        {33, "kv_events", {"corvel_emit_kv_event"}},
        {34, "device_events", {"corvel_emit_device_event"}},
        {35, "diagnostic_events", {"corvel_emit_diagnostic_event"}},
        {36, "unload_events", {"corvel_emit_unload_event"}},
        {37,
         "non_chat_workloads",
         {"corvel_model_workload_info_v1", "corvel_session_embed", "corvel_session_rerank",
          "corvel_session_encode_prompt"}},
        {40,
         "ostrel_decisions",
         {"corvel_ostrel_model_open", "corvel_ostrel_model_free", "corvel_ostrel_model_info_v1",
          "corvel_ostrel_model_memory_v1", "corvel_ostrel_tokenize", "corvel_ostrel_read"}},
        {42,
         "sorbel_decisions",
         {"corvel_sorbel_model_open", "corvel_sorbel_model_free", "corvel_sorbel_model_info_v1",
          "corvel_sorbel_model_decision_metadata", "corvel_sorbel_plan", "corvel_sorbel_read"}},
        {41,
         "speech_recognition",
         {"corvel_asr_model_open", "corvel_asr_model_free", "corvel_asr_model_info_v1",
          "corvel_asr_decode_audio", "corvel_asr_samples_free", "corvel_asr_transcribe",
          "corvel_asr_result_segment_count", "corvel_asr_result_segment_v1",
          "corvel_asr_result_language", "corvel_asr_result_duration_seconds",
          "corvel_asr_result_free"}},
    };
    return families;
}

uint64_t enabled_features() {
    auto [present, bits] = try_abi_features();
    if (!present) return 0;
    uint64_t out = bits;
    for (const auto& family : feature_families()) {
        const uint64_t bit = 1ull << family.bit;
        if ((bits & bit) == 0) continue;
        for (auto sym : family.symbols) {
            if (!symbol_present(std::string(sym).c_str())) {
                out &= ~bit;
                break;
            }
        }
    }
    return out;
}

namespace detail {

const EntryTable& entries() {
    OpenedRuntime* rt = installed();
    if (rt == nullptr) {
        std::fputs("Tarnet native runtime library has not been loaded\n", stderr);
        std::abort();
    }
    return rt->table;
}

const EntryTable* entries_if_loaded() {
    OpenedRuntime* rt = installed();
    return rt ? &rt->table : nullptr;
}

}  // namespace detail

std::optional<decltype(&::corvel_decode_step_sampled_mtp)> corvel_decode_step_sampled_mtp_fn() {
    const auto* t = detail::entries_if_loaded();
    if (t == nullptr || t->corvel_decode_step_sampled_mtp == nullptr) return std::nullopt;
    return t->corvel_decode_step_sampled_mtp;
}

std::optional<decltype(&::corvel_model_attach_mtp_draft_model)>
corvel_model_attach_mtp_draft_model_fn() {
    const auto* t = detail::entries_if_loaded();
    if (t == nullptr || t->corvel_model_attach_mtp_draft_model == nullptr) return std::nullopt;
    return t->corvel_model_attach_mtp_draft_model;
}

std::optional<decltype(&::llama_perf_context)> llama_perf_context_optional() {
    const auto* t = detail::entries_if_loaded();
    if (t == nullptr || t->llama_perf_context == nullptr) return std::nullopt;
    return t->llama_perf_context;
}

namespace {
template <class Fn>
std::optional<bool> ask_optional(Fn fn, const llama_model* model) {
    if (fn == nullptr) return std::nullopt;
    return fn(model);
}
}  // namespace

std::optional<bool> llama_model_is_recurrent(const llama_model* model) {
    return ask_optional(detail::entries().llama_model_is_recurrent, model);
}
std::optional<bool> llama_model_is_hybrid(const llama_model* model) {
    return ask_optional(detail::entries().llama_model_is_hybrid, model);
}
std::optional<bool> llama_model_is_diffusion(const llama_model* model) {
    return ask_optional(detail::entries().llama_model_is_diffusion, model);
}

std::optional<std::string> llama_model_meta_val_str(const llama_model* model,
                                                    std::string_view key) {
    const auto fn = detail::entries().llama_model_meta_val_str;
    if (fn == nullptr || key.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string ckey(key);
    std::vector<char> buf(128);
    for (;;) {
        const int32_t len = fn(model, ckey.c_str(), buf.data(), buf.size());
        if (len < 0) return std::nullopt;
        if (static_cast<size_t>(len) < buf.size()) break;
        buf.assign(static_cast<size_t>(len) + 1, 0);
    }
    return support::utf8::lossy(buf.data());
}

void llama_set_embeddings(llama_context* ctx, bool embeddings) {
    if (auto fn = detail::entries().llama_set_embeddings) fn(ctx, embeddings);
}

float* llama_get_embeddings_ith(llama_context* ctx, int32_t i) {
    auto fn = detail::entries().llama_get_embeddings_ith;
    return fn ? fn(ctx, i) : nullptr;
}

void mtmd_helper_log_set(ggml_log_callback callback, void* user_data) {
    OpenedRuntime* rt = installed();
    if (rt != nullptr && rt->mtmd_helper_log_set != nullptr) {
        rt->mtmd_helper_log_set(callback, user_data);
    }
}

void corvel_stage_plan_free(corvel_stage_plan* plan) {
    if (auto fn = detail::entries().corvel_stage_plan_free) fn(plan);
}

void corvel_stage_planner_free(corvel_stage_planner* planner) {
    if (auto fn = detail::entries().corvel_stage_planner_free) fn(planner);
}

void corvel_asr_model_free(corvel_asr_model* model) {
    if (auto fn = detail::entries().corvel_asr_model_free) fn(model);
}
size_t corvel_asr_result_segment_count(const corvel_asr_result* result) {
    auto fn = detail::entries().corvel_asr_result_segment_count;
    return fn ? fn(result) : 0;
}
const char* corvel_asr_result_language(const corvel_asr_result* result) {
    auto fn = detail::entries().corvel_asr_result_language;
    return fn ? fn(result) : nullptr;
}
double corvel_asr_result_duration_seconds(const corvel_asr_result* result) {
    auto fn = detail::entries().corvel_asr_result_duration_seconds;
    return fn ? fn(result) : 0.0;
}
void corvel_asr_result_free(corvel_asr_result* result) {
    if (auto fn = detail::entries().corvel_asr_result_free) fn(result);
}
void corvel_asr_samples_free(float* samples) {
    if (auto fn = detail::entries().corvel_asr_samples_free) fn(samples);
}
void corvel_ostrel_model_free(corvel_ostrel_model* model) {
    if (auto fn = detail::entries().corvel_ostrel_model_free) fn(model);
}

void* optional_symbol(const char* name) {
    OpenedRuntime* rt = installed();
    if (rt == nullptr || name == nullptr) return nullptr;
    std::lock_guard lock(rt->symbol_mutex);
    auto it = rt->symbol_cache.find(name);
    if (it == rt->symbol_cache.end()) it = rt->symbol_cache.emplace(name, rt->lookup(name)).first;
    return it->second;
}

const std::optional<LlamaDraftApi>& llama_draft_api() {
    static const std::optional<LlamaDraftApi> api = []() -> std::optional<LlamaDraftApi> {
        OpenedRuntime* rt = installed();
        if (rt == nullptr) return std::nullopt;
        LlamaDraftApi out{};
        bool complete = true;
        auto plain = [&](void*& slot, const char* name) {
            slot = rt->lookup(name);
            complete &= slot != nullptr;
        };
        auto mangled = [&](void*& slot, std::initializer_list<const char*> names) {
            slot = nullptr;
            for (const char* n : names) {
                if ((slot = rt->lookup(n)) != nullptr) break;
            }
            complete &= slot != nullptr;
        };
        plain(out.llama_model_default_params, "llama_model_default_params");
        plain(out.llama_context_default_params, "llama_context_default_params");
        plain(out.llama_model_load_from_file, "llama_model_load_from_file");
        plain(out.llama_model_free, "llama_model_free");
        plain(out.llama_init_from_model, "llama_init_from_model");
        plain(out.llama_free, "llama_free");
        plain(out.llama_decode, "llama_decode");
        plain(out.llama_get_model, "llama_get_model");
        plain(out.llama_get_memory, "llama_get_memory");
        plain(out.llama_memory_seq_rm, "llama_memory_seq_rm");
        plain(out.llama_get_logits_ith, "llama_get_logits_ith");
        plain(out.llama_n_ctx, "llama_n_ctx");
        plain(out.llama_n_batch, "llama_n_batch");
        plain(out.llama_n_ubatch, "llama_n_ubatch");
        plain(out.llama_model_n_embd, "llama_model_n_embd");
        plain(out.llama_model_n_layer, "llama_model_n_layer");
        plain(out.llama_model_rope_type, "llama_model_rope_type");
        plain(out.llama_model_get_vocab, "llama_model_get_vocab");
        plain(out.llama_vocab_n_tokens, "llama_vocab_n_tokens");
        plain(out.llama_vocab_mask, "llama_vocab_mask");
        plain(out.llama_set_causal_attn, "llama_set_causal_attn");
        mangled(out.llama_set_embeddings_nextn,
                {"_Z26llama_set_embeddings_nextnP13llama_contextbb",
                 "?llama_set_embeddings_nextn@@YAXPEAUllama_context@@_N1@Z"});
        mangled(out.llama_get_embeddings_nextn,
                {"_Z26llama_get_embeddings_nextnP13llama_context",
                 "?llama_get_embeddings_nextn@@YAPEAMPEAUllama_context@@@Z"});
        mangled(out.llama_set_embeddings_layer_inp,
                {"_Z30llama_set_embeddings_layer_inpP13llama_contextjb",
                 "?llama_set_embeddings_layer_inp@@YAXPEAUllama_context@@I_N@Z"});
        mangled(out.llama_get_embeddings_layer_inp,
                {"_Z30llama_get_embeddings_layer_inpP13llama_contextj",
                 "?llama_get_embeddings_layer_inp@@YAPEAMPEAUllama_context@@I@Z"});
        mangled(out.llama_layer_inp_published,
                {"_Z25llama_layer_inp_publishedP13llama_contextj",
                 "_Z25llama_layer_inp_publishedPK13llama_contextj",
                 "?llama_layer_inp_published@@YA_NPEAUllama_context@@I@Z"});
        mangled(out.llama_model_target_layer_ids,
                {"_Z28llama_model_target_layer_idsPK11llama_model",
                 "?llama_model_target_layer_ids@@YAPEBHPEBUllama_model@@@Z"});
        mangled(out.llama_model_target_layer_ids_n,
                {"_Z30llama_model_target_layer_ids_nPK11llama_model",
                 "?llama_model_target_layer_ids_n@@YAIPEBUllama_model@@@Z"});
        mangled(out.llama_model_dflash_selector_top_k,
                {"_Z33llama_model_dflash_selector_top_kPK11llama_model",
                 "?llama_model_dflash_selector_top_k@@YAHPEBUllama_model@@@Z"});
        plain(out.ggml_backend_dev_by_name, "ggml_backend_dev_by_name");
        if (!complete) return std::nullopt;
        return out;
    }();
    return api;
}

int32_t ggml_type_from_cache_code(uint32_t code) {
    if (code > 43) return -1;
    switch (code) {
        case 4:
        case 5:
        case 31:
        case 32:
        case 33:
        case 36:
        case 37:
        case 38:
            return -1;
        default:
            return static_cast<int32_t>(code);
    }
}

}  // namespace corvel_ffi::dynamic
