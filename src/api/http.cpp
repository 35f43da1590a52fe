/*
 * Backs the header fields and route parameters with linear scans over vectors of pairs. Header
 * look-ups go through EqualFold, while Param wants the exact name. Get and Param return views into
 * the stored strings, so a view must not outlive a change to its fields.
 */
#include "api/http.h"

namespace vizo::api {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Only ASCII letters fold; other bytes must be equal.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Erasing before adding moves a replaced field to the end of the order.
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Requests and answers carry a handful of fields: one allocation, not one per doubling.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(std::string(name), std::string(value));
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace vizo::api
