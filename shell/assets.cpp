#include "shell/assets.h"

#include <brotli/decode.h>

#include <cctype>

#include "common/log.h"
#include "common/text.h"

namespace shell {

namespace {

constexpr std::size_t kMaxPlain = 64u << 20;

const Asset* find(AssetTable table, std::string_view key) {
  for (const auto& a : table)
    if (a.key == key) return &a;
  return nullptr;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct TypeByExt {
  std::string_view ext;
  std::string_view type;
};
constexpr TypeByExt kTypes[] = {
    {".html", "text/html"},        {".js", "text/javascript"},     {".mjs", "text/javascript"},
    {".css", "text/css"},          {".svg", "image/svg+xml"},      {".json", "application/json"},
    {".woff2", "font/woff2"},      {".woff", "font/woff"},         {".png", "image/png"},
    {".ico", "image/vnd.microsoft.icon"}, {".wasm", "application/wasm"}, {".txt", "text/plain"},
};

}  // namespace

std::optional<std::string> asset_bytes(AssetTable table, std::string_view key) {
  const Asset* a = find(table, key);
  if (!a) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::size_t avail_in = a->brotli.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(a->brotli.data());
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buf[65536];
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    if (out.size() > kMaxPlain) r = BROTLI_DECODER_RESULT_ERROR;
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<Served> serve_path(AssetTable table, std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (auto bytes = asset_bytes(table, candidates[i])) {
      Served s{candidates[i], std::move(*bytes), {}};
      s.content_type = content_type(s.key, s.bytes);
      return s;
    }
    if (i + 1 < std::size(candidates))
      common::log::debug("shell", "asset {} not found, trying {}", common::escape_control(candidates[i]),
                         common::escape_control(candidates[i + 1]));
  }
  return std::nullopt;
}

std::string content_type(std::string_view key, std::string_view bytes) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(key.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& t : kTypes)
      if (t.ext == ext) return std::string(t.type);
  }
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("wOF2")) return "font/woff2";
  if (bytes.starts_with("<!DOCTYPE") || bytes.starts_with("<!doctype") || bytes.starts_with("<html")) return "text/html";
  return "application/octet-stream";
}

}  // namespace shell
