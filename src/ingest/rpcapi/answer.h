// The answer of the command interface (the request is in request.h).
//
// The answer is read with the rules of Go's encoding/json, which is what the
// switches' own clients use, so we accept and reject the same bodies:
//   - only the first JSON value counts; what follows it is never looked at;
//   - a top-level null is an empty answer; members are matched to names
//     exactly, else case-insensitively (Unicode simple folding); later
//     duplicates win; unknown members are skipped; null leaves a field as it
//     was;
//   - a member of the wrong JSON type makes the value undecodable, but only
//     after the whole value was checked for syntax (syntax errors win);
//   - invalid UTF-8 and lone surrogates in strings become U+FFFD;
//   - nesting deeper than 10000 levels is refused.
// Each element of "result" keeps its exact bytes (CommandResult::JSON), shared with
// the body rather than copied, because a full table answer is large.
//
// A caller that needs no raw JSON (the poller) can have the answer decoded in
// place instead (decodeAnswerInPlace): each text is unescaped over its own
// literal inside the body, so a full table's text exists once, in the body,
// and its pages can be given back while it is parsed. An unescaped string is
// never longer than its literal except where invalid UTF-8 becomes U+FFFD (one
// byte becomes three); a string that would outgrow its literal is finished in
// a copy of its own. Both forms accept, reject and report exactly alike.
//
// Why not Boost.JSON: its DOM forgets where each element began and ended in
// the body, rejects invalid UTF-8 instead of replacing it, and keeps only one
// of duplicate keys, so none of the above could be had without a second scan
// of our own. This decoder is that one scan (scanner.h), over a bounded view.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingest/rpcapi/page_buffer.h"

namespace vizo::rpcapi {

// The exact JSON text of one result element. Copies share the answer body.
class RawJSON {
 public:
  RawJSON() = default;
  // `owner` keeps the bytes of `text` alive.
  RawJSON(std::shared_ptr<const void> owner, std::string_view text)
      : body_(std::move(owner)), text_(text) {}
  std::string_view view() const { return text_; }
  std::string str() const { return std::string(text_); }

 private:
  std::shared_ptr<const void> body_;
  std::string_view text_;
};

// One command's answer.
struct CommandResult {
  std::string SourceDetails;  // the CLI output text
  int64_t ErrorCode = 0;      // the switch's per-command code; 0 when absent
  std::string ErrorDesc;
  std::string Warnings;
  RawJSON JSON;  // the element as received
};

// One command's answer, decoded in place: the texts point into the Answer.
struct ResultText {
  std::string_view SourceDetails;
  int64_t ErrorCode = 0;
  std::string_view ErrorDesc;
  std::string_view Warnings;
};

class Answer;

// The decoders behind Client::Exec and Client::ExecInPlace; package-private.
namespace detail {

// Decodes an answer body (status 200 already checked). `readErr` is the error
// that cut the body short, if any: it is reported when the first value is
// incomplete. The errors carry the "rpcapi <url>: " prefix. Without
// `keepRaw`, CommandResult::JSON stays empty and the body is not kept.
vizo::Result<std::vector<CommandResult>> decodeAnswer(std::string_view url,
                                                      std::shared_ptr<const std::string> body,
                                                      const std::optional<Error>& readErr,
                                                      bool keepRaw = true);

// The same over any bytes that `owner` keeps alive (CommandResult::JSON shares it).
vizo::Result<std::vector<CommandResult>> decodeAnswer(std::string_view url, std::string_view body,
                                                      std::shared_ptr<const void> owner,
                                                      const std::optional<Error>& readErr,
                                                      bool keepRaw = true);

// The same decoding, in place inside `body`, which the Answer keeps.
vizo::Result<Answer> decodeAnswerInPlace(std::string_view url, PageBuffer body,
                                         const std::optional<Error>& readErr);

}  // namespace detail

// A decoded answer that owns the body its texts live in.
class Answer {
 public:
  const std::vector<ResultText>& Results() const { return results_; }
  // Gives back the memory of text that will not be read again: the whole
  // pages within `done`, a piece of one of the texts.
  void Release(std::string_view done) { body_.Release(done); }

 private:
  friend vizo::Result<Answer> detail::decodeAnswerInPlace(std::string_view, detail::PageBuffer,
                                                          const std::optional<Error>&);
  detail::PageBuffer body_;
  std::deque<std::string> spill_;  // texts that outgrew their literal
  std::vector<ResultText> results_;
};

// The one error that means "ask again as text". Compare with Error::Is.
const Error& ErrCannotRenderJSON();

}  // namespace vizo::rpcapi
