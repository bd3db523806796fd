#pragma once
// Failures as values: a value or an error text, never an exception.
#include <optional>
#include <string>
#include <utility>

namespace talvane {

struct Status {
  bool ok = true;
  std::string error;

  static Status success() { return {}; }
  static Status failure(std::string message) { return {false, std::move(message)}; }
  explicit operator bool() const { return ok; }
};

template <class T>
struct Result {
  std::optional<T> value;
  std::string error;

  static Result success(T v) { return {std::move(v), {}}; }
  static Result failure(std::string message) { return {std::nullopt, std::move(message)}; }
  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

}  // namespace talvane
