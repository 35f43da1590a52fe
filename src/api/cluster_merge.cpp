/*
 * Combines the JSON answers of several cluster members into one answer, and packs a member's page
 * cursor into one that names the member. A member's body is parsed into a Tree, cut down to a
 * fixed schema by pick or records, and written out again through JSONWriter. In the two Merge
 * functions one unfit record discards that member's whole answer and lists the member as partial,
 * while the other members still count. Paged answers take two steps: ReadPagePart turns a body
 * into checked records, and RenderPage writes the hits it is given. Clashing vantage ids get their
 * member's name just before they are written.
 */
#include "api/internal/cluster_merge.h"

#include <span>
#include <utility>

#include "api/internal/json.h"

namespace vizo::api {

namespace {

using Kind = Tree::Kind;

// `nullable` accepts JSON null in place of `kind` but still demands the key; `optional` accepts a
// missing key but not a null one.
struct Field {
  std::string_view key;
  Kind kind;
  bool nullable = false;
  bool optional = false;  // may be absent (and is then left out)
};

// The object of the schema's keys in the schema's order (which is the order
// our own writer uses), taken from `in`; nullopt when a key is missing or of
// another type. Keys outside the schema are left behind.
std::optional<Tree> pick(Tree&& in, std::span<const Field> schema) {
  if (!in.Is(Kind::kObject)) return std::nullopt;
  Tree out;
  out.kind = Kind::kObject;
  out.members.reserve(schema.size());
  for (const Field& f : schema) {
    Tree* v = in.Find(f.key);
    if (!v && f.optional) continue;
    if (!v) return std::nullopt;
    if (!v->Is(f.kind) && !(f.nullable && v->Is(Kind::kNull))) return std::nullopt;
    // The value is moved out of `in`, so a failure at a later key leaves `in` partly emptied.
    // Callers must not read the tree again after a nullopt.
    out.members.push_back(Tree::Member{std::string(f.key), std::move(*v)});
  }
  return out;
}

// Lets callers write the schema as a braced list. The list's array lives until the caller's full
// expression ends, so the span stays valid during the call.
std::optional<Tree> pick(Tree&& in, std::initializer_list<Field> schema) {
  return pick(std::move(in), std::span<const Field>(schema.begin(), schema.size()));
}

// Checks the characters of the number and does not convert it, so 1.5 and 1e3 fail on the dot and
// the e. Twenty characters are enough for the largest uint64, 18446744073709551615, and for the
// smallest int64 with its sign.
bool isInteger(const Tree& t) {
  if (!t.Is(Kind::kNumber) || t.text.empty() || t.text.size() > 20) return false;
  for (char c : t.text) {
    if ((c < '0' || c > '9') && c != '-') return false;
  }
  return true;
}

// The records of a member's answer: the array itself or the array under
// `key`; every record must fit `schema`, else the member counts as missing.
std::optional<std::vector<Tree>> records(Tree&& list, std::span<const Field> schema) {
  // An empty array gives an empty vector, not nullopt, so a member with nothing to report still
  // counts as having answered.
  if (!list.Is(Kind::kArray)) return std::nullopt;
  std::vector<Tree> out;
  out.reserve(list.items.size());
  for (Tree& item : list.items) {
    auto r = pick(std::move(item), schema);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

// Changes the id in place. The key differs by answer: "id" in vantage lists and fan-outs,
// "vantage" in page records.
void rename(Tree& record, std::string_view key, std::string_view member, const Clashes& clashes) {
  if (Tree* id = record.Find(key)) id->text = ShownVantage(member, id->text, clashes);
}

// No answer, a status other than 200 and a body that does not parse all look alike to the callers,
// which list the member as partial.
std::optional<Tree> readOK(const MemberAnswer& a) {
  if (!a.answered || a.status != 200) return std::nullopt;
  auto t = ReadTree(a.body);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// Writes the key even when the list is empty, so clients find an array either way. The caller must
// call it where "partial" falls in the alphabetical key order.
void partialKey(JSONWriter& w, const std::vector<std::string>& partial) {
  w.Key("partial");
  w.BeginArray();
  for (const auto& m : partial) w.String(m);
  w.EndArray();
}

// The order here is the order of the output. `session` and `ribs` are checked for their JSON type
// alone; what they hold passes through as the member sent it.
constexpr Field kVantageRecord[] = {{"id", Kind::kString},
                                    {"kind", Kind::kString},
                                    {"session", Kind::kObject},
                                    {"last_error", Kind::kString},
                                    {"ribs", Kind::kArray}};
constexpr Field kFanoutRecord[] = {{"id", Kind::kString},
                                   {"found", Kind::kBool},
                                   {"matched", Kind::kString},
                                   {"stale", Kind::kBool},
                                   {"best", Kind::kObject, true}};
// `path` is optional because eventJSON writes it for announcements alone.
constexpr Field kEventRecord[] = {
    {"afi", Kind::kNumber},     {"kind", Kind::kString}, {"path", Kind::kObject, false, true},
    {"path_id", Kind::kNumber}, {"peer", Kind::kString}, {"prefix", Kind::kString},
    {"rib", Kind::kString},     {"seq", Kind::kNumber},  {"time", Kind::kString},
    {"vantage", Kind::kString}};
constexpr Field kSearchRecord[] = {{"afi", Kind::kNumber},
                                   {"path", Kind::kObject},
                                   {"prefix", Kind::kString},
                                   {"rib", Kind::kString},
                                   {"vantage", Kind::kString}};

}  // namespace

// An id outside `clashes` is returned as it is. A clashing one gets the member in front: member
// "a" and vantage "r1" give "a/r1".
std::string ShownVantage(std::string_view member, std::string_view vantage,
                         const Clashes& clashes) {
  if (!clashes.contains(vantage)) return std::string(vantage);
  std::string out(member);
  out.push_back('/');
  out.append(vantage);
  return out;
}

// Joins the lists in the order of `answers`, without sorting across members. The body is a bare
// array with no room for a "partial" key, so the caller learns of missing members from `partial`
// in the result. If no member is usable, the body is an empty array and not an error.
Merged MergeVantages(const std::vector<MemberAnswer>& answers, const Clashes& clashes) {
  Merged m;
  std::string& out = m.body;
  JSONWriter w(out);
  w.BeginArray();
  for (const auto& a : answers) {
    auto tree = readOK(a);
    auto list = tree ? records(std::move(*tree), kVantageRecord) : std::nullopt;
    if (!list) {
      m.partial.push_back(a.member);
      continue;
    }
    for (Tree& r : *list) {
      rename(r, "id", a.member, clashes);
      WriteTree(w, r);
    }
  }
  w.EndArray();
  return m;
}

// Works in three passes: check every member's answer, compare the answers that passed, then write
// them. The result is nullopt when no member gave a usable answer, which includes an empty
// `answers`.
std::optional<Merged> MergePrefix(const std::vector<MemberAnswer>& answers,
                                  const Clashes& clashes) {
  struct Part {
    // A view into `answers`, which outlives the parts.
    std::string_view member;
    Tree head;  // afi, disagree, query, rib
    std::vector<Tree> vantages;
  };
  std::vector<Part> parts;
  Merged m;
  for (const auto& a : answers) {
    auto tree = readOK(a);
    std::optional<Tree> top;
    if (tree) {
      top = pick(std::move(*tree), {{"afi", Kind::kNumber},
                                    {"disagree", Kind::kBool},
                                    {"query", Kind::kString},
                                    {"rib", Kind::kString},
                                    {"vantages", Kind::kArray}});
    }
    std::optional<std::vector<Tree>> list;
    // The schema guarantees just a number for afi, so its integer form is checked here. Find
    // cannot return null for these keys, because pick has refused a top level that lacks one.
    if (top && isInteger(*top->Find("afi"))) {
      list = records(std::move(*top->Find("vantages")), kFanoutRecord);
    }
    if (!list) {
      m.partial.push_back(a.member);
      continue;
    }
    // The comparison further down reads next_hop of a non-null best without a null check, so a
    // record without that key must drop the member here. After the reset the loop has to stop at
    // once, since `r` and the loop's iterators point into the destroyed vector.
    for (Tree& r : *list) {
      const Tree* best = r.Find("best");
      if (!best->Is(Kind::kNull) && !best->Find("next_hop")) list.reset();
      if (!list) break;
    }
    if (!list) {
      m.partial.push_back(a.member);
      continue;
    }
    parts.push_back({a.member, std::move(*top), std::move(*list)});
  }
  if (parts.empty()) return std::nullopt;

  // A disagreement is two found answers that differ in matched length or in
  // the best path's next hop, across members as within one.
  bool disagree = false;
  std::optional<std::pair<std::string, std::string>> first;
  for (const Part& p : parts) {
    // A member's own verdict is kept, so the merged answer disagrees as soon as one member's does.
    disagree = disagree || p.head.Find("disagree")->boolean;
    for (const Tree& r : p.vantages) {
      const Tree* best = r.Find("best");
      // Vantages without a route or without a best path take no part: a missing route is not a
      // disagreement.
      if (!r.Find("found")->boolean || best->Is(Kind::kNull)) continue;
      const std::string& matched = r.Find("matched")->text;
      const size_t slash = matched.rfind('/');
      // The signature is the length with its slash plus the next hop. Two answers of "/24" by the
      // same hop agree; "/24" and "/16" differ even by the same hop. A next_hop that is not a
      // string counts as an empty one.
      std::pair<std::string, std::string> sig{
          slash == std::string::npos ? std::string() : matched.substr(slash),
          best->Find("next_hop")->Is(Kind::kString) ? best->Find("next_hop")->text : ""};
      // Comparing with the first signature is enough: if all the others equal it, they equal one
      // another.
      if (!first) {
        first = std::move(sig);
      } else if (*first != sig) {
        disagree = true;
      }
    }
  }

  // The shared fields come from the first usable member, which exists because an empty `parts` has
  // returned above. The "vantages" value in this tree has been moved out, so the head must be
  // written key by key and not as a whole.
  const Tree& head = parts.front().head;
  JSONWriter w(m.body);
  w.BeginObject();
  w.Key("afi");
  WriteTree(w, *head.Find("afi"));
  w.Key("disagree");
  w.Bool(disagree);
  partialKey(w, m.partial);
  w.Key("query");
  WriteTree(w, *head.Find("query"));
  w.Key("rib");
  WriteTree(w, *head.Find("rib"));
  w.Key("vantages");
  w.BeginArray();
  for (Part& p : parts) {
    for (Tree& r : p.vantages) {
      rename(r, "id", p.member, clashes);
      WriteTree(w, r);
    }
  }
  w.EndArray();
  w.EndObject();
  return m;
}

std::optional<PagePart> ReadPagePart(PageKind kind, std::string_view body) {
  auto tree = ReadTree(body);
  if (!tree) return std::nullopt;
  const bool history = kind == PageKind::kHistory;
  std::optional<Tree> top;
  if (history) {
    top = pick(std::move(*tree), {{"events", Kind::kArray},
                                  {"more", Kind::kBool},
                                  {"next", Kind::kString},
                                  {"oldest", Kind::kString}});
  } else {
    top = pick(std::move(*tree),
               {{"more", Kind::kBool}, {"next", Kind::kString}, {"results", Kind::kArray}});
  }
  if (!top) return std::nullopt;
  PagePart part;
  if (history) {
    auto t = ParseRFC3339(top->Find("oldest")->text);
    if (!t) return std::nullopt;
    part.oldest = *t;
  }
  // The two schemas are arrays of different lengths and so of different types; naming the span on
  // one side gives the conditional a common type.
  auto list = records(std::move(*top->Find(history ? "events" : "results")),
                      history ? std::span<const Field>(kEventRecord) : kSearchRecord);
  if (!list) return std::nullopt;
  // RenderPage writes these numbers back as they came, so a fraction or an exponent is refused
  // here, and with it the whole page.
  for (const Tree& r : *list) {
    if (!isInteger(*r.Find("afi"))) return std::nullopt;
    if (history && (!isInteger(*r.Find("seq")) || !isInteger(*r.Find("path_id")))) {
      return std::nullopt;
    }
  }
  // Reading `top` is still fine: the record array is the one value moved out of it.
  part.more = top->Find("more")->boolean;
  part.next = std::move(top->Find("next")->text);
  part.records = std::move(*list);
  return part;
}

std::string RenderPage(PageKind kind, const std::vector<Hit>& hits, bool more,
                       std::string_view next, Timestamp oldest,
                       const std::vector<std::string>& partial, const Clashes& clashes) {
  const bool history = kind == PageKind::kHistory;
  std::string out;
  JSONWriter w(out);
  w.BeginObject();
  // The keys are written in alphabetical order, so "events" goes first and "results" last. That is
  // why the list is a lambda called from two places.
  auto list = [&] {
    w.Key(history ? "events" : "results");
    w.BeginArray();
    for (const Hit& h : hits) {
      // Find is not checked for null, so each hit must point to a live record that has a
      // "vantage", as those from ReadPagePart have.
      const std::string& id = h.record->Find("vantage")->text;
      if (!clashes.contains(id)) {
        WriteTree(w, *h.record);
        continue;
      }
      // The rename works on a copy, so the caller's record keeps its original id. Records that do
      // not clash are written without a copy.
      Tree renamed = *h.record;
      rename(renamed, "vantage", h.member, clashes);
      WriteTree(w, renamed);
    }
    w.EndArray();
  };
  if (history) list();
  w.Key("more");
  w.Bool(more);
  w.Key("next");
  w.String(next);
  if (history) {
    w.Key("oldest");
    w.Time(oldest);
  }
  partialKey(w, partial);
  if (!history) list();
  w.EndObject();
  return out;
}

// Rebuilds a member's error body with just its code and message; other keys are left behind. A
// body of another shape gives nullopt, so the caller needs an error of its own for that case.
std::optional<std::string> ReadError(std::string_view body) {
  auto tree = ReadTree(body, {64 << 10, 3, 16});
  if (!tree) return std::nullopt;
  auto top = pick(std::move(*tree), {{"error", Kind::kObject}});
  if (!top) return std::nullopt;
  auto inner =
      pick(std::move(*top->Find("error")), {{"code", Kind::kString}, {"message", Kind::kString}});
  if (!inner) return std::nullopt;
  std::string out;
  JSONWriter w(out);
  w.BeginObject();
  w.Key("error");
  WriteTree(w, *inner);
  w.EndObject();
  return out;
}

// The member is written in hex so that a dot in its name cannot be taken for the separator: member
// "a1" with inner "xyz" gives "m6131.xyz". The bytes are read as unsigned because a negative char
// would index outside kHex.
std::string encodeClusterCursor(const ClusterCursor& c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "m";
  for (unsigned char b : c.member) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out.push_back('.');
  out += c.inner;
  return out;
}

std::optional<ClusterCursor> decodeClusterCursor(std::string_view text) {
  constexpr size_t kMaxInner = 256;
  constexpr size_t kMaxMember = 128;
  // The longest text allowed is 1 + 256 + 1 + 256 = 514 characters. The empty test must stand
  // before text[0].
  if (text.size() > 1 + 2 * kMaxMember + 1 + kMaxInner || text.empty() || text[0] != 'm') {
    return std::nullopt;
  }
  text.remove_prefix(1);
  const size_t dot = text.find('.');
  // With the "m" gone, `dot` is the number of hex digits. Zero would mean an empty member and an
  // odd count half a byte; an even count also keeps text[i + 1] in front of the dot.
  if (dot == std::string_view::npos || dot == 0 || dot % 2 != 0 || dot > 2 * kMaxMember) {
    return std::nullopt;
  }
  // Takes lowercase digits alone, as encodeClusterCursor writes them, so a member has one
  // spelling.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  ClusterCursor c;
  for (size_t i = 0; i < dot; i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    c.member.push_back(static_cast<char>(hi << 4 | lo));
  }
  const std::string_view inner = text.substr(dot + 1);
  // The check on the total length does not cover this: a one-byte member would leave room for 510
  // characters.
  if (inner.size() > kMaxInner) return std::nullopt;
  for (char ch : inner) {
    const bool b64 = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                     (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!b64) return std::nullopt;
  }
  c.inner = inner;
  return c;
}

}  // namespace vizo::api
