// Errors as values.
//
// An Error is an immutable, cheaply copied message with an optional cause, the
// C++ form of Go's wrapped errors: Wrap("read config x", cause) has the text
// "read config x: " + cause.Text() and keeps `cause` reachable, so a caller far
// up can ask Is(sentinel) or HasKind(kind) without parsing text.
//
//   static const Error ErrClosed = Error::New("closed");   // a sentinel
//   Error e = Error::Wrap("bmp: listen :5000", ErrClosed);
//   e.Is(ErrClosed)  // true: identity, not text equality
//
// Errors never cross a module boundary as exceptions; see result.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vizo {

// A family of errors that callers test for (Go's error types), e.g. a parse
// failure of a switch's output. Compared by address.
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  // A new error with this text and no cause (Go's errors.New).
  static Error New(std::string text);
  // A new error of a kind, with an optional cause whose text is not added.
  static Error OfKind(const ErrorKind& kind, std::string text);
  // text = prefix + ": " + cause.Text(); cause stays reachable.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // Full control of the text (Go's fmt.Errorf with %w anywhere in the format).
  static Error WithCause(std::string text, const Error& cause);
  // Wrap, and tag the new error with a kind.
  static Error WrapKind(const ErrorKind& kind, std::string_view prefix, const Error& cause);

  const std::string& Text() const { return n_->text; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return n_->cause ? &*n_->cause : nullptr; }
  const ErrorKind* Kind() const { return n_->kind; }

  // True when this error or any error in its cause chain is `target` itself.
  bool Is(const Error& target) const;
  // True when this error or any in its cause chain has this kind.
  bool HasKind(const ErrorKind& kind) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    const ErrorKind* kind = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  std::shared_ptr<const Node> n_;
};

}  // namespace vizo
