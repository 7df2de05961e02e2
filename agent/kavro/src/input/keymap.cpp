#include "input/keymap.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/json.h"
#include "common/log.h"

namespace input {
namespace {

using common::json::Fields;
using common::json::Value;

// A member the tables give as an integer 0..65535 (or null where allowed).
std::optional<uint16_t> u16(Fields& f, std::string_view key, bool required, bool nullable) {
  const Value* v = f.any(key, required);
  if (!v || (nullable && v->is_null())) return std::nullopt;
  auto n = v->as_u64();
  if (!n || *n > 65535) {
    f.fail("member \"" + std::string(key) + "\" is not an integer 0..65535");
    return std::nullopt;
  }
  return static_cast<uint16_t>(*n);
}

std::optional<Step> read_step(const Value& v, std::string& error) {
  if (!v.is_object()) {
    error = "a step is not an object";
    return std::nullopt;
  }
  Fields f(v);
  f.allow_unknown();
  Step s;
  auto code = u16(f, "scancode", true, false);
  s.extended = f.boolean("extended", false).value_or(false);
  if (!f.finish() || !code) {
    error = f.error().empty() ? "a step has no scancode" : f.error();
    return std::nullopt;
  }
  s.scancode = *code;
  return s;
}

bool read_steps(Fields& f, std::string_view key, std::vector<Step>& out, std::string& error) {
  const common::json::Array* a = f.array(key, false);
  if (!a) return true;
  for (const auto& v : *a) {
    auto s = read_step(v, error);
    if (!s) return false;
    out.push_back(*s);
  }
  return true;
}

common::Result<SequenceEntry, std::string> read_sequence(const Value& v) {
  if (!v.is_object()) return common::err(std::string("a sequence is not an object"));
  Fields f(v);
  f.allow_unknown();
  SequenceEntry e;
  std::string error;
  if (!read_steps(f, "make", e.make, error) || !read_steps(f, "break", e.brk, error)) return common::err(error);
  e.virtual_key = u16(f, "virtualKey", false, true);
  f.string("note", false);
  if (!f.finish()) return common::err(f.error());
  return e;
}

common::Result<CodeEntry, std::string> read_code(const Value& v) {
  if (!v.is_object()) return common::err(std::string("a code is not an object"));
  Fields f(v);
  f.allow_unknown();
  CodeEntry e;
  e.scancode = u16(f, "scancode", false, true);
  e.extended = f.boolean("extended", false).value_or(false);
  if (const std::string* s = f.string("sequence", false)) e.sequence = *s;
  f.string("note", false);
  if (!f.finish()) return common::err(f.error());
  return e;
}

// Reads an object of named entries, refusing a name given twice.
template <class Entry, class Read>
common::Status<std::string> read_named(const Value& obj, std::map<std::string, Entry>& out, Read read) {
  for (const auto& [name, v] : obj.as_object()) {
    auto e = read(v);
    if (!e) return common::err(name + ": " + e.error());
    if (!out.emplace(name, std::move(*e)).second) return common::err("member \"" + name + "\" is given twice");
  }
  return common::ok;
}

// A table that does not read is a defect of the build: injecting wrong keys is worse
// than not starting.
[[noreturn]] void stop_process(const std::string& line) {
  common::log::write(common::log::Level::Error, "vellmar_kavro::media", line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::abort();
}

}  // namespace

common::Result<Keymap, std::string> parse_keymap(std::string_view text) {
  auto doc = common::json::parse(text);
  if (!doc) return common::err(doc.error().message);
  if (!doc->is_object()) return common::err(std::string("the table is not an object"));
  Fields f(*doc);
  f.allow_unknown();
  const Value* seqs = f.object("sequences");
  const Value* codes = f.object("codes");
  if (!f.finish()) return common::err(f.error());
  Keymap k;
  if (auto s = read_named(*seqs, k.sequences, read_sequence); !s) return common::err(s.error());
  if (auto s = read_named(*codes, k.codes, read_code); !s) return common::err(s.error());
  return k;
}

const SequenceEntry* Keymap::sequence_of(std::string_view code) const {
  auto c = codes.find(std::string(code));
  if (c == codes.end() || !c->second.sequence) return nullptr;
  auto s = sequences.find(*c->second.sequence);
  return s == sequences.end() ? nullptr : &s->second;
}

std::vector<InputEvent> Keymap::press(std::string_view code, bool down) const {
  auto c = codes.find(std::string(code));
  if (c == codes.end()) return {};
  if (c->second.scancode) return {Key{*c->second.scancode, c->second.extended, down}};
  const SequenceEntry* s = sequence_of(code);
  if (!s) return {};
  if (s->virtual_key) return {VirtualKey{*s->virtual_key, down}};
  std::vector<InputEvent> out;
  for (const auto& step : s->make) out.push_back(Key{step.scancode, step.extended, true});
  for (const auto& step : s->brk) out.push_back(Key{step.scancode, step.extended, false});
  return out;
}

const Keymap& keymap() {
  static const Keymap k = [] {
    auto parsed = parse_keymap(keymap_text());
    if (!parsed) stop_process("keymap.json is compiled in: " + parsed.error());
    return std::move(*parsed);
  }();
  return k;
}

}  // namespace input

namespace input::mac {

common::Result<KeyTable, std::string> build_key_table(const Keymap& keymap, std::string_view macos_text) {
  const std::string compiled_in = "keymap-macos.json is compiled in: ";
  auto doc = common::json::parse(macos_text);
  if (!doc) return common::err(compiled_in + doc.error().message);
  if (!doc->is_object()) return common::err(compiled_in + "the table is not an object");
  Fields f(*doc);
  f.allow_unknown();
  const Value* codes = f.object("codes");
  if (!f.finish()) return common::err(compiled_in + f.error());
  std::map<std::string, uint16_t> mac;  // ascending byte order of the names
  auto read_mac = [](const Value& v) -> common::Result<uint16_t, std::string> {
    if (!v.is_object()) return common::err(std::string("a mac key is not an object"));
    Fields m(v);
    m.allow_unknown();
    auto code = u16(m, "keycode", true, false);
    m.string("name", false);
    m.string("note", false);
    if (!m.finish() || !code) return common::err(m.error().empty() ? std::string("no keycode") : m.error());
    return *code;
  };
  if (auto s = read_named(*codes, mac, read_mac); !s) return common::err(compiled_in + s.error());
  KeyTable table;
  table.reserve(mac.size());
  for (const auto& [name, keycode] : mac) {
    auto events = keymap.press(name, true);
    const Key* k = events.size() == 1 ? std::get_if<Key>(&events[0]) : nullptr;
    if (!k) return common::err(name + " has no single scancode in keymap.json");
    if (!table.emplace(ScanKey{k->scancode, k->extended}, keycode).second)
      return common::err(name + " shares its scancode with another code");
  }
  return table;
}

const KeyTable& key_table() {
  static const KeyTable t = [] {
    auto built = build_key_table(keymap(), keymap_macos_text());
    if (!built) stop_process(built.error());
    return std::move(*built);
  }();
  return t;
}

}  // namespace input::mac
