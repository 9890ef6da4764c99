#include <corvel_runtime/error.hpp>

#include <fmt/format.h>

#include "support/text.hpp"
#include "support/utf8.hpp"

namespace corvel_runtime::error {

std::string Error::alternate() const {
    std::string out = message_;
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

Error Error::context(std::string context) const {
    Error e(std::move(context));
    e.causes_.push_back(message_);
    e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
    return e;
}

Error Error::partial_batch(const Error& inner, size_t executed) {
    Error e = inner.context("batch executed " + std::to_string(executed)
                            + " request(s) before failing: " + inner.display());
    e.executed_ = executed;
    return e;
}

Error Error::with_cause(std::string cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
}

std::string debug_quote(std::string_view text) {
    return support::debug_quoted(support::utf8::lossy(text));
}

}  // namespace corvel_runtime::error
