// The strict JSON reader against a second, independent reader (nlohmann's, strict mode):
// whatever ours accepts the other accepts too; what the other accepts ours refuses only for
// the reasons we add (repeated members, depth, numbers out of range, a NUL or byte-order
// mark). What ours reads writes back to text that reads back to the same tree (numbers
// compared by value) and writes again to the same text.
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "testing/fuzz/fuzz.h"

namespace {

// Equal trees, where numbers count as equal by value: the writer gives a float in its
// shortest form ("1000" for 1e3), which reads back as an integer literal.
bool same(const common::json::Value& a, const common::json::Value& b) {
  if (a.is_number() && b.is_number()) return *a.as_f64() == *b.as_f64();
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    if (a.as_array().size() != b.as_array().size()) return false;
    for (std::size_t i = 0; i < a.as_array().size(); ++i)
      if (!same(a.as_array()[i], b.as_array()[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.as_object().size() != b.as_object().size()) return false;
    for (std::size_t i = 0; i < a.as_object().size(); ++i)
      if (a.as_object()[i].first != b.as_object()[i].first || !same(a.as_object()[i].second, b.as_object()[i].second))
        return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto ours = common::json::parse(text);
  bool theirs = nlohmann::json::accept(text.begin(), text.end());
  if (ours) {
    fuzz::check(theirs, "accepted a text the other reader refuses");
    std::string written = common::json::write(*ours);
    auto again = common::json::parse(written);
    fuzz::check(again.ok(), "written text does not read back");
    fuzz::check(same(*again, *ours), "written text reads back to another tree");
    // Numbers keep the literal they were read with: a second write changes nothing.
    fuzz::check(common::json::write(*again) == written, "a number changed its form on a second write");
    common::json::wipe_strings(*ours);
    return 0;
  }
  if (theirs) {
    const std::string& why = ours.error().message;
    bool ours_only = why.starts_with("repeated member") || why == "nesting too deep" || why == "number out of range" ||
                     text.find('\0') != std::string_view::npos || text.starts_with("\xef\xbb\xbf");
    if (!ours_only) fuzz::fail(("refused a text the other reader accepts: " + why).c_str());
  }
  return 0;
}
