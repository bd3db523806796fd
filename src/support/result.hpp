#pragma once
// Failures as values: a value or an error text, never an exception. Where
// callers act on the kind of failure, `Code` (an enum class) names it too.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace talvane {

// The code of failures that nobody tells apart by kind.
enum class NoCode { none };

template <class Code = NoCode>
struct BasicStatus {
  bool ok = true;
  std::string error;
  Code code{};

  static BasicStatus success() { return {}; }
  static BasicStatus failure(std::string message) { return {false, std::move(message), Code{}}; }
  static BasicStatus failure(Code code, std::string message) {
    return {false, std::move(message), code};
  }
  explicit operator bool() const { return ok; }
};

using Status = BasicStatus<>;

template <class T, class Code = NoCode>
struct Result {
  std::optional<T> value;
  std::string error;
  Code code{};

  static Result success(T v) { return {std::move(v), {}, Code{}}; }
  static Result failure(std::string message) { return {std::nullopt, std::move(message), Code{}}; }
  static Result failure(Code code, std::string message) {
    return {std::nullopt, std::move(message), code};
  }

  Result() = default;
  Result(std::optional<T> value, std::string error, Code code)
      : value(std::move(value)), error(std::move(error)), code(code) {}
  // A result whose failures have kinds passes on where the kind does not matter.
  template <class Other>
  requires(std::is_same_v<Code, NoCode> && !std::is_same_v<Other, NoCode>)
      Result(Result<T, Other> other)
      : value(std::move(other.value)), error(std::move(other.error)) {}

  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

}  // namespace talvane
