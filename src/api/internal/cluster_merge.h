// Merging members' answers to one question into the answer of the cluster.
//
// Each member's body is read with limits (json_tree.h) and checked against
// the schema of its endpoint: the records' keys and their JSON types. A
// member whose answer is missing, not 200, or off its schema counts as
// missing and is named in `partial`; it never fails the whole answer. Only
// the keys of the schema are carried over, so a member cannot smuggle
// anything else into the answer.
//
// Answers are given in member-name order and merged in that order; within a
// member its own order (registration order) stands. A vantage id that more
// than one member holds is shown as "member/vantage".
//
// Pure functions over values; nothing here is shared between threads.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/cluster.h"
#include "api/internal/json_tree.h"
#include "base/time.h"

namespace vizo::api {

// Vantage ids that more than one live member holds.
using Clashes = std::set<std::string, std::less<>>;
std::string ShownVantage(std::string_view member, std::string_view vantage, const Clashes& clashes);

// The rendered answer (without the trailing newline) and the members left out.
struct Merged {
  std::string body;
  std::vector<std::string> partial;
};

// GET /v1/vantages: the arrays one after another. The list stays an array,
// so the members left out travel beside it (see cluster.h).
Merged MergeVantages(const std::vector<MemberAnswer>& answers, const Clashes& clashes);

// GET /v1/prefix/{p}: the per-vantage answers one after another, afi, query
// and rib as the first member to answer says, "disagree" over them all,
// "partial" added. Nullopt when no member answered within the schema.
std::optional<Merged> MergePrefix(const std::vector<MemberAnswer>& answers, const Clashes& clashes);

// The paged lists: search results, and history events (newest first).
enum class PageKind { kSearch, kHistory };

// One member's page.
struct PagePart {
  bool more = false;
  std::string next;
  std::vector<Tree> records;
  Timestamp oldest;  // history: the oldest event the member holds
};
// Nullopt when the body is off the schema of `kind`.
std::optional<PagePart> ReadPagePart(PageKind kind, std::string_view body);

// One record of the cluster's page and the member it came from.
struct Hit {
  std::string_view member;
  const Tree* record;
};
// The cluster's page: records renamed for clashes, "partial" added; for
// history, "oldest" is the oldest event any member answering holds.
std::string RenderPage(PageKind kind, const std::vector<Hit>& hits, bool more,
                       std::string_view next, Timestamp oldest,
                       const std::vector<std::string>& partial, const Clashes& clashes);

// A member's error answer ({"error": {"code", "message"}}) re-rendered, or
// nullopt when the body is not one.
std::optional<std::string> ReadError(std::string_view body);

// A search page's cursor in cluster mode names the member the next page
// starts at and that member's own cursor there (empty: its first result):
// "m" + the member name in lower-case hex + "." + the member's cursor, text
// a client can pass back in a URL unescaped.
struct ClusterCursor {
  std::string member;
  std::string inner;
};
std::string encodeClusterCursor(const ClusterCursor& c);
// Nullopt unless `text` is one: a member name of at most 128 bytes, an
// inner cursor of base64url bytes no longer than a member ever writes.
std::optional<ClusterCursor> decodeClusterCursor(std::string_view text);

}  // namespace vizo::api
