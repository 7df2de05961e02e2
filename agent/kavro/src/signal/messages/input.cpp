#include "signal/messages/input.h"

#include <array>

#include "signal/messages/record_io.h"

namespace kavro::signal::messages::channel {

using common::json::Fields;

namespace {

constexpr std::array<std::string_view, 5> kTags = {"k", "m", "mr", "b", "w"};
constexpr std::array<std::string_view, 3> kModes = {"pixel", "line", "page"};

template <class R>
R stamped(R r, Fields& f) {
  r.seq = f.u64("seq").value_or(0);
  r.ts_us = f.i64("tsUs").value_or(0);
  return r;
}

Input read_record(std::size_t index, Fields& f) {
  switch (index) {
    case 0: {
      K k;
      if (const std::string* code = f.string("code")) k.code = *code;
      k.down = f.boolean("down").value_or(false);
      return {stamped(std::move(k), f)};
    }
    case 1: return {stamped(M{f.f64("x").value_or(0), f.f64("y").value_or(0)}, f)};
    case 2: return {stamped(Mr{f.f64("dx").value_or(0), f.f64("dy").value_or(0)}, f)};
    case 3: {
      B b;
      b.button = record_io::u8(f, "button").value_or(0);
      b.down = f.boolean("down").value_or(false);
      return {stamped(b, f)};
    }
    default: {
      W w;
      w.dx = f.f64("dx").value_or(0);
      w.dy = f.f64("dy").value_or(0);
      if (const std::string* mode = f.string("mode")) {
        bool known = false;
        for (std::size_t i = 0; i < kModes.size(); ++i)
          if (kModes[i] == *mode) {
            w.mode = static_cast<WheelMode>(i);
            known = true;
          }
        if (!known) f.fail("member \"mode\" is not a wheel mode");
      }
      return {stamped(w, f)};
    }
  }
}

}  // namespace

common::Result<Input, std::string> Input::deserialize(std::string_view text) {
  return record_io::read_tagged<Input>(text, kTags, read_record);
}

}  // namespace kavro::signal::messages::channel
