#pragma once
// The error chain: every failure is a value that carries its own text, an
// optional typed payload and the error it wraps.

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tools {

class Error {
 public:
  // A leaf error with the given text.
  explicit Error(std::string text);

  // An error with an explicit text, a typed payload and an optional cause. The
  // text is taken as the whole text: it is not extended with the cause's.
  template <class T>
  static Error WithPayload(std::string text, T payload, std::optional<Error> cause = std::nullopt) {
    return Error(std::move(text), std::any(std::move(payload)), std::move(cause));
  }

  // Wraps this error under a message: the text becomes "message: cause".
  [[nodiscard]] Error Wrap(std::string_view message) const;

  // The whole text of the error (with its causes where wrapped).
  const std::string& Text() const { return node_->text; }

  // The wrapped error, if any.
  std::optional<Error> Cause() const;

  // The innermost error of the chain.
  Error Root() const;

  const std::any& Payload() const { return node_->payload; }

  // Searches this error and its chain of causes for a payload of type T.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::any payload;
    std::shared_ptr<const Node> cause;
  };

  Error(std::string text, std::any payload, std::optional<Error> cause);
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// What an operation that can fail returns: its value (none for Status) or its
// error. It is the standard expected, made a type of our own only so that a
// caller cannot drop it unseen: an alias cannot carry [[nodiscard]]. A result
// that is really meant to be dropped goes through Ignore, with the reason
// where it stands.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// Drops a result on purpose; the call says why.
template <class T>
void Ignore(const Result<T>&) {}

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected(std::move(err));
}
// Wraps a cause under a message and returns it as a failed result.
inline std::unexpected<Error> Fail(const Error& cause, std::string_view message) {
  return std::unexpected(cause.Wrap(message));
}

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.Text();
}

}  // namespace tools

// Errors print as their whole text ("%v").
template <>
struct fmt::formatter<tools::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tools::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
