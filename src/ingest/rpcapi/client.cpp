/*
 * Posts a batch of commands and turns the answer into results or one error. Exec and ExecInPlace
 * both go through post, which builds the request, runs the transfer and lets only status 200
 * through. They differ in who holds the body afterwards: Exec passes a view with shared ownership,
 * ExecInPlace moves the buffer itself into the decoder.
 */
#include "ingest/rpcapi/client.h"

#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "ingest/rpcapi/request.h"
#include "ingest/rpcapi/scanner.h"

namespace vizo::rpcapi {

namespace {

// "Authorization: Basic <base64(user:pass)>".
std::string basicAuthHeader(std::string_view user, std::string_view pass) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  plain.reserve(user.size() + 1 + pass.size());
  plain.append(user).append(":").append(pass);
  std::string out = "Authorization: Basic ";
  size_t i = 0;
  for (; i + 3 <= plain.size(); i += 3) {
    // Three bytes make one 24-bit number, read out as four 6-bit digits from the top: "a:b" is
    // 0x613A62 and gives YTpi.
    uint32_t v = (uint32_t{static_cast<unsigned char>(plain[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(plain[i + 1])} << 8) |
                 uint32_t{static_cast<unsigned char>(plain[i + 2])};
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One or two bytes are left over; the missing ones count as zero and = fills the group up to
  // four. An empty user and password leave just ":", which gives Og==.
  if (size_t rest = plain.size() - i; rest > 0) {
    uint32_t v = uint32_t{static_cast<unsigned char>(plain[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(plain[i + 1])} << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

Client::Client(std::string url, std::string_view credentials, std::shared_ptr<HTTPClient> hc)
    : url_(std::move(url)), hc_(std::move(hc)) {
  // Without a colon, npos makes substr take the whole string. "a:b:c" gives user a and password
  // b:c.
  const size_t colon = credentials.find(':');
  user_ = std::string(credentials.substr(0, colon));
  if (colon != std::string_view::npos) pass_ = std::string(credentials.substr(colon + 1));
  if (!hc_) hc_ = std::make_shared<HTTPClient>();
}

std::unique_ptr<Client> NewClient(std::string url, std::string_view credentials,
                                  std::shared_ptr<HTTPClient> hc) {
  return std::make_unique<Client>(std::move(url), credentials, std::move(hc));
}

vizo::Result<HTTPClient::Response> Client::post(std::stop_token stop, std::string_view format,
                                                const std::vector<std::string>& cmds) {
  // The counter keeps this client's ids apart when two requests fall in the same second.
  seq_++;
  const std::string id =
      "vizo-" + std::to_string(Timestamp::Now().UnixSeconds()) + "-" + std::to_string(seq_);
  const std::string body = encodeRequest(id, format, cmds);
  if (auto bad = HTTPClient::CheckURL(url_)) return Fail(*bad);
  const std::vector<std::string> headers = {"Content-Type: application/json",
                                            basicAuthHeader(user_, pass_)};
  // The reader holds a reference to this local, which is enough because Post calls it only before
  // returning.
  detail::valueEnd end;
  HTTPClient::Response resp = hc_->Post(stop, url_, body, headers,
                                        [&end](std::string_view chunk) { return end.Feed(chunk); });
  // Validation refuses userinfo in the URL; this keeps a password out of
  // last_error and the log even for a client built some other way.
  const std::string prefix = "rpcapi " + WithoutUserInfo(url_);
  if (resp.status == 0) {
    return Fail(Error::Wrap(prefix, resp.err ? *resp.err : Error::New("no answer")));
  }
  if (resp.status != 200) return Fail(prefix + ": HTTP " + std::to_string(resp.status));
  // err may still be set here: with status 200 it tells what cut the body short, and the decoder
  // gets it along with the body.
  return resp;
}

vizo::Result<std::vector<CommandResult>> Client::Exec(std::stop_token stop, std::string_view format,
                                                      const std::vector<std::string>& cmds) {
  auto resp = post(stop, format, cmds);
  if (!resp) return Fail(resp.error());
  auto body = std::make_shared<const detail::PageBuffer>(std::move(resp->body));
  // Taken before the call, since body is moved from among its arguments. The view stays good
  // because moving the shared_ptr leaves the buffer where it is.
  const std::string_view text = body->view();
  return detail::decodeAnswer(WithoutUserInfo(url_), text, std::move(body), resp->err, keepRaw_);
}

vizo::Result<Answer> Client::ExecInPlace(std::stop_token stop, std::string_view format,
                                         const std::vector<std::string>& cmds) {
  auto resp = post(stop, format, cmds);
  if (!resp) return Fail(resp.error());
  return detail::decodeAnswerInPlace(WithoutUserInfo(url_), std::move(resp->body), resp->err);
}

}  // namespace vizo::rpcapi
