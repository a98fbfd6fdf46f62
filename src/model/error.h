// OError, the error value of every failing operation of the plug-in and its host, and the
// Result/Async aliases built on it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace ormix {

// An error: a message, the source file (relative to the source root) and line where it was
// raised, an error number (-128 unless the raising place gives one) and an optional cause.
// Copyable and cheap to move; immutable once built.
class OError {
 public:
  static constexpr std::int8_t kDefaultErrno = -128;

  // Raises an error with `message` at the caller's location.
  explicit OError(std::string message,
                  std::source_location where = std::source_location::current());

  // Returns a copy of this error carrying `cause`.
  OError caused_by(OError cause) const&;
  OError caused_by(OError cause) &&;
  // Returns a copy of this error carrying the error number `errno_value` (negative).
  OError with_errno(std::int8_t errno_value) &&;

  const std::string& message() const { return message_; }
  const std::string& file() const { return file_; }
  std::uint32_t line() const { return line_; }
  std::int8_t errno_value() const { return errno_; }
  // The cause, or nullptr when there is none.
  const OError* cause() const { return cause_.get(); }

  // "{message} at {file}:{line}." followed, with a cause, by " - Caused by {cause}".
  std::string to_string() const;

 private:
  std::string message_;
  std::string file_;
  std::uint32_t line_;
  std::int8_t errno_ = kDefaultErrno;
  std::shared_ptr<const OError> cause_;
};

// The messages of `error` and its causes, joined by " - Caused by ", without the places that
// raised them: to_string() less every " at {file}:{line}." part, those of errors formatted
// into a message included. For people who act on the error rather than debug it.
std::string message_chain(const OError& error);

template <class T>
using Result = std::expected<T, OError>;

// A format string that also captures where it was written; lets err() record the caller's
// location while taking format arguments.
template <class... Args>
struct LocatedFormat {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval LocatedFormat(const S& text,
                          std::source_location where = std::source_location::current())
      : format(text), where(where) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

// Raises an error whose message is formatted from `format` and `args`, at the caller's location.
template <class... Args>
OError err(LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  return OError(fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

// The same, as an unexpected value ready to be returned from a function returning Result<T>.
template <class... Args>
std::unexpected<OError> fail(LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  return std::unexpected(
      OError(fmt::format(format.format, std::forward<Args>(args)...), format.where));
}

// The error of the failed `result`, moved out of it, as an unexpected value: `return
// forward_error(x);`, or `co_return forward_error(x);` in a coroutine, passes the failure on
// as it is (message, place and cause) to a caller whose result holds any other value type.
// `result` must hold an error.
template <class T, class E>
std::unexpected<E> forward_error(std::expected<T, E>& result) {
  return std::unexpected(std::move(result.error()));
}
template <class T, class E>
std::unexpected<E> forward_error(std::expected<T, E>&& result) {
  return std::unexpected(std::move(result.error()));
}

}  // namespace ormix

template <>
struct fmt::formatter<ormix::OError> : fmt::formatter<std::string_view> {
  auto format(const ormix::OError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
