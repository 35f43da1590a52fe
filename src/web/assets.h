// The web page's files, compiled into the binary at build time.
//
// Every asset is held twice: its bytes as served and, when that is smaller,
// a gzip copy made at build time; plus a version, a hash of the served
// bytes. Assets refer to each other by versioned URLs ("/ui/app.js?v=…"),
// so the version of the page changes with any file it loads.
//
// Everything here is immutable static data: safe from any thread, nothing
// allocated, no file read at run time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vizo::web {

struct Asset {
  std::string_view name;          // "app.js": the part after "/ui/"
  std::string_view content_type;  // with charset for text
  std::string_view version;       // 16 hex digits
  std::string_view body;
  std::string_view gzip;  // empty when compression would not pay
};

// Every asset, ordered by name.
std::span<const Asset> Assets();
// The asset called `name`, or nullptr.
const Asset* FindAsset(std::string_view name);

namespace detail {
extern const Asset kAssets[];
extern const size_t kAssetCount;
}  // namespace detail

}  // namespace vizo::web
