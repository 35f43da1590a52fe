/*
 * Builds the subjects and message ids under which route changes and gaps are published, and reads
 * such ids back. Names going into a subject pass through AppendEscaped, so a dot or wildcard
 * inside a name cannot add or alter a token. Message ids carry the member name as it stands, and
 * ParseMessageID expects that same unescaped name.
 */
#include "cluster/subject.h"

#include <charconv>

namespace vizo::cluster {
namespace {

bool Plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Iterating as unsigned char keeps bytes from 0x80 up positive, so both nibbles index kHex within
// its 16 digits: 0xC3 gives 12 and 3, hence "%C3".
void AppendEscaped(std::string& out, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    if (Plain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string MemberPrefix(std::string_view member) {
  std::string s(kEventsRoot);
  s.push_back('.');
  AppendEscaped(s, member);
  return s;
}

std::optional<uint64_t> Decimal(std::string_view s) {
  uint64_t v = 0;
  // The largest uint64_t has 20 digits, so longer text is refused even if it is only zero-padded.
  // A 20-digit value that overflows fails through ec, and "12x" because ptr stops before the end.
  if (s.empty() || s.size() > 20) return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string EscapeToken(std::string_view name) {
  std::string out;
  AppendEscaped(out, name);
  return out;
}

std::string EventSubject(std::string_view member, const rib::Key& table) {
  std::string s = MemberPrefix(member);
  s.push_back('.');
  AppendEscaped(s, table.Vantage);
  s.push_back('.');
  AppendEscaped(s, rib::RibKindName(table.Rib));
  s.push_back('.');
  s += std::to_string(table.AFI);
  return s;
}

std::string GapSubject(std::string_view member) {
  return MemberPrefix(member) + ".gap";
}

std::string MemberFilter(std::string_view member) {
  return MemberPrefix(member) + ".>";
}

std::string EventMessageID(std::string_view member, uint64_t run, uint64_t seq) {
  std::string s(member);
  s += '/' + std::to_string(run) + '/' + std::to_string(seq);
  return s;
}

std::string GapMessageID(std::string_view member, uint64_t run, uint64_t first, uint64_t last) {
  std::string s(member);
  s += '/' + std::to_string(run) + '/' + std::to_string(first) + '-' + std::to_string(last);
  return s;
}

std::optional<MessageID> ParseMessageID(std::string_view id, std::string_view member) {
  // Comparing the whole member name first lets it contain '/' itself. The size test also keeps the
  // index of the separator in range.
  if (id.size() <= member.size() + 1 || id.substr(0, member.size()) != member ||
      id[member.size()] != '/') {
    return std::nullopt;
  }
  std::string_view rest = id.substr(member.size() + 1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto run = Decimal(rest.substr(0, slash));
  std::string_view seqs = rest.substr(slash + 1);
  if (!run) return std::nullopt;
  size_t dash = seqs.find('-');
  if (dash == std::string_view::npos) {
    auto seq = Decimal(seqs);
    if (!seq) return std::nullopt;
    return MessageID{*run, *seq};
  }
  auto first = Decimal(seqs.substr(0, dash));
  auto last = Decimal(seqs.substr(dash + 1));
  // A gap of one event, such as "5-5", is accepted; "9-5" is not.
  if (!first || !last || *first > *last) return std::nullopt;
  return MessageID{*run, *last};
}

}  // namespace vizo::cluster
