#include <corvel_runtime/native.hpp>

#include <limits>
#include <vector>
#include "support/propagate.hpp"
#include "support/utf8.hpp"

namespace corvel_runtime::native {

Result<void> ensure_ok(corvel_status status, corvel_error* error) {
    if (status == CORVEL_OK) {
        corvel_ffi::release_error(error);
        return {};
    }
    corvel_ffi::NativeError native;
    native.status = status;
    if (error != nullptr && error->message != nullptr)
        native.message = support::utf8::lossy(error->message);
    corvel_ffi::release_error(error);
    return std::unexpected(Error(std::move(native)));
}

void release_error(corvel_error*& error) {
    corvel_ffi::release_error(error);
    error = nullptr;
}

Result<std::string> c_string(std::string_view text, std::string_view label) {
    if (text.find('\0') != std::string_view::npos)
        return error::fail(std::string(label) + " contains an interior NUL byte");
    return std::string(text);
}

Result<std::string> path_to_cstring(const std::filesystem::path& path, std::string_view label) {
    return c_string(path.native(), label);
}

Result<std::optional<std::string>> optional_c_string(const std::optional<std::string>& text,
                                                     std::string_view label) {
    if (!text) return std::optional<std::string>{};
    ZZ_ASSIGN_OR_RETURN(auto s, c_string(*text, label));
    return std::optional<std::string>(std::move(s));
}

Result<int32_t> to_i32(uint64_t value, std::string_view field) {
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return error::fail(std::string(field) + " exceeds i32");
    return static_cast<int32_t>(value);
}

namespace {
thread_local std::vector<std::string> native_error_lines;
}

void record_native_error_line(std::string line) {
    if (native_error_lines.size() < kMaxNativeErrorLines)
        native_error_lines.push_back(std::move(line));
}

void clear_last_native_error() {
    native_error_lines.clear();
}

Error with_last_native_error(Error error) {
    std::vector<std::string> lines;
    lines.swap(native_error_lines);
    if (lines.empty()) return error;
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += "; ";
        joined += lines[i];
    }
    return Error(error.display()).with_cause(std::move(joined));
}

}  // namespace corvel_runtime::native
