// Errors are values: a fallible operation gives Result<T, E>, its value or
// its error. The core's error is `CoreError`; the command layer and the shell
// carry their own (a command error, a refused call, the shell's text).
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace corv {

template <class T, class E = CoreError>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<T, E>, "a value and an error of one type cannot be told apart");

public:
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}
    // An error given as what it is built from (a text for a text error), when
    // that could not also be the value.
    template <class G>
        requires(std::is_constructible_v<E, G &&> && !std::is_constructible_v<T, G &&> &&
                 !std::is_same_v<std::decay_t<G>, E> && !std::is_same_v<std::decay_t<G>, Result>)
    Result(G&& g) : v_(std::in_place_index<1>, E(std::forward<G>(g))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E e) : e_(std::move(e)) {}
    template <class G>
        requires(std::is_constructible_v<E, G &&> && !std::is_same_v<std::decay_t<G>, E> &&
                 !std::is_same_v<std::decay_t<G>, Result>)
    Result(G&& g) : e_(E(std::forward<G>(g))) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }
    const E& error() const& { assert(!ok()); return *e_; }
    E&& error() && { assert(!ok()); return std::move(*e_); }

private:
    std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace corv

// Early return of the error of a Result expression, whatever its error type;
// the enclosing function's result must be constructible from that error.
#define CORV_TRY(expr) CORV_TRY_WITH(return, expr)

// The same with the returning keyword given (`co_return` in a coroutine).
#define CORV_TRY_WITH(returning, expr)                                  \
    do {                                                                \
        auto&& corv_try_r_ = (expr);                                    \
        if (!corv_try_r_.ok()) returning std::move(corv_try_r_).error(); \
    } while (0)
