#include "seam/answer_lines.h"

#include "common/text.h"

namespace seam {

void AnswerLines::add(std::string_view bytes) {
  buffer_.append(bytes);
  total_ += bytes.size();
}

std::optional<std::string> AnswerLines::next() {
  for (;;) {
    std::size_t nl = buffer_.find('\n', scanned_);
    if (nl == std::string::npos) {
      // What is left is the start of a line: moved to the front once, then kept there
      // until its newline comes.
      buffer_.erase(0, taken_);
      taken_ = 0;
      scanned_ = buffer_.size();
      return std::nullopt;
    }
    std::string_view raw = std::string_view(buffer_).substr(taken_, nl + 1 - taken_);
    taken_ = scanned_ = nl + 1;
    std::string line(common::trim(common::lossy_utf8(raw)));
    if (!line.empty()) return line;
  }
}

}  // namespace seam
