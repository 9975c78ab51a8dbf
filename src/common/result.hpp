/*
 * Carries either a value or an error in one variant, where index 0 is the value and index 1 is the
 * error. Functions return `err(x)`, which converts into any Result whose error type can be built
 * from x. Because the error always arrives wrapped in Err, this works even when T and E are the
 * same type, as in Result<std::string, std::string>. Result<void, E> keeps only the error and a
 * failure flag.
 */
#pragma once
// A value or an error, for functions whose failures are ordinary results.
#include <string>
#include <utility>
#include <variant>

namespace tarnel {

template <class E>
struct Err {
  E error;
};
// Decaying the type lets a string literal or a reference be wrapped as a plain value.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E = std::string>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Any Err<F> converts here as long as E can be built from F, so err("text") fits a Result with a
  // std::string error.
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Like std::get, this throws std::bad_variant_access when the Result holds an error, so test
  // ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {};

template <class E>
class Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Err<F> e) : err_(E(std::move(e.error))), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  // Stays default-constructed on success, so error() on a successful Status gives an empty E.
  E err_{};
  bool failed_ = false;
};

using Status = Result<void, std::string>;

}  // namespace tarnel
