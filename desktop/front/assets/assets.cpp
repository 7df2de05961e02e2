#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace front::assets {

std::optional<std::vector<std::uint8_t>> get(std::string_view key) {
  const auto all = table();
  const auto it = std::find_if(all.begin(), all.end(), [&](const Entry& e) { return e.key == key; });
  if (it == all.end()) return std::nullopt;

  // The table keeps no plain length, so decompress in steps into a growing buffer.
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  size_t avail_in = it->brotli.size();
  const std::uint8_t* next_in = it->brotli.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr std::array<Type, 7> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".json", "application/json"},
      {".png", "image/png"},
  }};
  for (const auto& t : types) {
    if (key.size() >= t.ext.size() && key.substr(key.size() - t.ext.size()) == t.ext) return t.type;
  }
  return "application/octet-stream";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2F" and the like become their byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

}  // namespace

Response resolve(std::string_view request_path,
                 const std::function<void(std::string_view, std::string_view)>& on_miss) {
  std::string_view trimmed = request_path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const std::array<std::string, 4> tries{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                         "/index.html"};
  for (size_t i = 0; i < tries.size(); ++i) {
    if (auto body = get(tries[i])) {
      return Response{tries[i], std::move(*body), std::string(content_type_for(tries[i]))};
    }
    if (on_miss && i + 1 < tries.size()) on_miss(tries[i], tries[i + 1]);
  }
  return Response{"", {}, "text/plain"};  // only when the entry page itself is missing
}

}  // namespace front::assets
