#include "rpki/path_state.h"

#include <charconv>

namespace vizo::rpki {

std::optional<uint32_t> OriginAS(std::string_view p) {
  while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
  size_t start = p.size();
  while (start > 0 && p[start - 1] >= '0' && p[start - 1] <= '9') start--;
  // Nothing numeric at the end: empty, or a set closed by ')' or '}'.
  if (start == p.size()) return std::nullopt;
  // A number right after a set's opening or separator is a member of a set
  // left open, not an AS of a sequence.
  if (start > 0 && p[start - 1] != ' ' && p[start - 1] != '\t') return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(p.data() + start, p.data() + p.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

State PathValidator::Of(const IPPrefix& prefix, std::string_view as_path) {
  return OfOrigin(prefix, OriginAS(as_path));
}

State PathValidator::OfOrigin(const IPPrefix& prefix, std::optional<uint32_t> origin) {
  if (has_last_ && prefix == last_prefix_ && origin == last_origin_) return last_;
  last_ = set_->Validate(prefix, origin);  // it masks a prefix with host bits
  last_prefix_ = prefix;
  last_origin_ = origin;
  has_last_ = true;
  return last_;
}

}  // namespace vizo::rpki
