// The compiled-in key tables: "keymap.json" (key code → PS/2 set-1 scan code, plus
// multi-step sequences) and "keymap-macos.json" (key code → macOS virtual key code),
// joined into one lookup from (scan code, extended) to the Mac key code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "input/event.h"

namespace input {

struct Step {
  uint16_t scancode = 0;
  bool extended = false;
};

struct CodeEntry {
  std::optional<uint16_t> scancode;
  bool extended = false;
  std::optional<std::string> sequence;
};

struct SequenceEntry {
  std::vector<Step> make;
  std::vector<Step> brk;  // "break"
  std::optional<uint16_t> virtual_key;
};

struct Keymap {
  std::map<std::string, CodeEntry> codes;
  std::map<std::string, SequenceEntry> sequences;

  // The events of one key code; nothing for codes that are not listed or not injected.
  std::vector<InputEvent> press(std::string_view code, bool down) const;
  // The entry's sequence, when it names one that exists.
  const SequenceEntry* sequence_of(std::string_view code) const;
};

// Reads a "keymap.json" text (as `input::KeymapFile`).
common::Result<Keymap, std::string> parse_keymap(std::string_view text);

// The process-wide table from the compiled-in text, parsed on first use.
const Keymap& keymap();

// The compiled-in texts.
std::string_view keymap_text();
std::string_view keymap_macos_text();

}  // namespace input

namespace input::mac {

struct ScanKey {
  uint16_t scancode = 0;
  bool extended = false;
  bool operator==(const ScanKey&) const = default;
};

struct ScanKeyHash {
  size_t operator()(const ScanKey& k) const { return (size_t{k.scancode} << 1) | (k.extended ? 1 : 0); }
};

using KeyTable = std::unordered_map<ScanKey, uint16_t, ScanKeyHash>;

// Joins a "keymap-macos.json" text (as `input::mac::MacKeymapFile`) with `keymap`.
common::Result<KeyTable, std::string> build_key_table(const Keymap& keymap, std::string_view macos_text);

// The process-wide key table, built on first use.
const KeyTable& key_table();

}  // namespace input::mac
