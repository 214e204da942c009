// Error values.
//
// Every fallible function returns Result<T> (std::expected<T, Error>). An Error
// is immutable and cheap to copy (it shares its node). It carries:
//   - a message (the full text, as the user sees it),
//   - the errors it wraps (one for a wrapped error, several for a joined one),
//   - an identity, so sentinels can be recognised anywhere in a chain,
//   - optionally a typed payload (for example an API status), found with As<T>.
//
//   Error cause = ...;
//   return Errorf("unable to start manager: {}", cause);   // wraps cause
//   if (Is(err, ErrWaiting)) ...                            // identity test
//   if (auto* st = As<StatusPayload>(err)) ...              // typed look-up
//
// Errorf formats with fmt. Every argument of type Error is formatted as its
// message and becomes a wrapped cause, like Go's "%w". To mention an error
// without wrapping it, pass err.Message().
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeindex>
#include <vector>

namespace jw {

class Error {
 public:
  // A plain error with a message and nothing wrapped.
  explicit Error(std::string message);

  // A process-wide sentinel: compare with Is(). Define sentinels as
  // `inline const Error ErrFoo = Error::Sentinel("text");`.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error with text `message` that wraps `causes` (text is not derived).
  static Error Wrap(std::string message, std::vector<Error> causes);

  // An error carrying a typed payload that As<T>() finds anywhere in a chain.
  template <typename T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
    Error e = Wrap(std::move(message), std::move(causes));
    e.node_->payload = std::make_shared<const T>(std::move(payload));
    e.node_->payload_type = std::type_index(typeid(T));
    return e;
  }

  const std::string& Message() const { return node_->message; }
  const std::vector<Error>& Causes() const { return node_->causes; }

  // Same identity (the same created error, or a copy of it).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  template <typename T>
  const T* Payload() const {
    if (node_->payload && node_->payload_type == std::type_index(typeid(T))) {
      return static_cast<const T*>(node_->payload.get());
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  std::shared_ptr<Node> node_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for `return Fail(err);` in functions returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// True when `err` or anything it wraps (depth first) is `target`.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain of `err`, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& cause : err.Causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

// Joins errors: the text is the members' texts separated by line feeds; each
// member stays testable. Returns nothing for an empty list.
std::optional<Error> Join(std::vector<Error> errors);

namespace detail {
template <typename A>
void CollectCause(std::vector<Error>& causes, const A& arg) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) causes.push_back(arg);
}
}  // namespace detail

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (causes.empty()) return Error(std::move(text));
  return Error::Wrap(std::move(text), std::move(causes));
}

// System errors. The payload is the std::error_code, so callers can test
// the errno anywhere in a chain with IsErrno(). The text follows the usual
// form "<op> <path>: <strerror>" (for example
// "open /x/y.pid: no such file or directory"); an empty `what` gives just the
// system's text.
Error ErrnoError(int errnum, std::string_view what = {});
bool IsErrno(const Error& err, int errnum);

}  // namespace jw

template <>
struct fmt::formatter<jw::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const jw::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
