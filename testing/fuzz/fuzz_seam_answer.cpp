// The management service's answer as the request seam splits it into lines, fed in pieces
// whose sizes the input's first bytes choose: the lines are those of the whole text split at
// its newlines (decoded, trimmed, the empty ones left out), whatever the pieces.
#include <string>
#include <vector>

#include "common/text.h"
#include "seam/answer_lines.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t pieces[2] = {std::size_t{data[0]} + 1, std::size_t{data[1]} * 7 + 1};
  std::string_view text = fuzz::text(data + 2, size - 2);

  std::vector<std::string> want;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string_view::npos; at = nl + 1) {
    std::string line(common::trim(common::lossy_utf8(text.substr(at, nl + 1 - at))));
    if (!line.empty()) want.push_back(std::move(line));
  }

  seam::AnswerLines lines;
  std::vector<std::string> got;
  for (std::size_t at = 0, n = 0; at < text.size(); at += pieces[n++ % 2]) {
    lines.add(text.substr(at, pieces[n % 2]));
    while (auto line = lines.next()) got.push_back(std::move(*line));
  }
  fuzz::check(got == want, "the lines depend on how the bytes arrived");
  fuzz::check(lines.total() == text.size(), "the total is not the bytes given");
  return 0;
}
