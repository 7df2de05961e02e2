#include "mac.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/log.h"
#include "common/url.h"
#include "origin.h"
#include "windows/pages.h"

namespace mac {

namespace {

constexpr std::string_view kLog = "vellmar_kavro_viewer::mac";
constexpr std::string_view kKeysLog = "vellmar_kavro_viewer::keys_macos";

bool shortcut_key(const std::string& characters) {
  std::string c = full_lower(characters);
  return c == "q" || c == "w" || c == "h" || c == "m";
}

}  // namespace

std::string full_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

bool Capture::captures(const void* window) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Target& t) { return t.window == window; });
}

bool Capture::set_options(std::uint64_t options) {
  auto refused = presentation_.set(options);
  if (!refused) return true;
  common::log::warn(kLog, "macos refused presentation options NSApplicationPresentationOptions({}): {}", options,
                    common::escape_control(*refused));
  return false;
}

void Capture::capture(Target target) {
  if (!target.address || !target.evaluate) return;
  auto url = common::url::parse(*target.address);
  if (!url || !windows::is_session_page(*url)) return;
  for (const auto& e : entries_)
    if (e.window == target.window) return;
  if (entries_.empty()) {
    std::uint64_t before = presentation_.options();
    if (!set_options(kCaptureOptions)) return;
    saved_ = before;
  }
  entries_.push_back(std::move(target));
  common::log::info(kLog, "capturing keys in fullscreen on {}", origin::redacted(*url));
}

void Capture::release(const void* window) {
  std::size_t before = entries_.size();
  std::vector<Target> gone;  // released after the record is consistent again
  auto it = std::stable_partition(entries_.begin(), entries_.end(), [&](const Target& t) { return t.window != window; });
  std::move(it, entries_.end(), std::back_inserter(gone));
  entries_.erase(it, entries_.end());
  if (before == 0 || !entries_.empty()) return;
  (void)set_options(saved_);
  common::log::info(kLog, "released keys");
}

bool Capture::key_down(const void* key_window, const KeyEvent& event) {
  const Target* entry = nullptr;
  for (const auto& e : entries_)
    if (e.window == key_window) {
      entry = &e;
      break;
    }
  if (!entry) return false;
  bool swallow = shortcut_key(event.characters) && (event.modifier_flags & (kCommand | kControl)) == kCommand;
  if (!swallow) return false;
  if (!event.repeat)
    if (auto name = keys_macos::name(event.key_code)) entry->evaluate(keys_macos::native_key_call(*name));
  return true;
}

void no_key_monitor() {
  common::log::warn(kKeysLog, "no key monitor; cmd+q, w, h and m stay with the app in fullscreen");
}

}  // namespace mac

namespace keys_macos {

namespace {

// X key codes of the US layout's keys (evdev code + 8): the letters, digits and
// punctuation of the main block; Return, Tab and Space have no entry.
constexpr std::pair<std::uint16_t, std::string_view> kNames[] = {
    {10, "Digit1"},       {11, "Digit2"},      {12, "Digit3"},    {13, "Digit4"},        {14, "Digit5"},
    {15, "Digit6"},       {16, "Digit7"},      {17, "Digit8"},    {18, "Digit9"},        {19, "Digit0"},
    {20, "Minus"},        {21, "Equal"},       {24, "KeyQ"},      {25, "KeyW"},          {26, "KeyE"},
    {27, "KeyR"},         {28, "KeyT"},        {29, "KeyY"},      {30, "KeyU"},          {31, "KeyI"},
    {32, "KeyO"},         {33, "KeyP"},        {34, "BracketLeft"}, {35, "BracketRight"}, {38, "KeyA"},
    {39, "KeyS"},         {40, "KeyD"},        {41, "KeyF"},      {42, "KeyG"},          {43, "KeyH"},
    {44, "KeyJ"},         {45, "KeyK"},        {46, "KeyL"},      {47, "Semicolon"},     {48, "Quote"},
    {49, "Backquote"},    {51, "Backslash"},   {52, "KeyZ"},      {53, "KeyX"},          {54, "KeyC"},
    {55, "KeyV"},         {56, "KeyB"},        {57, "KeyN"},      {58, "KeyM"},          {59, "Comma"},
    {60, "Period"},       {61, "Slash"},       {94, "IntlBackslash"},
};

}  // namespace

std::optional<std::string_view> name(std::uint16_t key_code) {
  for (const auto& [code, n] : kNames)
    if (code == key_code) return n;
  return std::nullopt;
}

std::string native_key_call(std::string_view name) {
  return common::format("window.__vellmarNativeKey?.('{}', true)", name);
}

}  // namespace keys_macos
