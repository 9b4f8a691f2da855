// The error value that every fallible operation of the system returns.
//
// An `Error` is a chain of links, outermost first: the message a caller added
// last, then each cause down to the root. A link may carry a typed code (the
// fixed-message enums of the library-like modules, as std::error_code) and a
// failure kind that reaches control clients. Printed, a chain reads as the
// messages joined by ": ".
//
// Values are plain data: copy and move freely, share nothing between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace support {

// What a control client can act on. The numbering and the names are part of
// the control protocol; NoRoom (the far side's disk is full, which lasts
// only until room is made) came last.
enum class FailKind : std::uint8_t { NotReachable, Refused, WrongCode, Cancelled, NotStarted, Other, NoRoom };

[[nodiscard]] std::string_view to_string(FailKind kind);

// An error category whose codes imply a failure kind (a time-out is
// NotReachable, a peer's application close is Refused, ...). Modules derive
// their categories from it where their errors reach control clients; a
// classified `Error::failed` link still wins over any such code.
class ClassifiedCategory : public std::error_category {
 public:
  virtual std::optional<FailKind> kind_of(int code) const = 0;
};

// Errors of the runtime helpers that every module shares.
enum class CommonError {
  TimedOut = 1,  // "deadline has elapsed": an awaited operation ran past its deadline
  Cancelled,     // "operation cancelled"
  Closed,        // "channel closed"
};
const ClassifiedCategory& common_category();
inline std::error_code make_error_code(CommonError e) { return {static_cast<int>(e), common_category()}; }

struct ErrorLink {
  std::string message;
  std::error_code code;           // empty for a plain message
  std::optional<FailKind> kind;   // set on a classified failure
  // A link that stands for its cause: it carries its code (and its own
  // fallback message) but is left out of the printed text.
  bool transparent = false;
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message);
  explicit Error(std::error_code code);                       // message: code.message()
  Error(std::error_code code, std::string message);          // a code whose text has a payload
  // A classified failure: its message is `why`, and it ends the chain.
  static Error failed(FailKind kind, std::string why);
  // The system's error for `errno_value`, e.g. "No such file or directory (os error 2)".
  static Error from_errno(int errno_value);
  // A transparent wrapper: `code` names the wrapping variant, `source` is
  // what it stands for. It prints as `source` does; message() gives the
  // code's text (the variant's own fallback message).
  static Error transparent(std::error_code code, Error source);

  // Adds an outer message; the old chain becomes its causes.
  Error&& context(std::string message) &&;
  Error& context(std::string message) &;
  // Appends `cause`'s chain beneath this one.
  Error&& caused_by(Error cause) &&;

  const std::string& message() const { return chain_.front().message; }
  std::error_code code() const { return chain_.front().code; }
  std::span<const ErrorLink> chain() const { return chain_; }
  // The causes of the outermost message, outermost first.
  std::span<const ErrorLink> causes() const { return std::span(chain_).subspan(1); }

  // The first link whose code belongs to `category`, outermost first.
  const ErrorLink* find(const std::error_category& category) const;
  bool has(std::error_code code) const;
  template <class Enum>
    requires std::is_error_code_enum_v<Enum>
  bool is(Enum e) const { return code() == std::error_code(e); }

  // "message: cause: cause"
  std::string to_string() const;

 private:
  Error() = default;
  std::vector<ErrorLink> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
template <class Enum>
  requires std::is_error_code_enum_v<Enum>
std::unexpected<Error> fail(Enum e) {
  return std::unexpected(Error(std::error_code(e)));
}

// Adds context to the error of a result, leaving a value untouched.
template <class T>
std::expected<T, Error> with_context(std::expected<T, Error> r, std::string message) {
  if (!r) r.error().context(std::move(message));
  return r;
}

}  // namespace support

// Propagate the error of an expression's result, binding its value.
#define QIV_CONCAT_(a, b) a##b
#define QIV_CONCAT(a, b) QIV_CONCAT_(a, b)
#define QIV_TRY_IMPL_(tmp, decl, expr, ret)                          \
  auto tmp = (expr);                                                 \
  if (!tmp) ret std::unexpected(std::move(tmp).error());             \
  decl = std::move(*tmp)
#define QIV_TRY_VOID_IMPL_(tmp, expr, ret)                           \
  if (auto tmp = (expr); !tmp) ret std::unexpected(std::move(tmp).error())
// QIV_TRY(auto x, f());   QIV_TRY_VOID(g());   and the co_ variants in coroutines.
#define QIV_TRY(decl, expr) QIV_TRY_IMPL_(QIV_CONCAT(qiv_try_, __LINE__), decl, expr, return)
#define QIV_TRY_VOID(expr) QIV_TRY_VOID_IMPL_(QIV_CONCAT(qiv_try_, __LINE__), expr, return)
#define QIV_CO_TRY(decl, expr) QIV_TRY_IMPL_(QIV_CONCAT(qiv_try_, __LINE__), decl, expr, co_return)
#define QIV_CO_TRY_VOID(expr) QIV_TRY_VOID_IMPL_(QIV_CONCAT(qiv_try_, __LINE__), expr, co_return)

template <>
struct std::is_error_code_enum<support::CommonError> : std::true_type {};

template <>
struct fmt::formatter<support::Error> : fmt::formatter<std::string_view> {
  auto format(const support::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<support::FailKind> : fmt::formatter<std::string_view> {
  auto format(support::FailKind k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(support::to_string(k), ctx);
  }
};
