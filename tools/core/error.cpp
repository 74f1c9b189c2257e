/*
 * Errors are immutable nodes shared by pointer, so Wrap, Cause and Root copy only pointers, and a
 * wrapped chain reuses its inner nodes. Each node stores its full text, so Text never walks the
 * chain.
 */
#include "tools/core/error.hpp"

namespace tools {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), {}, nullptr})) {}

Error::Error(std::string text, std::any payload, std::optional<Error> cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::move(payload), cause ? cause->node_ : nullptr})) {}

Error Error::Wrap(std::string_view message) const {
  std::string text;
  // One allocation covers the message, ": " and the cause's text. For example, wrapping "no such
  // file" in "open" reserves 4 + 2 + 12 = 18 bytes.
  text.reserve(message.size() + 2 + node_->text.size());
  text.append(message).append(": ").append(node_->text);
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, node_}));
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Error::Root() const {
  auto n = node_;
  while (n->cause) n = n->cause;
  return Error(n);
}

}  // namespace tools
