#include "ingest/rpcapi/http.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace vizo::rpcapi {
namespace {

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

const Error& ErrCanceled() {
  static const Error e = Error::New("request canceled");
  return e;
}

struct HTTPClient::Impl {
  HTTPOptions opts;
  // Every request runs on a fresh copy of `configured`: libcurl 7.88 keeps a
  // pointer to the last header it stored across requests on one handle, and
  // a response whose first header line is a continuation (obsolete folding)
  // extends that header after the next request has freed it, a write to
  // freed memory that any switch could provoke. A handle that never served
  // a request has no such header, so the line fails the transfer instead.
  // The connections live in `multi`, so the copies still reuse them.
  CURL* configured = nullptr;
  CURL* easy = nullptr;  // the request in flight's copy
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;  // TLS sessions, which a handle would keep to itself
  char errbuf[CURL_ERROR_SIZE] = {};

  // The request in flight.
  detail::PageBuffer* body = nullptr;
  const Reader* reader = nullptr;
  long status = 0;
  bool enough = false;    // the reader has what it needs
  bool skipped = false;   // not a 200: the body is not wanted
  bool capped = false;    // the body outgrew opts.max_body
  bool nomem = false;     // no memory for the body
  uint64_t received = 0;  // body bytes seen, kept or not

  static constexpr uint64_t kDrainLimit = 64 * 1024;

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* im = static_cast<Impl*>(ud);
    const size_t len = size * n;
    if (im->status == 0) curl_easy_getinfo(im->easy, CURLINFO_RESPONSE_CODE, &im->status);
    if (im->status != 200) {
      im->skipped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    im->received += len;
    if (im->enough) return len;  // the short rest after the answer, read to keep the connection
    if (len > im->opts.max_body - im->body->size()) {
      im->capped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (im->body->empty()) {
      curl_off_t cl = -1;
      curl_easy_getinfo(im->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
      // The announced size is a hint only: a longer body still grows (up to
      // the cap), a shorter one leaves untouched pages that cost nothing.
      if (cl > 0 && static_cast<size_t>(cl) <= im->opts.max_body) {
        (void)im->body->Reserve(static_cast<size_t>(cl));
      }
    }
    if (!im->body->Append(std::string_view(p, len))) {
      im->nomem = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if ((*im->reader)(std::string_view(p, len))) {
      im->enough = true;
      // The caller has its value. A short known rest is read and dropped so
      // that the connection can serve the next poll; anything else (no
      // length, or a switch that keeps sending) ends the transfer here.
      curl_off_t cl = -1;
      curl_easy_getinfo(im->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
      if (cl < 0 || static_cast<uint64_t>(cl) < im->received ||
          static_cast<uint64_t>(cl) - im->received > kDrainLimit) {
        return CURL_WRITEFUNC_ERROR;
      }
    }
    return len;
  }
};

HTTPClient::HTTPClient(HTTPOptions opts) : impl_(std::make_unique<Impl>()) {
  globalInit();
  Impl& im = *impl_;
  im.opts = std::move(opts);
  im.configured = curl_easy_init();
  im.multi = curl_multi_init();
  im.share = curl_share_init();
  curl_share_setopt(im.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  CURL* e = im.configured;
  curl_easy_setopt(e, CURLOPT_SHARE, im.share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(im.opts.timeout.ns / 1'000'000));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = im.opts.ca_file;
  if (ca.empty()) {
    const char* env = std::getenv("SSL_CERT_FILE");
    if (env != nullptr) ca = env;
  }
  if (!ca.empty()) {
    // Trust exactly this file, not the system's directory besides it.
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // Proxies from the environment are used, but never for loopback, whose
  // addresses a proxy would resolve on its own host.
  std::string noProxy;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      noProxy = v;
      break;
    }
  }
  if (noProxy != "*") {
    noProxy += std::string(noProxy.empty() ? "" : ",") + "localhost,127.0.0.0/8,::1";
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, im.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &im);
}

HTTPClient::~HTTPClient() {
  curl_multi_cleanup(impl_->multi);
  curl_easy_cleanup(impl_->configured);
  curl_share_cleanup(impl_->share);
}

std::optional<Error> HTTPClient::CheckURL(const std::string& url) {
  globalInit();
  CURLU* u = curl_url();
  // Any scheme is a well-formed URL; the transport refuses all but HTTP(S).
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return std::nullopt;
  return Error::New("parse " + Quote(WithoutUserInfo(url)) + ": " + curl_url_strerror(rc));
}

HTTPClient::Response HTTPClient::Post(std::stop_token stop, const std::string& url,
                                      std::string_view body,
                                      const std::vector<std::string>& headers,
                                      const Reader& enough) {
  MutexLock lock(mu_);
  Impl& im = *impl_;
  Response resp;
  im.body = &resp.body;
  im.reader = &enough;
  im.status = 0;
  im.enough = im.skipped = im.capped = im.nomem = false;
  im.received = 0;
  im.errbuf[0] = '\0';

  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  // curl's own defaults that the switch has no use for.
  hl = curl_slist_append(hl, "Accept:");
  hl = curl_slist_append(hl, "Expect:");

  CURL* e = curl_easy_duphandle(im.configured);
  if (e == nullptr) {
    curl_slist_free_all(hl);
    resp.err = Error::New("out of memory for the request");
    return resp;
  }
  im.easy = e;
  curl_easy_setopt(e, CURLOPT_SHARE, im.share);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hl);

  CURLcode rc = CURLE_OK;
  bool canceled = false;
  curl_multi_add_handle(im.multi, e);
  {
    CURLM* m = im.multi;
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    bool finished = false;
    while (!finished) {
      if (stop.stop_requested()) {
        canceled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          rc = msg->data.result;
          finished = true;
        }
      }
      if (mc == CURLM_OK && !finished && running > 0)
        mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        rc = CURLE_RECV_ERROR;
        std::snprintf(im.errbuf, sizeof im.errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (!finished && running == 0) finished = true;  // done, message already taken
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(im.multi, e);
  curl_easy_cleanup(e);
  im.easy = nullptr;
  curl_slist_free_all(hl);
  im.body = nullptr;
  im.reader = nullptr;

  resp.status = status;
  if (status != 0 && status != 200) {
    resp.body.Clear();  // never read
    return resp;
  }
  if (im.enough) return resp;
  if (canceled) {
    resp.err = ErrCanceled();
  } else if (im.capped) {
    resp.err = Error::New("answer body exceeds the limit of " + std::to_string(im.opts.max_body) +
                          " bytes");
  } else if (im.nomem) {
    resp.err = Error::New("answer body: out of memory after " + std::to_string(resp.body.size()) +
                          " bytes");
  } else if (rc == CURLE_BAD_FUNCTION_ARGUMENT && im.errbuf[0] == '\0') {
    // libcurl's header store refusing a line, a continuation with no header
    // before it: the switch's fault, not a bad argument of ours.
    resp.err = Error::New("malformed response header");
  } else if (rc != CURLE_OK) {
    resp.err = Error::New(im.errbuf[0] != '\0' ? std::string(im.errbuf) : curl_easy_strerror(rc));
  }
  return resp;
}

}  // namespace vizo::rpcapi
