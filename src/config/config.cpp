// Load: the YAML file into a Config.
//
// yaml-cpp gives us a node tree but resolves no types, so the decoding rules
// live here and mirror what operators expect from YAML decoders they know:
//   - a plain scalar is null (~, null, empty), a bool, an int, a float or a
//     string; a text field takes any scalar's text, a number field only
//     numbers, a duration field only a duration text (never a bare number);
//   - null keeps the default of a field, empties a list and is skipped as a
//     list element;
//   - keys we do not know are skipped, a key given twice in one of our
//     mappings is an error, and a non-mapping where we expect a mapping is a
//     type error naming its line.
#include "config/config.h"

#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "base/text.h"
#include "config/read.h"

namespace vizo::config {
namespace {

using Node = YAML::Node;

int LineOf(const Node& n) {
  YAML::Mark m = n.Mark();
  return m.is_null() ? 0 : m.line + 1;
}

Error YAMLError(int line, std::string_view text) {
  std::string t = "yaml: ";
  if (line > 0) t += "line " + std::to_string(line) + ": ";
  t.append(text);
  return Error::New(std::move(t));
}

bool IsPlain(const Node& n) {
  return n.Tag() == "?" || n.Tag().empty();
}

bool IsNullNode(const Node& n) {
  return !n.IsDefined() || n.IsNull() || (n.IsScalar() && n.Tag() == "!!null");
}

// Whether a plain scalar resolves to an int (decimal, 0x, 0o, 0b, with
// underscores); *value is set when it also fits in 64 bits.
bool IsInt(std::string_view s, std::optional<int64_t>* value) {
  std::string t;
  for (char c : s) {
    if (c != '_') t.push_back(c);
  }
  std::string_view v = t;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0') {
    char b = static_cast<char>(v[1] | 0x20);
    base = b == 'x' ? 16 : b == 'o' ? 8 : b == 'b' ? 2 : 10;
    if (base != 10) v.remove_prefix(2);
  }
  if (v.empty()) return false;
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
  if (ptr != v.data() + v.size()) return false;
  if (value) {
    value->reset();
    if (ec == std::errc() && u <= (neg ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) {
      *value = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    }
  }
  return true;
}

bool IsFloat(std::string_view s, double* out) {
  static const char* kSpecial[] = {".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf", "+.INF",
                                   "-.inf", "-.Inf", "-.INF", ".nan",  ".NaN",  ".NAN"};
  for (const char* sp : kSpecial) {
    if (s == sp) {
      if (out) {
        *out = sp[1] == 'n' || sp[1] == 'N' ? std::numeric_limits<double>::quiet_NaN()
               : s[0] == '-'                ? -std::numeric_limits<double>::infinity()
                                            : std::numeric_limits<double>::infinity();
      }
      return true;
    }
  }
  // [-+]? ( .digits | digits[.digits*] ) ([eE][-+]?digits)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, int_digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, frac_digits++;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, exp_digits++;
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  if (out) *out = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

// The YAML core-schema tag of a node, short form, as error texts show it.
std::string ShortTag(const Node& n) {
  if (IsNullNode(n)) return "!!null";
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  const std::string& tag = n.Tag();
  if (!IsPlain(n)) {
    static constexpr std::string_view kCore = "tag:yaml.org,2002:";
    if (tag.rfind(kCore, 0) == 0) return "!!" + tag.substr(kCore.size());
    return tag == "!" ? "!!str" : tag;
  }
  const std::string& v = n.Scalar();
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") {
    return "!!bool";
  }
  if (IsInt(v, nullptr)) return "!!int";
  if (IsFloat(v, nullptr)) return "!!float";
  return "!!str";
}

// "cannot unmarshal !!int `30` into duration"; long values are cut, and a
// value that would break the line is quoted instead.
Error TypeError(const Node& n, std::string_view into) {
  std::string tag = ShortTag(n);
  std::string t = "cannot unmarshal " + tag;
  if (n.IsScalar()) {
    std::string v = n.Scalar();
    if (v.size() > 10) {
      size_t cut = 7;
      while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) cut--;
      v = v.substr(0, cut) + "...";
    }
    bool plain = true;
    for (unsigned char c : v) plain = plain && c >= 0x20 && c != 0x7F && c != '`';
    t += plain ? " `" + v + "`" : " " + Quote(v);
  }
  t += " into ";
  t.append(into);
  return YAMLError(LineOf(n), t);
}

bool IsText(const Node& n) {
  return n.IsScalar();
}

// Text field: any scalar's text; null keeps the default.
Status Text(const Node& n, std::string& out) {
  if (IsNullNode(n)) return Ok();
  if (!IsText(n)) return Fail(TypeError(n, "string"));
  out = n.Scalar();
  return Ok();
}

Status DurationField(const Node& n, Duration& out) {
  if (IsNullNode(n)) return Ok();
  if (n.IsScalar() && ShortTag(n) == "!!str") {
    if (auto d = ParseDuration(n.Scalar())) {
      out = *d;
      return Ok();
    }
  }
  return Fail(TypeError(n, "duration"));
}

Status Float(const Node& n, double& out) {
  if (IsNullNode(n)) return Ok();
  if (n.IsScalar()) {
    std::string tag = ShortTag(n);
    std::optional<int64_t> i;
    if (tag == "!!int" && IsInt(n.Scalar(), &i) && i) {
      out = static_cast<double>(*i);
      return Ok();
    }
    if (tag == "!!float" && IsFloat(n.Scalar(), &out)) return Ok();
  }
  return Fail(TypeError(n, "float"));
}

Status Integer(const Node& n, int64_t& out) {
  if (IsNullNode(n)) return Ok();
  if (n.IsScalar()) {
    std::string tag = ShortTag(n);
    std::optional<int64_t> i;
    if (tag == "!!int" && IsInt(n.Scalar(), &i) && i) {
      out = *i;
      return Ok();
    }
    double f = 0;
    if (tag == "!!float" && IsFloat(n.Scalar(), &f) && std::isfinite(f) && f == std::trunc(f) &&
        std::fabs(f) < 9.2e18) {
      out = static_cast<int64_t>(f);
      return Ok();
    }
  }
  return Fail(TypeError(n, "integer"));
}

Status Sources(const Node& n, std::vector<IPAddr>& out) {
  if (IsNullNode(n)) {
    out.clear();
    return Ok();
  }
  if (!n.IsSequence()) return Fail(TypeError(n, "list of IP addresses"));
  out.clear();
  for (const Node& el : n) {
    if (IsNullNode(el)) continue;
    if (!el.IsScalar()) return Fail(TypeError(el, "IP address"));
    auto a = IPAddr::Parse(el.Scalar());
    if (!a) return Fail(YAMLError(LineOf(el), a.error().Text()));
    // A router written as ::ffff:a.b.c.d connects as a.b.c.d; keep one form
    // so the source index finds it.
    out.push_back(a->Unmap());
  }
  return Ok();
}

using Field = std::function<Status(const Node&)>;

// Where the keys a mapping does not know are reported: the dotted path of
// the mapping ("" for the top level, "vantages[2]") and the list that
// collects "line N: unknown key ..." texts.
struct Unknown {
  std::string path;
  std::vector<std::string>* out;
  Unknown At(std::string_view child) const {
    return {path.empty() ? std::string(child) : path + "." + std::string(child), out};
  }
};

// Decodes a mapping field by field; null keeps every default.
Status Mapping(const Node& n, std::string_view what, const Unknown& unknown,
               std::initializer_list<std::pair<std::string_view, Field>> fields) {
  if (IsNullNode(n)) return Ok();
  if (!n.IsMap()) return Fail(TypeError(n, what));
  std::map<std::string, int, std::less<>> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    // Copies: the iterator hands out a temporary pair, so references into
    // it would dangle. Nodes are shared handles and cheap to copy.
    const Node key = it->first;
    const Node value = it->second;
    if (!key.IsScalar()) continue;
    const std::string& name = key.Scalar();
    if (auto [at, fresh] = seen.emplace(name, LineOf(key)); !fresh) {
      return Fail(YAMLError(
          LineOf(key),
          "mapping key " + Quote(name) + " already defined at line " + std::to_string(at->second)));
    }
    bool known = false;
    for (const auto& [field, decode] : fields) {
      if (name == field) {
        if (auto st = decode(value); !st) return st;
        known = true;
        break;
      }
    }
    if (!known && unknown.out != nullptr) {
      unknown.out->push_back("line " + std::to_string(LineOf(key)) + ": unknown key " +
                             Quote(unknown.At(name).path) + " ignored");
    }
  }
  return Ok();
}

Status Prefixes(const Node& n, std::vector<IPPrefix>& out) {
  out.clear();
  if (IsNullNode(n)) return Ok();
  if (!n.IsSequence()) return Fail(TypeError(n, "list of IP prefixes"));
  for (const Node& el : n) {
    if (IsNullNode(el)) continue;
    if (!el.IsScalar()) return Fail(TypeError(el, "IP prefix"));
    const std::string& text = el.Scalar();
    // A lone address stands for itself: one proxy is the common case.
    if (text.find('/') == std::string::npos) {
      auto a = IPAddr::Parse(text);
      if (!a) return Fail(YAMLError(LineOf(el), a.error().Text()));
      IPAddr u = a->Unmap();
      out.push_back(IPPrefix::From(u, u.Is4() ? 32 : 128));
      continue;
    }
    auto p = IPPrefix::Parse(text);
    if (!p) return Fail(YAMLError(LineOf(el), p.error().Text()));
    out.push_back(*p);
  }
  return Ok();
}

Status DecodeVantage(const Node& n, Vantage& v, const Unknown& unknown) {
  return Mapping(n, "vantage", unknown,
                 {{"id", [&](const Node& x) { return Text(x, v.ID); }},
                  {"kind", [&](const Node& x) { return Text(x, v.Kind); }},
                  {"sources", [&](const Node& x) { return Sources(x, v.Sources); }},
                  {"url", [&](const Node& x) { return Text(x, v.URL); }},
                  {"auth_env", [&](const Node& x) { return Text(x, v.AuthEnv); }},
                  {"interval", [&](const Node& x) { return DurationField(x, v.Interval); }}});
}

Status DecodeVantages(const Node& n, std::vector<Vantage>& out, const Unknown& unknown) {
  out.clear();
  if (IsNullNode(n)) return Ok();
  if (!n.IsSequence()) return Fail(TypeError(n, "list of vantages"));
  size_t index = 0;
  for (const Node& el : n) {
    if (IsNullNode(el)) continue;
    Vantage v;
    Unknown at{unknown.path + "[" + std::to_string(index++) + "]", unknown.out};
    if (auto st = DecodeVantage(el, v, at); !st) return st;
    out.push_back(std::move(v));
  }
  return Ok();
}

Status DecodeCaches(const Node& n, std::vector<RPKICache>& out, const Unknown& unknown) {
  out.clear();
  if (IsNullNode(n)) return Ok();
  if (!n.IsSequence()) return Fail(TypeError(n, "list of caches"));
  size_t index = 0;
  for (const Node& el : n) {
    if (IsNullNode(el)) continue;
    RPKICache c;
    const Unknown at{unknown.path + "[" + std::to_string(index++) + "]", unknown.out};
    Status st = Mapping(el, "cache", at,
                        {{"address", [&](const Node& x) { return Text(x, c.Address); }},
                         {"preference", [&](const Node& x) { return Integer(x, c.Preference); }}});
    if (!st) return st;
    out.push_back(std::move(c));
  }
  return Ok();
}

Status DecodeRPKI(const Node& n, std::optional<RPKIConfig>& out, const Unknown& unknown) {
  // `rpki:` with nothing under it still asks for validation; Validate then
  // says what is missing instead of the section being silently ignored.
  RPKIConfig r;
  Status st = Mapping(
      n, "rpki section", unknown,
      {{"caches", [&](const Node& x) { return DecodeCaches(x, r.Caches, unknown.At("caches")); }},
       {"timeout", [&](const Node& x) { return DurationField(x, r.Timeout); }},
       {"max_vrps", [&](const Node& x) { return Integer(x, r.MaxVRPs); }}});
  if (!st) return st;
  out = std::move(r);
  return Ok();
}

Status Texts(const Node& n, std::vector<std::string>& out) {
  out.clear();
  if (IsNullNode(n)) return Ok();
  if (!n.IsSequence()) return Fail(TypeError(n, "list of strings"));
  for (const Node& el : n) {
    if (IsNullNode(el)) continue;
    if (!IsText(el)) return Fail(TypeError(el, "string"));
    out.push_back(el.Scalar());
  }
  return Ok();
}

Status DecodeCluster(const Node& n, std::optional<ClusterConfig>& out, const Unknown& unknown) {
  // As with rpki: `cluster:` alone asks for it, and Validate names what is missing.
  ClusterConfig k;
  Status st =
      Mapping(n, "cluster section", unknown,
              {{"servers", [&](const Node& x) { return Texts(x, k.Servers); }},
               {"name", [&](const Node& x) { return Text(x, k.Name); }},
               {"credentials_env", [&](const Node& x) { return Text(x, k.CredentialsEnv); }},
               {"tls", [&](const Node& x) { return Text(x, k.TLS); }},
               {"stream", [&](const Node& x) { return Text(x, k.Stream); }},
               {"max_age", [&](const Node& x) { return DurationField(x, k.MaxAge); }},
               {"replicas", [&](const Node& x) { return Integer(x, k.Replicas); }},
               {"query_timeout", [&](const Node& x) { return DurationField(x, k.QueryTimeout); }}});
  if (!st) return st;
  out = std::move(k);
  return Ok();
}

Status DecodeConfig(const Node& root, Config& c) {
  const Unknown top{"", &c.UnknownKeys};
  return Mapping(
      root, "configuration", top,
      {{"listen",
        [&](const Node& x) {
          return Mapping(x, "listen section", top.At("listen"),
                         {{"api", [&](const Node& y) { return Text(y, c.Listen.API); }},
                          {"bmp", [&](const Node& y) { return Text(y, c.Listen.BMP); }}});
        }},
       {"log",
        [&](const Node& x) {
          return Mapping(x, "log section", top.At("log"),
                         {{"level", [&](const Node& y) { return Text(y, c.Log.Level); }},
                          {"format", [&](const Node& y) { return Text(y, c.Log.Format); }}});
        }},
       {"api",
        [&](const Node& x) {
          return Mapping(
              x, "api section", top.At("api"),
              {{"rate_limit", [&](const Node& y) { return Float(y, c.API.RateLimit); }},
               {"rate_burst", [&](const Node& y) { return Integer(y, c.API.RateBurst); }},
               {"max_connections", [&](const Node& y) { return Integer(y, c.API.MaxConnections); }},
               {"stream_buffer", [&](const Node& y) { return Integer(y, c.API.StreamBuffer); }},
               {"max_streams", [&](const Node& y) { return Integer(y, c.API.MaxStreams); }},
               {"trusted_proxies",
                [&](const Node& y) { return Prefixes(y, c.API.TrustedProxies); }}});
        }},
       {"bmp",
        [&](const Node& x) {
          return Mapping(x, "bmp section", top.At("bmp"),
                         {{"hold_after_disconnect", [&](const Node& y) {
                             return DurationField(y, c.BMP.HoldAfterDisconnect);
                           }}});
        }},
       {"history",
        [&](const Node& x) {
          return Mapping(
              x, "history section", top.At("history"),
              {{"max_events", [&](const Node& y) { return Integer(y, c.History.MaxEvents); }},
               {"max_age", [&](const Node& y) { return DurationField(y, c.History.MaxAge); }}});
        }},
       {"fabric_map", [&](const Node& x) { return Text(x, c.FabricMap); }},
       {"vantages",
        [&](const Node& x) { return DecodeVantages(x, c.Vantages, top.At("vantages")); }},
       {"rpki", [&](const Node& x) { return DecodeRPKI(x, c.RPKI, top.At("rpki")); }},
       {"cluster", [&](const Node& x) { return DecodeCluster(x, c.Cluster, top.At("cluster")); }}});
}

Status Decode(const std::string& text, Config& c) {
  if (int depth = detail::YAMLDepthBound(text); depth > kMaxYAMLDepth) {
    return Fail(
        YAMLError(0, "document nested deeper than " + std::to_string(kMaxYAMLDepth) + " levels"));
  }
  try {
    Node root = YAML::Load(text);
    return DecodeConfig(root, c);
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own limit, for nesting our scan could not see (brackets
    // inside what looked like a quoted text, for one).
    return Fail(YAMLError(e.mark.is_null() ? 0 : e.mark.line + 1, "document nested too deeply"));
  } catch (const YAML::Exception& e) {
    // e.what() repeats the position in yaml-cpp's own layout; use the parts.
    return Fail(YAMLError(e.mark.is_null() ? 0 : e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(YAMLError(0, e.what()));
  }
}

}  // namespace

Result<Config> Load(const std::string& path) {
  auto text = detail::ReadCapped(path, kMaxConfigBytes);
  if (!text) return Fail(Error::Wrap("read config " + path, text.error()));
  Config c;
  if (auto st = Decode(*text, c); !st) return Fail(Error::Wrap("parse config", st.error()));
  for (Vantage& v : c.Vantages) {
    if (v.Kind == kKindRPCAPI && v.Interval.ns == 0) v.Interval = kDefaultInterval;
  }
  if (c.Cluster && c.Cluster->Name.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) c.Cluster->Name = host;
  }
  return c;
}

}  // namespace vizo::config
