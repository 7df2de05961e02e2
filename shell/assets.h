// Pages compiled into a program: a fixed table from key ("/index.html") to Brotli bytes,
// served under the program's own scheme. Every path that names no asset falls back to the
// entry page, so the page's own routes load it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct Asset {
  std::string_view key;      // "/" followed by the path
  std::string_view brotli;   // the stored, compressed bytes
};

using AssetTable = std::span<const Asset>;

struct Served {
  std::string key;
  std::string bytes;
  std::string content_type;
};

// The plain bytes of one asset; none when absent or when its bytes do not decompress.
std::optional<std::string> asset_bytes(AssetTable table, std::string_view key);

// A request path ("/", "/assets/x.js", "/some/route/") to the asset that answers it.
std::optional<Served> serve_path(AssetTable table, std::string_view request_path);

// The content type for a served path and its bytes.
std::string content_type(std::string_view key, std::string_view bytes);

}  // namespace shell
