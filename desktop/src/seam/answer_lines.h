// The management service's answer read as lines while its bytes arrive, with the cap on how
// much of it is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace seam {

// The most of an answer read while looking for its terminal line. A real answer is a few
// status lines and its end; one that runs on past this is refused rather than followed.
inline constexpr std::size_t kAnswerCap = std::size_t{4} << 20;

// The answer's lines as its bytes arrive. Each byte is looked at and moved a bounded number
// of times, so an answer of many lines costs time in proportion to its length, and the bytes
// kept are those of the line not yet ended.
class AnswerLines {
 public:
  void add(std::string_view bytes);
  // The next non-empty line, decoded (invalid UTF-8 replaced) and trimmed; none until a
  // newline ends it.
  std::optional<std::string> next();
  std::size_t total() const { return total_; }

 private:
  std::string buffer_;
  std::size_t taken_ = 0;    // lines before this offset have been handed out
  std::size_t scanned_ = 0;  // no newline lies between taken_ and this offset
  std::size_t total_ = 0;
};

}  // namespace seam
