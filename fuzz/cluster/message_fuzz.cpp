// Everything another member sends comes off the network: a question's
// target, an answer (status line and body), a heartbeat, and the cursors
// clients hand back. Each decoder must refuse or accept without a fault, an
// accepted heartbeat must encode back to itself, an accepted answer body
// must render to text that reads back to the same rendering, and merging
// any body with a good one must keep the good one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/internal/cluster_merge.h"
#include "api/internal/json_tree.h"
#include "cluster/wire.h"

using namespace vizo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)cluster::DecodeTarget(in);
  (void)api::decodeClusterCursor(in);

  if (auto beat = cluster::DecodeBeat(in)) {
    auto again = cluster::DecodeBeat(cluster::EncodeBeat(*beat));
    if (!again || again->member != beat->member || again->vantages != beat->vantages ||
        again->leaving != beat->leaving) {
      std::abort();
    }
  }

  std::string_view body = in;
  if (auto reply = cluster::DecodeReply(in)) body = reply->body;
  if (auto tree = api::ReadTree(body)) {
    std::string once;
    api::JSONWriter w(once);
    api::WriteTree(w, *tree);
    auto back = api::ReadTree(once);
    if (!back) std::abort();
    std::string twice;
    api::JSONWriter w2(twice);
    api::WriteTree(w2, *back);
    if (once != twice) std::abort();
  }

  static const std::string good =
      R"([{"id": "r1", "kind": "bmp", "session": {}, "last_error": "", "ribs": []}])";
  const std::string text(body);
  api::Merged m = api::MergeVantages({{"a", true, 200, good}, {"b", true, 200, text}}, {"r1"});
  if (m.body.find("\"a/r1\"") == std::string::npos) std::abort();
  (void)api::MergePrefix({{"a", true, 200, text}}, {});
  (void)api::ReadPagePart(api::PageKind::kSearch, text);
  (void)api::ReadPagePart(api::PageKind::kHistory, text);
  (void)api::ReadError(text);
  return 0;
}
