/*
 * Lets a function return either a value or an Error, and lets its caller unwrap the value or
 * return early with a step name put before the error text. Where the standard expected type is
 * usable, Result is an alias of it; otherwise a class over std::variant offers the same calls.
 * Both branches define Unexpected, which the macros use to build the failing return, so calling
 * code reads the same either way.
 */
#ifndef RW_COMMON_RESULT_H_
#define RW_COMMON_RESULT_H_

#include <utility>

#include "common/error.h"

#if defined(__cpp_concepts) && __cpp_concepts >= 202002L && __has_include(<expected>)
#include <expected>
#define RW_HAVE_STD_EXPECTED 1
#else
#include <cassert>
#include <type_traits>
#include <variant>
#endif

namespace rw {

#if defined(RW_HAVE_STD_EXPECTED)

// A value or the Error that prevented it.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }

#else

// clang 14 (the fuzzing compiler) lacks the concepts level that libstdc++'s
// <expected> asks for; this keeps the subset of std::expected the tree uses.
struct UnexpectedError {
  Error error;
};
// A wrapper type of its own keeps a failure distinct from a value, even for a T that could be
// built from an Error.
inline UnexpectedError Unexpected(Error err) { return UnexpectedError{std::move(err)}; }

template <class T>
class Result {
 public:
  using value_type = T;
  // Alternatives are chosen by index, 0 for the value and 1 for the error, which stays unambiguous
  // even if T is Error.
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Excluding Result leaves copies and moves to their own constructors, and excluding
  // UnexpectedError sends failures to the constructor below.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, UnexpectedError>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(UnexpectedError u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // std::get throws std::bad_variant_access when the other alternative is held; the same goes for
  // the operators and error() below.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& other) const& {
    // `other` is converted only on failure; on success the stored value is copied, not moved.
    return has_value() ? value() : static_cast<T>(std::forward<U>(other));
  }

 private:
  std::variant<T, Error> v_;
};

#endif

}  // namespace rw

// The paste needs two levels: ## blocks expansion of its operands, so pasting directly would glue
// on the text __LINE__ instead of, say, 65. The line number keeps several uses in one scope apart,
// provided they sit on different lines.
#define RW_CONCAT_INNER_(a, b) a##b
#define RW_CONCAT_(a, b) RW_CONCAT_INNER_(a, b)

// RW_TRY(auto node, Decode(bytes), "decode node"): declares `node` from the value
// of a Result, or returns Unexpected(Errorf("decode node: {}", error)).
#define RW_TRY(decl, expr, step)                                                  \
  auto RW_CONCAT_(rw_try_, __LINE__) = (expr);                                    \
  if (!RW_CONCAT_(rw_try_, __LINE__).has_value())                                 \
    return ::rw::Unexpected(::rw::Errorf(step ": {}", RW_CONCAT_(rw_try_, __LINE__).error())); \
  decl = std::move(*RW_CONCAT_(rw_try_, __LINE__))

// The same with co_return, for coroutines.
#define RW_CO_TRY(decl, expr, step)                                               \
  auto RW_CONCAT_(rw_try_, __LINE__) = (expr);                                    \
  if (!RW_CONCAT_(rw_try_, __LINE__).has_value())                                 \
    co_return ::rw::Unexpected(::rw::Errorf(step ": {}", RW_CONCAT_(rw_try_, __LINE__).error())); \
  decl = std::move(*RW_CONCAT_(rw_try_, __LINE__))

#endif  // RW_COMMON_RESULT_H_
