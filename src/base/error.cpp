/*
 * Builds errors as shared immutable nodes: each factory allocates a new node, and the wrapping
 * ones also store a copy of the cause, which shares the cause's node. Is and HasKind then walk
 * that chain from the newest error to the oldest.
 */
#include "base/error.h"

namespace vizo {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr}));
}

Error Error::OfKind(const ErrorKind& kind, std::string text) {
  // Only the address of kind is kept, so it must outlive the errors that carry it.
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, &kind}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::make_shared<const Error>(cause), nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  return WithCause(std::move(text), cause);
}

Error Error::WrapKind(const ErrorKind& kind, std::string_view prefix, const Error& cause) {
  std::string text;
  text.append(prefix).append(": ").append(cause.Text());
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::make_shared<const Error>(cause), &kind}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Node pointers are compared, so a copy of a sentinel still matches it.
    if (e->n_ == target.n_) return true;
  }
  return false;
}

bool Error::HasKind(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->n_->kind == &kind) return true;
  }
  return false;
}

}  // namespace vizo
