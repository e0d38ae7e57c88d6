// A value or a typed failure, for code paths whose callers branch on the
// kind of failure (decoders, framing, token parsing) rather than on a text.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace tovira::proto {

template <class T, class E>
class [[nodiscard]] Expected {
  static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>);

 public:
  using value_type = T;
  using error_type = E;
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace tovira::proto

// Declares `decl` from an Expected's value or returns its error unchanged.
#define TV_PROTO_CAT_(a, b) a##b
#define TV_PROTO_CAT(a, b) TV_PROTO_CAT_(a, b)
#define TV_PROTO_TRY_IMPL_(tmp, decl, expr)  \
  auto&& tmp = (expr);                       \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define TV_PROTO_TRY(decl, expr) TV_PROTO_TRY_IMPL_(TV_PROTO_CAT(tv_proto_try_, __LINE__), decl, expr)
