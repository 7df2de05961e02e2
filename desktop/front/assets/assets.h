// The management page's files, compiled into vellmar-desktop Brotli-compressed, and the rule by
// which a request of the main window's web view finds one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace front::assets {

// One embedded file: its key (an absolute path such as "/index.html") and its Brotli bytes.
struct Entry {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

// The whole table, in a fixed order (the entry page first).
std::span<const Entry> table();

// The plain bytes of the asset with exactly this key, decompressed afresh on every call;
// nothing when the key names no asset (or its stored bytes do not decompress).
std::optional<std::vector<std::uint8_t>> get(std::string_view key);

// What the web view gets for one request.
struct Response {
  std::string key;           // the asset that answered
  std::vector<std::uint8_t> body;
  std::string content_type;  // from the answering asset's extension
};

// Turns a request path (as the scheme handler sees it, query and fragment already removed)
// into a response: drop one trailing "/", percent-decode, "" means the entry page; then try
// "/path", "/path.html", "/path/index.html" and finally "/index.html". Every missed step is
// reported through `on_miss` (the path tried and the next fallback), for the debug log.
Response resolve(std::string_view request_path,
                 const std::function<void(std::string_view tried, std::string_view next)>& on_miss = {});

// The content type for a key, by its extension.
std::string_view content_type_for(std::string_view key);

}  // namespace front::assets
