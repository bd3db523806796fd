#pragma once
// Failures as values: a value or an error, never an exception. A function
// returns its value (`return path;`) or an error (`return Error{"why"};`), and a
// Status returns `{}` when all went well. Where callers act on the kind of
// failure, the error names it with a `Code` (an enum class) too:
// `return Error{HttpError::refused, "why"};`.
//
// Reading the value of a failed result (`*result`, `result->x`) is a bug in
// the host: it is logged with the error and the process stops, never reads
// undefined memory.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace talvane {

// The code of failures that nobody tells apart by kind.
enum class NoCode { none };

template <class Code = NoCode>
struct Error {
  Code code{};
  std::string message;

  explicit Error(std::string message) : message(std::move(message)) {}
  Error(Code code, std::string message) : code(code), message(std::move(message)) {}
};
Error(const char*)->Error<>;
Error(std::string)->Error<>;
template <class Code>
Error(Code, std::string) -> Error<Code>;
template <class Code>
Error(Code, const char*) -> Error<Code>;

namespace detail {

template <class T>
inline constexpr bool is_error = false;
template <class Code>
inline constexpr bool is_error<Error<Code>> = true;

// Logs that the value of a failed result was read, and what the failure was,
// then aborts (result.cpp).
[[noreturn]] void value_of_failed_result(const std::string& error);

}  // namespace detail

template <class Code = NoCode>
struct BasicStatus {
  bool ok = true;
  std::string error;
  Code code{};

  BasicStatus() = default;  // success
  BasicStatus(Error<Code> failed)
      : ok(false), error(std::move(failed.message)), code(failed.code) {}
  // A failure of no particular kind, where the codes tell kinds apart.
  template <class Same = Code>
  requires(!std::is_same_v<Same, NoCode>) BasicStatus(Error<NoCode> failed)
      : ok(false), error(std::move(failed.message)) {}

  // The spelled-out forms, for code that has not moved to the implicit ones.
  static BasicStatus success() { return {}; }
  static BasicStatus failure(std::string message) {
    return Error<Code>(Code{}, std::move(message));
  }
  static BasicStatus failure(Code code, std::string message) {
    return Error<Code>(code, std::move(message));
  }
  explicit operator bool() const { return ok; }
};

using Status = BasicStatus<>;

template <class T, class Code = NoCode>
struct Result;

namespace detail {
template <class T>
inline constexpr bool is_result = false;
template <class T, class Code>
inline constexpr bool is_result<Result<T, Code>> = true;

// What a result of T may be built from as its value: anything that converts to T,
// but neither an error nor another result, and for a bool only a bool (a text
// given by mistake would otherwise read as true).
template <class T, class U>
concept ValueFor = std::is_convertible_v<U&&, T> && !is_error<std::remove_cvref_t<U>> &&
                   !is_result<std::remove_cvref_t<U>> &&
                   (!std::is_same_v<T, bool> || std::is_same_v<std::remove_cvref_t<U>, bool>);
}  // namespace detail

template <class T, class Code>
struct Result {
  std::optional<T> value;
  std::string error;
  Code code{};

  template <class U = T>
  requires detail::ValueFor<T, U> Result(U&& v) : value(std::in_place, std::forward<U>(v)) {}
  Result(Error<Code> failed) : error(std::move(failed.message)), code(failed.code) {}
  // A failure of no particular kind, where the codes tell kinds apart.
  template <class Same = Code>
  requires(!std::is_same_v<Same, NoCode>) Result(Error<NoCode> failed)
      : error(std::move(failed.message)) {}
  // A result whose failures have kinds passes on where the kind does not matter.
  template <class Other>
  requires(std::is_same_v<Code, NoCode> && !std::is_same_v<Other, NoCode>)
      Result(Result<T, Other> other)
      : value(std::move(other.value)), error(std::move(other.error)) {}

  // The spelled-out forms, for code that has not moved to the implicit ones.
  static Result success(T v) { return Result(std::move(v)); }
  static Result failure(std::string message) { return Error<Code>(Code{}, std::move(message)); }
  static Result failure(Code code, std::string message) {
    return Error<Code>(code, std::move(message));
  }

  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return checked(); }
  const T& operator*() const { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

 private:
  T& checked() {
    if (!value) detail::value_of_failed_result(error);
    return *value;
  }
  const T& checked() const {
    if (!value) detail::value_of_failed_result(error);
    return *value;
  }
};

}  // namespace talvane
