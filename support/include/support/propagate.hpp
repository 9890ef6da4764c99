// Early return of the error held by a std::expected, in the manner of abseil's RETURN_IF_ERROR
// and ASSIGN_OR_RETURN:
//
//     ZZ_RETURN_IF_ERROR(write_file(path, text));
//     ZZ_ASSIGN_OR_RETURN(auto text, read_file(path));
//     ZZ_ASSIGN_OR_RETURN(config, parse(text), [&](const ParseError& e) { return wrap(e); });
//
// The optional last argument maps the error before it is returned (for a caller whose own error
// type differs); without it the error is returned as it is and converts to the caller's error
// type where that type is constructible from it. The expression is evaluated exactly once.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace support::propagate_detail {

template <class E>
auto unexpected_of(E&& error) {
    return std::unexpected<std::remove_cvref_t<E>>(std::forward<E>(error));
}

template <class E, class Map>
auto unexpected_of(E&& error, Map&& map) {
    using Mapped = std::remove_cvref_t<std::invoke_result_t<Map, E>>;
    return std::unexpected<Mapped>(std::forward<Map>(map)(std::forward<E>(error)));
}

}  // namespace support::propagate_detail

#define ZZ_PROPAGATE_CONCAT_INNER_(a, b) a##b
#define ZZ_PROPAGATE_CONCAT_(a, b) ZZ_PROPAGATE_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a std::expected) from the enclosing function when it holds one.
#define ZZ_RETURN_IF_ERROR(expr, ...)                                                \
    do {                                                                             \
        if (auto&& zz_propagate_result_ = (expr); !zz_propagate_result_.has_value()) \
            return ::support::propagate_detail::unexpected_of(                       \
                ::std::forward<decltype(zz_propagate_result_)>(zz_propagate_result_) \
                    .error() __VA_OPT__(, ) __VA_ARGS__);                            \
    } while (false)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define ZZ_ASSIGN_OR_RETURN(lhs, expr, ...)                                           \
    ZZ_ASSIGN_OR_RETURN_IMPL_(ZZ_PROPAGATE_CONCAT_(zz_propagate_tmp_, __LINE__), lhs, \
                              expr __VA_OPT__(, ) __VA_ARGS__)

#define ZZ_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ...)                                            \
    auto tmp = (expr);                                                                            \
    if (!tmp.has_value())                                                                         \
        return ::support::propagate_detail::unexpected_of(::std::move(tmp).error() __VA_OPT__(, ) \
                                                              __VA_ARGS__);                       \
    lhs = ::std::move(tmp).value()
