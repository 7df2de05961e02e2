// What the program keeps for its page, in memory only, so that a page that goes (its web
// process killed, "reload window") does not take it along: what the person was writing and
// had not saved or sent (drafts, by name), and the dialogs that later starts of the program
// asked of the window and that no close has dismissed yet (by launch flag). Nothing here is
// written to a file: a person's words stay theirs, and they go with the program.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace commands {

class Kept {
 public:
  // A draft's name: a short word of the page's ("schedule", "add", "report", ...).
  static constexpr std::size_t kMaxName = 32;
  static constexpr std::size_t kMaxDrafts = 16;
  // A draft as JSON text; the page's largest (the reports the data folder did not take, at
  // most twenty of a thousand characters each) stays far below it.
  static constexpr std::size_t kMaxDraftBytes = 128 * 1024;
  // The launch flags whose dialogs a later start arms.
  static constexpr std::string_view kFlags[] = {"--pair", "--restart-prompt"};

  // Keeps `draft` under `name`, in place of what was kept there; null lets it go. A draft
  // over the bounds is refused in words, and those words stand under its name
  // ({"lost": <words>}), in place of what was kept there or where nothing was: the page that
  // comes back says what could not be kept rather than show an older draft as the last one,
  // or nothing at all. Only a store full of other names takes no words for a new one.
  common::Status<std::string> keep(std::string_view name, const common::json::Value& draft);
  // Every draft kept, by name (an object; empty when none).
  common::json::Value drafts() const;
  // Whether a draft holds what a person wrote. A lost one counts: the page that could not
  // have it kept here still holds it, and an exit would throw it away.
  bool holds_drafts() const;
  // What an exit would throw away of what is kept here, in the window's words ("a schedule
  // being edited and the processes being added"); empty when nothing. Lost drafts are not
  // named: what they stand for lives in the page alone, which says so itself.
  std::string draft_words() const;
  // What a page loaded now has back from here, in the window's words ("a schedule being
  // edited and the restart prompt that a start of vellmar asked for"); empty when nothing.
  // A lost draft's words are not a draft come back: the page says those itself. `going`: the
  // page's modes of the runs the program carries on for it, which the page takes up ("join":
  // the pairing); `restart_done`: a restart, or its dismissal, asked from the restart prompt
  // ended as asked, so the page that comes closes that prompt rather than show it.
  // `in_folder`: the keys of the reports the data folder holds for this user, which the page
  // that comes offers again.
  std::string back_words(const std::vector<std::string>& going = {}, bool restart_done = false,
                         const std::vector<std::string>& in_folder = {}) const;
  // The same, a thing at a time, each under a key that stays its own as its words change (a
  // report being written, then held, is "report").
  struct Back {
    std::string key;
    std::string words;
  };
  std::vector<Back> back_items(const std::vector<std::string>& going = {}, bool restart_done = false,
                               const std::vector<std::string>& in_folder = {}) const;

  // A later start's arguments: each watched flag they hold is armed with them (program path
  // first), in place of an earlier start's.
  void arm(const std::vector<std::string>& argv);
  // The arguments that armed `flag`, if a later start did and no close dismissed it.
  std::optional<std::vector<std::string>> armed(std::string_view flag) const;
  // The dialog of `flag` was closed by the person: what armed it with `argv` is let go (not
  // a later start's that armed it since with other arguments). True when something went.
  bool dismiss(std::string_view flag, const std::vector<std::string>& argv);
  // The same for the program's own start (`argv` its arguments, as the page was given them):
  // a page loaded later no longer opens that flag's dialog from them.
  void dismiss_own(std::string_view flag);
  // The program's own arguments as a page loaded now takes them: those whose dialog was closed
  // left out.
  std::vector<std::string> own_args(const std::vector<std::string>& argv) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, common::json::Value, std::less<>> drafts_;
  std::map<std::string, std::vector<std::string>, std::less<>> armed_;
  std::set<std::string, std::less<>> own_dismissed_;
};

}  // namespace commands
