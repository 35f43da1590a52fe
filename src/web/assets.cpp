/*
 * Finds an asset by binary search, which holds only while the table stays sorted by name; the
 * pointer returned refers into that static table.
 */
#include "web/assets.h"

#include <algorithm>

namespace vizo::web {

std::span<const Asset> Assets() {
  return {detail::kAssets, detail::kAssetCount};
}

const Asset* FindAsset(std::string_view name) {
  auto all = Assets();
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const Asset& a, std::string_view n) { return a.name < n; });
  if (it == all.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace vizo::web
