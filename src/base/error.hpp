// Error values with a chain of context texts, and Result<T> to carry them.
//
// An Error holds its texts outermost first: the last context attached is
// text(), the original failure is the innermost. Three renderings:
//   plain      fmt "{}"   : the outermost text only
//   alternate  fmt "{:#}" : every text joined by ": "
//   report()              : the multi-line form written on standard error
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovira {

class Error {
 public:
  explicit Error(std::string text, std::error_code code = {}) : code_(code) {
    chain_.push_back(std::move(text));
  }

  // An error from a system error code; the text is the system's message.
  static Error from_code(std::error_code code) { return Error(code.message(), code); }
  static Error from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }

  // Wraps this error in an outer context text.
  Error&& context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }
  Error& add_context(std::string text) & {
    chain_.insert(chain_.begin(), std::move(text));
    return *this;
  }

  const std::string& text() const { return chain_.front(); }
  // Outermost first; size() >= 1.
  std::span<const std::string> chain() const { return chain_; }
  // The texts below the outermost one, outermost first.
  std::span<const std::string> causes() const { return std::span(chain_).subspan(1); }
  // The system error code of the innermost failure, if it came from one.
  std::error_code code() const { return code_; }

  std::string alternate() const;
  // "<outer>" then, when there are causes, "\n\nCaused by:" and the causes,
  // one cause indented by four spaces, several numbered in five columns.
  // No trailing line end.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
  std::error_code code_;
};

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>);

 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds a context text when this holds an error.
  Result&& context(std::string text) && {
    if (!ok()) error().add_context(std::move(text));
    return std::move(*this);
  }
  // Like context(), but the text is only made on failure.
  template <class F>
  Result&& with_context(F&& make_text) && {
    if (!ok()) error().add_context(std::forward<F>(make_text)());
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  Error& error() & { return *err_; }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

  Result&& context(std::string text) && {
    if (err_) err_->add_context(std::move(text));
    return std::move(*this);
  }
  template <class F>
  Result&& with_context(F&& make_text) && {
    if (err_) err_->add_context(std::forward<F>(make_text)());
    return std::move(*this);
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tovira

// Propagation helpers. TV_TRY declares `decl` from the value of a Result, or
// returns its error; the _CTX forms wrap the error in a context text that is
// formatted only on failure; the TV_CO_ forms are for coroutines.
#define TV_CAT_(a, b) a##b
#define TV_CAT(a, b) TV_CAT_(a, b)

#define TV_TRY_IMPL_(tmp, ret, decl, expr) \
  auto&& tmp = (expr);                     \
  if (!tmp.ok()) ret std::move(tmp).error(); \
  decl = std::move(tmp).value()

#define TV_TRY_CTX_IMPL_(tmp, ret, decl, expr, ...)                                        \
  auto&& tmp = (expr);                                                                      \
  if (!tmp.ok()) ret std::move(tmp).error().context(fmt::format(__VA_ARGS__)); \
  decl = std::move(tmp).value()

#define TV_CHECK_IMPL_(tmp, ret, expr) \
  do {                                 \
    auto&& tmp = (expr);               \
    if (!tmp.ok()) ret std::move(tmp).error(); \
  } while (0)

#define TV_CHECK_CTX_IMPL_(tmp, ret, expr, ...)                                  \
  do {                                                                             \
    auto&& tmp = (expr);                                                           \
    if (!tmp.ok()) ret std::move(tmp).error().context(fmt::format(__VA_ARGS__)); \
  } while (0)

#define TV_TRY(decl, expr) TV_TRY_IMPL_(TV_CAT(tv_try_, __LINE__), return, decl, expr)
#define TV_TRY_CTX(decl, expr, ...) TV_TRY_CTX_IMPL_(TV_CAT(tv_try_, __LINE__), return, decl, expr, __VA_ARGS__)
#define TV_CHECK(expr) TV_CHECK_IMPL_(TV_CAT(tv_try_, __LINE__), return, expr)
#define TV_CHECK_CTX(expr, ...) TV_CHECK_CTX_IMPL_(TV_CAT(tv_try_, __LINE__), return, expr, __VA_ARGS__)

#define TV_CO_TRY(decl, expr) TV_TRY_IMPL_(TV_CAT(tv_try_, __LINE__), co_return, decl, expr)
#define TV_CO_TRY_CTX(decl, expr, ...) TV_TRY_CTX_IMPL_(TV_CAT(tv_try_, __LINE__), co_return, decl, expr, __VA_ARGS__)
#define TV_CO_CHECK(expr) TV_CHECK_IMPL_(TV_CAT(tv_try_, __LINE__), co_return, expr)
#define TV_CO_CHECK_CTX(expr, ...) TV_CHECK_CTX_IMPL_(TV_CAT(tv_try_, __LINE__), co_return, expr, __VA_ARGS__)

// "{}" prints the outermost text, "{:#}" the alternate form.
template <>
struct fmt::formatter<tovira::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for tovira::Error");
    return it;
  }
  template <class Ctx>
  auto format(const tovira::Error& e, Ctx& ctx) const {
    if (alternate) return fmt::format_to(ctx.out(), "{}", e.alternate());
    return fmt::format_to(ctx.out(), "{}", e.text());
  }
};
