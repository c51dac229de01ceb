/*
 * Carries either a value or an error code out of a call, so that failures travel as ordinary
 * return values. The general template keeps both in one variant whose index tells them apart,
 * while the void form pairs an error with a flag. The macros unwrap a result or return its error
 * from the enclosing function, whose return type must be constructible from an Error.
 */
#pragma once
// Result<T>: a value or one error code text, as the page receives it.
// A default-constructed Result is an error, so `return {};` never means success.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

struct Error {
  std::string code;
};

inline Error err(std::string code) { return Error{std::move(code)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result() : v_(Error{"uninitialised_result"}) {}
  // Implicit, so that a function can return err("code") directly.
  Result(Error e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  // The exclusions keep this catch-all from taking an Error or another Result of the same type,
  // which belong to the other constructors.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<1>, std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return v_.index() == 1; }
  explicit operator bool() const { return ok(); }

  // Check ok() first: std::get throws std::bad_variant_access on an error, and error() throws
  // likewise on a value.
  T& value() & { return std::get<1>(v_); }
  const T& value() const& { return std::get<1>(v_); }
  T&& value() && { return std::get<1>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<0>(v_).code; }
  Error take_error() && { return std::get<0>(std::move(v_)); }

 private:
  std::variant<Error, T> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() : error_{"uninitialised_result"}, ok_(false) {}
  Result(Error e) : error_(std::move(e)), ok_(false) {}  // NOLINT
  static Result success() {
    Result r;
    r.ok_ = true;
    r.error_.code.clear();
    return r;
  }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_.code; }
  Error take_error() && { return std::move(error_); }

 private:
  Error error_;
  bool ok_;
};

inline Result<void> ok() { return Result<void>::success(); }

}  // namespace base

// Two steps are needed, since ## would otherwise paste the word __LINE__ instead of its number.
#define MORVANE_CONCAT_INNER(a, b) a##b
#define MORVANE_CONCAT(a, b) MORVANE_CONCAT_INNER(a, b)

// TRY(auto x, expr): binds the value of a Result or returns its error.
#define TRY(decl, expr) TRY_IMPL(MORVANE_CONCAT(try_result_, __LINE__), decl, expr)
// Expands to several statements, so it cannot be the body of an unbraced if.
#define TRY_IMPL(tmp, decl, expr)                          \
  auto tmp = (expr);                                       \
  if (!tmp.ok()) return std::move(tmp).take_error();       \
  decl = std::move(tmp).value()

// TRY_VOID(expr): returns the error of a Result<void>.
#define TRY_VOID(expr)                                                  \
  do {                                                                  \
    auto try_void_result_ = (expr);                                     \
    if (!try_void_result_.ok()) return std::move(try_void_result_).take_error(); \
  } while (0)
