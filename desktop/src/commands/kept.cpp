#include "commands/kept.h"

#include <algorithm>
#include <set>

#include "common/text.h"

namespace commands {

namespace json = common::json;
using common::format;

namespace {

bool name_ok(std::string_view name) {
  if (name.empty() || name.size() > Kept::kMaxName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The window's words for what comes back, by draft name and by launch flag, in the order said.
constexpr std::pair<std::string_view, std::string_view> kDraftWords[] = {
    {"report", "the issue report being written"},
    {"held-reports", "an issue report that was not sent"},
    {"schedule", "a schedule being edited"},
    {"add", "the processes being added"},
};
constexpr std::pair<std::string_view, std::string_view> kFlagWords[] = {
    {"--pair", "the join prompt that a start of vellmar asked for"},
    {"--restart-prompt", "the restart prompt that a start of vellmar asked for"},
};

bool is_lost(const json::Value& d) { return d.is_object() && d.as_object().size() == 1 && d.get("lost"); }

// A report being sent that the data folder holds with its send's mark: an exit loses nothing of
// it (the next start follows the send).
bool filed_send(const json::Value& r) {
  const json::Value* sending = r.is_object() ? r.get("sending") : nullptr;
  const json::Value* filed = r.is_object() ? r.get("filed") : nullptr;
  return sending && sending->is_object() && filed && filed->is_bool() && filed->as_bool();
}

// Whether a draft holds nothing an exit would lose.
bool safe_elsewhere(std::string_view name, const json::Value& d) {
  if (name == "report") return filed_send(d);
  if (name == "held-reports" && d.is_array())
    return std::all_of(d.as_array().begin(), d.as_array().end(), [](const json::Value& r) { return filed_send(r); });
  return false;
}

// "a, b and c".
std::string joined(const std::vector<std::string_view>& said) {
  std::string out;
  for (std::size_t i = 0; i < said.size(); ++i) {
    if (i) out += i + 1 == said.size() ? " and " : ", ";
    out += said[i];
  }
  return out;
}

bool watched(std::string_view flag) {
  return std::find(std::begin(Kept::kFlags), std::end(Kept::kFlags), flag) != std::end(Kept::kFlags);
}

}  // namespace

common::Status<std::string> Kept::keep(std::string_view name, const json::Value& draft) {
  if (!name_ok(name))
    return common::err(format("{} is not a draft's name (lower-case letters, digits and dashes, at most {})",
                              json::write(json::Value(name)), kMaxName));
  std::lock_guard lock(mu_);
  auto at = drafts_.find(name);
  if (draft.is_null()) {
    if (at != drafts_.end()) drafts_.erase(at);
    return common::ok;
  }
  std::optional<std::string> refused;
  if (const std::size_t size = json::write(draft).size(); size > kMaxDraftBytes)
    refused = format("it is larger than vellmar keeps of a draft ({} KiB, {} bytes here)", kMaxDraftBytes / 1024, size);
  else if (at == drafts_.end() && drafts_.size() >= kMaxDrafts)
    refused = format("vellmar keeps at most {} drafts", kMaxDrafts);
  if (refused) {
    // The words stand in the draft's place whether or not one stood there: the page that comes
    // back says what could not be kept. A full store alone takes no new name, not even for them.
    json::Value lost = json::Value::object().set("lost", *refused);
    if (at != drafts_.end()) at->second = std::move(lost);
    else if (drafts_.size() < kMaxDrafts) drafts_.emplace(std::string(name), std::move(lost));
    return common::err(*refused);
  }
  if (at != drafts_.end()) at->second = draft;
  else drafts_.emplace(std::string(name), draft);
  return common::ok;
}

json::Value Kept::drafts() const {
  std::lock_guard lock(mu_);
  json::Value out = json::Value::object();
  for (const auto& [name, draft] : drafts_) out.set(name, draft);
  return out;
}

bool Kept::holds_drafts() const {
  std::lock_guard lock(mu_);
  return !drafts_.empty();
}

std::string Kept::draft_words() const {
  std::vector<std::string_view> said;
  std::lock_guard lock(mu_);
  for (const auto& [name, words] : kDraftWords)
    if (auto at = drafts_.find(name); at != drafts_.end() && !is_lost(at->second) && !safe_elsewhere(name, at->second))
      said.push_back(words);
  // A name the window has no words for is still something written.
  for (const auto& [name, draft] : drafts_)
    if (!is_lost(draft) && std::none_of(std::begin(kDraftWords), std::end(kDraftWords), [&](const auto& w) { return w.first == name; })) {
      said.push_back("something else being written in the window");
      break;
    }
  return joined(said);
}

std::string Kept::back_words(const std::vector<std::string>& going, bool restart_done,
                             const std::vector<std::string>& in_folder) const {
  std::vector<std::string_view> said;
  const auto items = back_items(going, restart_done, in_folder);
  for (const auto& item : items) said.push_back(item.words);
  return joined(said);
}

std::vector<Kept::Back> Kept::back_items(const std::vector<std::string>& going, bool restart_done,
                                         const std::vector<std::string>& in_folder) const {
  auto goes = [&](std::string_view mode) { return std::find(going.begin(), going.end(), mode) != going.end(); };
  std::vector<Back> said;
  std::lock_guard lock(mu_);
  // The report being written when the page went; and the reports held (by the program, or in
  // the data folder), that one apart, which the page offers again.
  const json::Value* written = nullptr;
  if (auto at = drafts_.find("report"); at != drafts_.end() && !is_lost(at->second)) written = &at->second;
  const json::Value* written_key = written && written->is_object() ? written->get("key") : nullptr;
  std::set<std::string> held(in_folder.begin(), in_folder.end());
  bool held_here = false;
  if (auto at = drafts_.find("held-reports"); at != drafts_.end() && !is_lost(at->second)) {
    if (!at->second.is_array()) held_here = true;
    else
      for (const auto& r : at->second.as_array())
        if (const json::Value* k = r.is_object() ? r.get("key") : nullptr; k && k->is_string()) held.insert(k->as_string());
  }
  if (written_key && written_key->is_string()) held.erase(written_key->as_string());
  for (const auto& [name, words] : kDraftWords) {
    if (name == "held-reports") {
      if (held.size() > 1) said.push_back({"report", "issue reports that were not sent"});
      else if (!held.empty() || held_here) said.push_back({"report", std::string(words)});
      continue;
    }
    auto at = drafts_.find(name);
    if (at == drafts_.end() || is_lost(at->second)) continue;
    // The report the page was sending (it carries its send's mark) comes back as one whose
    // send is asked after.
    const json::Value* sending = name == "report" && at->second.is_object() ? at->second.get("sending") : nullptr;
    said.push_back({std::string(name), sending && sending->is_object() ? "the issue report being sent" : std::string(words)});
  }
  // A pairing under way comes back with its dialog, whoever asked for it.
  if (goes("join")) said.push_back({"join", "the pairing under way"});
  for (const auto& [flag, words] : kFlagWords) {
    if (!armed_.count(flag) || (flag == "--pair" && goes("join")) || (flag == "--restart-prompt" && restart_done)) continue;
    said.push_back({std::string(flag), std::string(words)});
  }
  return said;
}

void Kept::arm(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  for (auto flag : kFlags)
    if (std::find(argv.begin(), argv.end(), flag) != argv.end()) armed_[std::string(flag)] = argv;
}

std::optional<std::vector<std::string>> Kept::armed(std::string_view flag) const {
  std::lock_guard lock(mu_);
  auto at = armed_.find(flag);
  if (at == armed_.end()) return std::nullopt;
  return at->second;
}

bool Kept::dismiss(std::string_view flag, const std::vector<std::string>& argv) {
  if (!watched(flag)) return false;
  std::lock_guard lock(mu_);
  auto at = armed_.find(flag);
  if (at == armed_.end() || at->second != argv) return false;
  armed_.erase(at);
  return true;
}

void Kept::dismiss_own(std::string_view flag) {
  if (!watched(flag)) return;
  std::lock_guard lock(mu_);
  own_dismissed_.emplace(flag);
}

std::vector<std::string> Kept::own_args(const std::vector<std::string>& argv) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& a : argv)
    if (!own_dismissed_.count(a)) out.push_back(a);
  return out;
}

}  // namespace commands
