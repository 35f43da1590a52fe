/*
 * Turns a JSON text into a Tree and writes a Tree back out. ReadTree checks the byte size, then a
 * one-use TreeReader descends recursively: value() picks the kind from the first character, and
 * array() and object() hand the scanner a callback that re-enters value() for the children. A
 * failure travels up as false, and why() turns it into a message at the end.
 */
#include "api/internal/json_tree.h"

#include "ingest/rpcapi/scanner.h"

namespace vizo::api {

namespace {

using rpcapi::detail::Scanner;

class TreeReader {
 public:
  TreeReader(std::string_view body, const TreeLimits& limits) : sc_(body), limits_(limits) {}

  Result<Tree> Read() {
    Tree root;
    sc_.ws();
    if (!value(root, 0)) return Fail(why());
    sc_.ws();
    if (!sc_.atEnd()) return Fail("json: data after the value");
    return root;
  }

 private:
  std::string why() const {
    if (!limit_.empty()) return "json: " + limit_;
    if (sc_.eof()) return "json: unexpected end of input";
    return "json: " + sc_.syntaxErr();
  }
  // The scanner's callbacks can return just false, so the reason is parked in limit_, which why()
  // looks at before the scanner's own state.
  bool refuse(std::string msg) {
    limit_ = std::move(msg);
    return false;
  }

  bool value(Tree& out, size_t depth) {
    if (sc_.atEnd()) return sc_.failEOF();
    // Containers and scalars both count: with max_values 3, [1,2] passes and [1,2,3] is refused at
    // its last element.
    if (++values_ > limits_.max_values) return refuse("too many values");
    const char c = sc_.peek();
    if (c == '{' || c == '[') {
      // Scalars add no depth. With max_depth 2, [[1]] passes and a third nested bracket is
      // refused.
      if (depth + 1 > limits_.max_depth) return refuse("nested too deep");
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    if (c == '"') {
      out.kind = Tree::Kind::kString;
      return sc_.readString(&out.text);
    }
    if (c == 't' || c == 'f' || c == 'n') {
      if (!sc_.readLiteral()) return false;
      out.kind = c == 'n' ? Tree::Kind::kNull : Tree::Kind::kBool;
      out.boolean = c == 't';
      return true;
    }
    std::string_view lit;
    if (!sc_.scalar(nullptr, &lit)) return false;
    out.kind = Tree::Kind::kNumber;
    // The number stays text, so no digits are lost to a conversion and WriteTree can emit it
    // unchanged.
    out.text = lit;
    return true;
  }

  bool array(Tree& out, size_t depth) {
    out.kind = Tree::Kind::kArray;
    return sc_.array(depth, [&](size_t) { return value(out.items.emplace_back(), depth); });
  }

  bool object(Tree& out, size_t depth) {
    out.kind = Tree::Kind::kObject;
    return sc_.object(depth, [&](const std::string& key, size_t) {
      if (out.Find(key)) return refuse("duplicate key " + key.substr(0, 64));
      // Appended before its value is read; the reference passed on stays valid because members
      // does not grow until that value is done.
      out.members.push_back(Tree::Member{key, Tree{}});
      return value(out.members.back().second, depth);
    });
  }

  Scanner sc_;
  const TreeLimits& limits_;
  size_t values_ = 0;
  std::string limit_;
};

}  // namespace

const Tree* Tree::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Tree* Tree::Find(std::string_view key) {
  return const_cast<Tree*>(static_cast<const Tree*>(this)->Find(key));
}

Result<Tree> ReadTree(std::string_view body, const TreeLimits& limits) {
  if (body.size() > limits.max_bytes) return Fail("json: answer larger than the limit");
  return TreeReader(body, limits).Read();
}

void WriteTree(JSONWriter& w, const Tree& t) {
  switch (t.kind) {
    case Tree::Kind::kNull:
      w.Null();
      break;
    case Tree::Kind::kBool:
      w.Bool(t.boolean);
      break;
    case Tree::Kind::kNumber: {
      size_t depth;
      w.Raw(&depth) += t.text;
      break;
    }
    case Tree::Kind::kString:
      w.String(t.text);
      break;
    case Tree::Kind::kArray:
      w.BeginArray();
      for (const auto& i : t.items) WriteTree(w, i);
      w.EndArray();
      break;
    case Tree::Kind::kObject:
      w.BeginObject();
      for (const auto& [k, v] : t.members) {
        w.EscapedKey(k);
        WriteTree(w, v);
      }
      w.EndObject();
      break;
  }
}

}  // namespace vizo::api
