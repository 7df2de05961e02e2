// What lies behind a dialog, or in its body beneath its buttons, is not drawn over it in the
// program's own engine. Where the engine composites nothing (as here, and on machines where it
// cannot), it draws scroll bars that take no room, and a field's grip, after everything else:
// the process list's bar, shown while the list moves, would lie across the schedule editor,
// and the report's description field's grip across its failure and buttons. Each check takes
// the window's pixels over the dialog three times, each once the page has painted what it was
// told and the pixels stopped moving: as a person sees it; with everything but the dialog
// hidden and, for the report, the field that runs on beneath its footer hidden too; and with
// what the check guards hidden (the editor's body, the report's footer). What a person sees of
// the dialog is the same the first two times: a dialog that let the page through, or a field
// drawn over its failure and buttons, differs however still it all stands. And it differs from
// the third: what is guarded is painted there, not a blank dialog that would pass the first
// comparison. Pictures of both dialogs go under <build>/artifacts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "run/run.h"
#include "shell/main_thread.h"
#include "app_page.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"
#include "app_x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;

using testsupport::Page;

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The box a script answers as "left,top,right,bottom" (window coordinates), or an empty box.
Box box_of(const std::string& text) {
  Box b;
  std::string t = text;
  if (t.size() >= 2 && t.front() == '"') t = t.substr(1, t.size() - 2);
  if (std::sscanf(t.c_str(), "%d,%d,%d,%d", &b.left, &b.top, &b.right, &b.bottom) != 4) return {};
  return b;
}

// The window's pixels in `b`, read from the screen; none for an empty box.
std::vector<unsigned long> pixels(Display* d, Window w, const Box& b) {
  std::vector<unsigned long> out;
  if (b.right <= b.left || b.bottom <= b.top) return out;
  XImage* img = XGetImage(d, w, b.left, b.top, unsigned(b.right - b.left), unsigned(b.bottom - b.top), AllPlanes, ZPixmap);
  if (!img) return out;
  for (int y = 0; y < b.bottom - b.top; ++y)
    for (int x = 0; x < b.right - b.left; ++x) out.push_back(XGetPixel(img, x, y) & 0xffffff);
  XDestroyImage(img);
  return out;
}

// How far a pixel's colour may move in a channel (of 255) between two takes without a person
// seeing it change. The engine paints the dialog's own anti-aliased rims again by more than one
// path (the whole dialog, or only the rectangle of the list moving behind it): on a busy machine,
// where repaints fall together differently, the rim of a day's button beside the list comes
// back a level or two apart, and a sharp corner elsewhere a tenth of its contrast apart. The
// list's bar lies some fifty levels off the dialog's ground.
constexpr int kUnseen = 32;

struct Changed {
  long count = -1;    // -1 when either take holds none
  std::string where;  // the first few pixels that changed, in window coordinates
};

// The pixels a person would see differ between two takes of the box `b`. A box that could not
// be read compares nothing, which must not pass as "the same".
Changed differing(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b, const Box& box) {
  Changed c;
  if (a.empty() || b.empty() || a.size() != b.size()) return c;
  c.count = 0;
  const int width = box.right - box.left;
  for (std::size_t i = 0; i < a.size(); ++i) {
    bool seen = false;
    for (int shift : {0, 8, 16}) seen |= std::abs(int((a[i] >> shift) & 0xff) - int((b[i] >> shift) & 0xff)) > kUnseen;
    if (!seen) continue;
    if (++c.count <= 5) {
      char at[64];
      std::snprintf(at, sizeof at, " (%d,%d) %06lx->%06lx", box.left + int(i) % width, box.top + int(i) / width, a[i], b[i]);
      c.where += at;
    }
  }
  return c;
}

// Fewer changed pixels than this between a take and one with the guarded part hidden: that
// part was not painted. Its words and buttons change thousands.
constexpr long kPainted = 200;

// The box's pixels once the page has drawn two frames since it was last told something and two
// takes in a row agree; after `tries` takes, the last one. A busy machine may paint late: the
// frames are the page's word that it painted, the takes that the window shows it.
std::vector<unsigned long> still(Page& page, Display* d, Window w, const Box& b, int tries = 40) {
  page.script("return await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(1))));");
  auto last = pixels(d, w, b);
  for (int i = 0; i < tries; ++i) {
    std::this_thread::sleep_for(100ms);
    auto now = pixels(d, w, b);
    if (differing(last, now, b).count == 0) return now;
    last = std::move(now);
  }
  return last;
}

TEST(AppDialogPaint, NothingBehindOrBeneathIsDrawnOverTheDialog) {
  AppEnv env({1400, 900, false});
  std::filesystem::create_directories(env.root() / "config");
  std::string list;
  for (int i = 0; i < 40; ++i) {
    list += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"(","name":"process )" + std::to_string(i) +
            R"(","exe_path":"/opt/x","launch_mode":"scheduled","schedules":[{"days":["mon"],"ranges":[{"start":"09:00","stop":"12:00"}]}]})";
  }
  testsupport::write_file(env.root() / "config" / "config.json",
                          R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[)" + list + "]}");
  std::map<std::string, std::string> got;
  std::map<std::string, Changed> changed;
  std::map<std::string, Changed> painted;  // against a take with the guarded part hidden
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      auto finish = [&] { dp->app->exit(0); };
      got["rows"] = page.until("return document.querySelectorAll('[data-process-id]').length;", "40");
      page.size_window(780, 540);
      Window w = static_cast<Window>(shell::run_on_main([dp] { return dp->app->window("main")->native_id(); }).get());
      Display* xd = XOpenDisplay(env.x().display().c_str());
      if (!xd || !w) return finish();
      testsupport::x11::ignore_x_errors();
      got["size"] = page.until("return innerWidth + 'x' + innerHeight;", R"("780x540")");
      const std::string box = R"(const b = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom].map(Math.round).join(','); };)";

      // The schedule editor over a list that moves: its bar shows, where the engine draws one.
      page.script(R"(document.querySelector('[data-process-id="p8"]').click(); return 1;)");
      got["editor"] = page.until(R"(const e = document.querySelector('[data-testid="edit-schedule"]'); if (!e) return false; e.click();
                                   return !!document.querySelector('[data-testid="schedule-editor"]');)", "true");
      page.script(R"(document.activeElement?.blur(); const rows = document.querySelector('.process-rows'); let up = false;
                     window.__nudge = setInterval(() => { up = !up; rows.scrollTop = up ? 60 : 61; }, 40); return 1;)");
      std::this_thread::sleep_for(800ms);
      // Where the list lies behind the dialog (its names, its bar where the engine draws one),
      // inside the dialog's rounded rims, which are drawn over what is behind them.
      got["editor box"] = page.script(box + R"(const rows = document.querySelector('.process-rows').getBoundingClientRect();
        const d = document.querySelector('[data-testid="schedule-editor"]').getBoundingClientRect();
        return [Math.max(rows.left, d.left + 16), Math.max(rows.top, d.top + 16), Math.min(rows.right, d.right - 16),
                Math.min(rows.bottom, d.bottom - 16)].map(Math.round).join(',');)");
      const Box over = box_of(got["editor box"]);
      auto moving = still(page, xd, w, over);
      got["shot editor"] = testsupport::capture_screen("front-dialog-paint-editor.png");
      // Nothing but the dialog: the list, its bar and the backdrop hidden.
      page.script(R"(clearInterval(window.__nudge); document.body.style.visibility = 'hidden';
                     document.querySelector('[data-testid="schedule-editor"]').style.visibility = 'visible'; return 1;)");
      const auto alone = still(page, xd, w, over);
      changed["editor"] = differing(moving, alone, over);
      // And without its body's content: what the box shows of the editor is painted.
      page.script(R"(document.querySelector('[data-testid="schedule-editor"] .dialog-content').style.visibility = 'hidden'; return 1;)");
      painted["editor"] = differing(alone, still(page, xd, w, over), over);
      page.script(R"(document.body.style.visibility = ''; document.querySelector('[data-testid="schedule-editor"]').style.visibility = '';
                     document.querySelector('[data-testid="schedule-editor"] .dialog-content').style.visibility = ''; return 1;)");
      page.script(R"(document.querySelector('[data-testid="schedule-editor"] .dialog-footer .btn-outline').click(); return 1;)");
      page.until(R"(return !document.querySelector('[data-testid="schedule-editor"]');)", "true");

      // The report with its failure (no service answers here), its description field longer
      // than its box: the field's grip and bar would lie across the footer.
      page.script(R"(document.querySelector('[data-testid="app-menu-trigger"]').click(); return 1;)");
      page.until(R"(const m = document.querySelector('[data-testid="menu-report-issue"]'); if (!m) return false; m.click(); return true;)", "true");
      page.until(R"(return !!document.querySelector('[data-testid="report-description"]');)", "true");
      page.script(R"(const t = document.querySelector('[data-testid="report-description"]'); t.value = 'the wall went dark\n'.repeat(12);
                     t.dispatchEvent(new InputEvent('input', { bubbles: true })); return 1;)");
      page.script(R"([...document.querySelectorAll('[data-testid="report-issue-dialog"] button')].find((b) => b.textContent === 'submit').click(); return 1;)");
      got["failure"] = page.until(R"(return !!document.querySelector('[data-testid="report-error"]');)", "true");
      // The field made taller than the body and the body scrolled so that it runs on beneath the
      // footer, its grip past the body's edge. The failure box's own overlay bar (on its words'
      // scroller) shows as it comes and fades by itself, sooner or later on a busy machine: it is
      // held still.
      got["beneath"] = page.until(R"(const d = document.querySelector('[data-testid="report-issue-dialog"]');
        d.querySelectorAll('.failure-box, .failure-box .whole-lines-text').forEach((e) => { e.style.overflow = 'hidden'; });
        const body = d.querySelector('.dialog-body');
        // Taller than the body's room, whatever room the failure leaves it.
        const field = document.querySelector('[data-testid="report-description"]');
        field.style.height = `${body.clientHeight + 120}px`;
        const t = field.getBoundingClientRect();
        const f = d.querySelector('.dialog-footer').getBoundingClientRect();
        body.scrollTop -= f.top + 30 - t.bottom;
        return document.querySelector('[data-testid="report-description"]').getBoundingClientRect().bottom > f.top + 20;)", "true");
      page.script(R"(const t = document.querySelector('[data-testid="report-description"]'); t.scrollTop = 40;
                     document.activeElement?.blur(); return 1;)");
      // The footer (the failure and the buttons), inside the dialog's rounded rims.
      got["report box"] = page.script(R"(const r = document.querySelector('[data-testid="report-issue-dialog"] .dialog-footer').getBoundingClientRect();
        return [r.left + 16, r.top, r.right - 16, r.bottom - 16].map(Math.round).join(',');)");
      const Box footer = box_of(got["report box"]);
      auto shown = still(page, xd, w, footer);
      got["shot report"] = testsupport::capture_screen("front-dialog-paint-report.png");
      // Nothing but the dialog, and of it not the field beneath the footer (its words, bar and grip).
      page.script(R"(document.body.style.visibility = 'hidden';
                     document.querySelector('[data-testid="report-issue-dialog"]').style.visibility = 'visible';
                     document.querySelector('[data-testid="report-description"]').style.visibility = 'hidden'; return 1;)");
      const auto bare = still(page, xd, w, footer);
      changed["report"] = differing(shown, bare, footer);
      // And without its footer: what the box shows is the failure and the buttons, painted.
      page.script(R"(document.querySelector('[data-testid="report-issue-dialog"] .dialog-footer').style.visibility = 'hidden'; return 1;)");
      painted["report"] = differing(bare, still(page, xd, w, footer), footer);
      XCloseDisplay(xd);
      finish();
    });
  };
  int code = testsupport::run_in_process(hooks, driver);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got["rows"], "40");
  EXPECT_EQ(got["size"], R"("780x540")");
  EXPECT_EQ(got["editor"], "true");
  EXPECT_EQ(got["failure"], "true");
  EXPECT_EQ(got["beneath"], "true");
  // Both looked at: a check that never ran leaves its count out of the map.
  ASSERT_EQ(changed.count("editor"), 1u);
  ASSERT_EQ(changed.count("report"), 1u);
  EXPECT_EQ(changed["editor"].count, 0) << (changed["editor"].count < 0 ? "no pixels read in the box " + got["editor box"]
                                           : "pixels of the schedule editor changed with the list behind it hidden:" + changed["editor"].where);
  EXPECT_EQ(changed["report"].count, 0) << (changed["report"].count < 0 ? "no pixels read in the box " + got["report box"]
                                           : "pixels of the report's footer changed with the page behind and the field beneath it hidden:" + changed["report"].where);
  // What the two boxes guard is painted: the editor's body, the report's footer.
  ASSERT_EQ(painted.count("editor"), 1u);
  ASSERT_EQ(painted.count("report"), 1u);
  EXPECT_GE(painted["editor"].count, kPainted) << "the schedule editor's body is not painted in the box " << got["editor box"];
  EXPECT_GE(painted["report"].count, kPainted) << "the report's footer is not painted in the box " << got["report box"];
  EXPECT_FALSE(got["shot editor"].empty());
  EXPECT_FALSE(got["shot report"].empty());
}

}  // namespace
