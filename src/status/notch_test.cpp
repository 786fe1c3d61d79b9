/*
 * Checks the notch rules and the status texts, mostly against a recording shell that lists the
 * calls it receives, so names, order and arguments can be compared. Pure functions run through
 * tables of cases. The emit_notch tests involve a real detached thread, so they pass delays of a
 * few milliseconds and then sleep or wait for a recorded call. That thread refers to the test's
 * own shell and state, so a test that starts a delayed hide has to see it through before it ends.
 */
#include "status/notch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "state/app_state.h"
#include "status/moments.h"
#include "status/reported_run.h"
#include "testing/recording_shell.h"

namespace hk {
namespace {

using namespace std::chrono_literals;
using testing::ShellCall;

// Six rows times four statuses cover every combination of mode, background flag and status. The
// telling row is "smart" in the background: "working", "paused" and "done" stay hidden and "error"
// is shown.
TEST(NotchMode, DecidesForEveryModeBackgroundAndStatus) {
  struct Case {
    const char* mode;
    bool background;
    bool working, paused, done, error;  // shown?
  } cases[] = {
      {"smart", false, true, true, true, true},   {"smart", true, false, false, false, true},
      {"always", false, true, true, true, true},  {"always", true, true, true, true, true},
      {"off", false, false, false, false, false}, {"off", true, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The four expectations below are shared by all rows, so the trace is what tells which row
    // failed.
    SCOPED_TRACE(::testing::Message() << c.mode << (c.background ? " background" : " user"));
    EXPECT_EQ(notch_shows(c.mode, c.background, "working"), c.working);
    EXPECT_EQ(notch_shows(c.mode, c.background, "paused"), c.paused);
    EXPECT_EQ(notch_shows(c.mode, c.background, "done"), c.done);
    EXPECT_EQ(notch_shows(c.mode, c.background, "error"), c.error);
  }
}

// Matching is exact: "Always" differs in case and " off" by a leading space, so both are stored as
// "smart", like an unknown word. The first check pins the mode a new state starts with.
TEST(NotchMode, StoresOnlyTheExactWordsOffAndAlways) {
  AppState state("/nonexistent", {});
  EXPECT_EQ(get_notch_mode(state), "smart");
  struct Case {
    const char* given;
    const char* stored;
  } cases[] = {{"off", "off"}, {"always", "always"}, {"Always", "smart"}, {"OFF", "smart"},
               {"", "smart"},  {" off", "smart"},    {"smart", "smart"},  {"never", "smart"}};
  for (const Case& c : cases) {
    // The returned word alone would not prove that the state was written, so the stored mode is
    // read back as well.
    EXPECT_EQ(set_notch_mode(state, c.given), c.stored) << c.given;
    EXPECT_EQ(get_notch_mode(state), c.stored) << c.given;
  }
}

// The expected values rest on a logical notch width of 340, multiplied by the scale factor before
// centring. The monitor's origin is added to the result: for the screen that starts at x 1920,
// 1920 + (2880 − 680) / 2 = 3020. The y value is the monitor's own top edge, as the row with 200
// shows.
TEST(NotchPlacement, CentresOnTheTopEdgeInPhysicalPixels) {
  struct Case {
    MonitorInfo monitor;
    int x, y;
  } cases[] = {
      {{0, 0, 2560, 1600, 2.0}, 940, 0},      // (2560 − 680) / 2
      {{0, 0, 1920, 1080, 1.0}, 790, 0},      // (1920 − 340) / 2
      {{1920, 0, 2880, 1800, 2.0}, 3020, 0},  // a second screen to the right
      {{0, 200, 1366, 768, 1.0}, 513, 200},   // 1026 / 2
      {{0, 0, 2560, 1440, 1.25}, 1067, 0},    // trunc(425); 2135 / 2 rounds toward zero
  };
  for (const Case& c : cases) {
    auto [x, y] = notch_position(c.monitor);
    EXPECT_EQ(x, c.x) << c.monitor.width << "@" << c.monitor.scale_factor;
    EXPECT_EQ(y, c.y);
  }
}

// Each test gets a fresh shell and state, so the generation starts at 0 and the mode at "smart".
// Both are destroyed with the fixture, while a pending hide still holds references to them.
struct EmitFixture : ::testing::Test {
  testing::RecordingShell shell;
  AppState state{"/nonexistent", {}};

  // Looks through the whole list and not just at its end, because tray calls can follow the hide.
  // It takes the calls as an argument so that it can serve directly as a wait_for predicate.
  static bool hidden(const std::vector<ShellCall>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const ShellCall& c) {
      return c.call == "hide_window" && c.label == "notch";
    });
  }
  // The list covers all calls since the fixture was made, not just those since the last check.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const ShellCall& c : shell.calls()) out.push_back(c.call);
    return out;
  }
};

TEST_F(EmitFixture, ShowsAtTheTopCentreWithoutFocusThenTellsEveryWindow) {
  shell.monitor = MonitorInfo{0, 0, 2560, 1600, 2.0};
  emit_notch(shell, state, {"working", "正在備份 文件", "準備掃描檔案...", 0}, false);
  std::vector<ShellCall> calls = shell.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].call, "move_window");
  EXPECT_EQ(calls[0].label, "notch");
  EXPECT_EQ(calls[0].x, 940);
  EXPECT_EQ(calls[0].y, 0);
  EXPECT_EQ(calls[1].call, "show_window");
  EXPECT_EQ(calls[1].label, "notch");
  EXPECT_EQ(calls[2].call, "emit");
  EXPECT_EQ(calls[2].label, "notch-update");
  // Comparing the dumped text pins the order of the keys and the form of the number along with the
  // values.
  EXPECT_EQ(
      dump_compact(calls[2].payload),
      R"({"status":"working","title":"正在備份 文件","subtitle":"準備掃描檔案...","percent":0})");
  // One shown update raises the generation from 0 to 1, the number a delayed hide would later
  // compare.
  EXPECT_EQ(state.notch_generation.load(), 1u);
}

// Without a monitor there is no position to compute, so the move is skipped and the window is
// still shown. Without the window the event still goes out, as it is addressed to every window.
TEST_F(EmitFixture, WithoutMonitorOrWindowStillEmits) {
  shell.monitor = std::nullopt;
  emit_notch(shell, state, {"working", "t", "s", std::nullopt}, false);
  EXPECT_EQ(names(), (std::vector<std::string>{"show_window", "emit"}));
  EXPECT_TRUE(shell.calls().back().payload["percent"].is_null());

  // The earlier calls stay in the list, so this second update accounts for just the last "emit" of
  // the three names.
  shell.windows.erase("notch");
  emit_notch(shell, state, {"working", "t", "s", 5}, false);
  EXPECT_EQ(names(), (std::vector<std::string>{"show_window", "emit", "emit"}));
}

// Covers both refusals of notch_shows: "off" with a user's error, and "smart" with a background
// "done". emit_notch returns before it raises the generation, so an update that is not shown would
// not cancel a hide already pending for an earlier one.
TEST_F(EmitFixture, AnUpdateNotShownChangesNothing) {
  set_notch_mode(state, "off");
  emit_notch(shell, state, {"error", "t", "s", std::nullopt}, false, 1ms);
  set_notch_mode(state, "smart");
  emit_notch(shell, state, {"done", "t", "s", 100}, true, 1ms);
  // Both statuses would start a hide after 1 ms if they were shown, so 50 ms gives a wrongly
  // started one time to appear in the list.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(shell.calls().empty());
  EXPECT_EQ(state.notch_generation.load(), 0u);
}

TEST_F(EmitFixture, HidesAfterAFinishedUpdateAndResetsTheTray) {
  emit_notch(shell, state, {"done", "文件 備份完成", "已保護 3 個檔案", 100}, false, 5ms);
  // Setting the title is the last step of the hide. Waiting for "hide_window" alone could let the
  // checks run before the tray calls are recorded.
  ASSERT_TRUE(shell.wait_for([](const std::vector<ShellCall>& calls) {
    return !calls.empty() && calls.back().call == "set_tray_title";
  }));
  EXPECT_EQ(names(), (std::vector<std::string>{"move_window", "show_window", "emit", "hide_window",
                                               "set_tray_tooltip", "set_tray_title"}));
  std::vector<ShellCall> calls = shell.calls();
  // Indexes 4 and 5 are the tooltip and the title in the list of names above; a title without text
  // means that it is removed.
  EXPECT_EQ(calls[4].text, "Harborkeep · 自動保護中");
  EXPECT_EQ(calls[5].text, std::nullopt);
}

// A finished backup's notch goes away while another backup runs: the tray keeps the running
// one's texts instead of saying all is idle.
TEST_F(EmitFixture, TheHideKeepsTheTrayTextsWhileAnotherRunRuns) {
  auto idle_tooltips = [](const std::vector<ShellCall>& calls) {
    return std::count_if(calls.begin(), calls.end(), [](const ShellCall& c) {
      return c.call == "set_tray_tooltip" && c.text == "Harborkeep · 自動保護中";
    });
  };
  RunSteps<int> other{
      .start_line = "another backup",
      .spin_tray = true,
      .failure_line = [](const std::string& error) { return error; },
      .on_success = [](const int&, StatusFacts&) { return std::string("done"); },
  };
  // The finished update is sent from inside the other run, and the body returns only after the
  // hide was recorded, so the hide meets a run that is still registered.
  ASSERT_TRUE(reported_run(state, shell, std::move(other), [&](const ProgressSink&) {
    emit_notch(shell, state, {"done", "first 備份完成", "已保護 1 個檔案", 100}, false, 1ms);
    EXPECT_TRUE(shell.wait_for(hidden));
    return Result<int>(0);
  }));
  // Once nothing runs, the next hide resets the tray as always.
  emit_notch(shell, state, {"done", "second 備份完成", "已保護 1 個檔案", 100}, false, 1ms);
  // A title call at the end does not tell which texts were set, so the idle tooltip must have been
  // seen too.
  ASSERT_TRUE(shell.wait_for([&](const std::vector<ShellCall>& calls) {
    return idle_tooltips(calls) > 0 && calls.back().call == "set_tray_title";
  }));
  // The single idle tooltip belongs to the second hide; a count of 2 would mean that the first one
  // reset the tray during the run.
  EXPECT_EQ(idle_tooltips(shell.calls()), 1);
}

// The first update takes generation 1 and its hide falls due after 20 ms. By then the second
// update has raised the generation to 2, so the hide finds a mismatch and returns without touching
// the window or the tray. "working" starts no hide of its own.
TEST_F(EmitFixture, ANewerUpdateKeepsTheWindowUp) {
  emit_notch(shell, state, {"done", "first 備份完成", "已保護 1 個檔案", 100}, false, 20ms);
  emit_notch(shell, state, {"working", "正在備份 second", "準備掃描檔案...", 0}, false);
  std::this_thread::sleep_for(300ms);  // well past the first hide
  EXPECT_FALSE(hidden(shell.calls()));

  // The second backup's own end hides it (and the wait covers the whole hide, so that no
  // thread still uses the shell when the test ends).
  emit_notch(shell, state, {"error", "second 備份中止", "boom", std::nullopt}, false, 5ms);
  ASSERT_TRUE(shell.wait_for([](const std::vector<ShellCall>& calls) {
    return hidden(calls) && calls.back().call == "set_tray_title";
  }));
}

TEST(StatusMoments, TrayTextsAndNotchUpdatesOfEveryMoment) {
  // The braces in the name are deliberate: only the patterns are parsed, so "{x}" must come out
  // unchanged in every text that holds the name.
  StatusFacts facts{.name = "文件 {x}",
                    .percent = 42,
                    .current_file = "a/b.txt",
                    .files = 7,
                    .kind = std::string(kScheduledCatchUp),
                    .error = "磁碟已滿"};
  struct Case {
    StatusMoment moment;
    std::optional<std::string> title;
    std::string tooltip;
    std::string notch;  // "" for none; else the event payload, then the background flag
  } cases[] = {
      {StatusMoment::created, std::nullopt, "Harborkeep · 自動保護中", ""},
      {StatusMoment::manual_started, "0%", "Harborkeep · 正在備份「文件 {x}」",
       R"({"status":"working","title":"正在備份 文件 {x}","subtitle":"準備掃描檔案...","percent":0} user)"},
      {StatusMoment::manual_running, "42%", "Harborkeep · 文件 {x} (42%)",
       R"({"status":"working","title":"正在備份 文件 {x}","subtitle":"a/b.txt","percent":42} user)"},
      {StatusMoment::manual_paused, "暫停", "Harborkeep · 文件 {x} (42%)",
       R"({"status":"paused","title":"已暫停 文件 {x}","subtitle":"a/b.txt","percent":42} user)"},
      {StatusMoment::manual_succeeded, "✓", "Harborkeep · 「文件 {x}」備份完成",
       R"({"status":"done","title":"文件 {x} 備份完成","subtitle":"已保護 7 個檔案","percent":100} user)"},
      {StatusMoment::manual_failed, std::nullopt, "Harborkeep · 自動保護中",
       R"({"status":"error","title":"文件 {x} 備份中止","subtitle":"磁碟已滿","percent":null} user)"},
      {StatusMoment::scheduled_started, "備份中",
       "Harborkeep · 正在外接硬碟重連自動補備份「文件 {x}」",
       R"({"status":"working","title":"外接硬碟重連自動補備份：文件 {x}","subtitle":"背景保護進行中","percent":null} background)"},
      {StatusMoment::scheduled_succeeded, std::nullopt, "Harborkeep · 上次備份完成：文件 {x}",
       R"({"status":"done","title":"文件 {x} 備份完成","subtitle":"已保護 7 個檔案","percent":100} background)"},
      {StatusMoment::scheduled_failed, "!", "Harborkeep · 備份異常：磁碟已滿",
       R"({"status":"error","title":"文件 {x} 備份需要留意","subtitle":"磁碟已滿","percent":null} background)"},
      {StatusMoment::notch_hidden, std::nullopt, "Harborkeep · 自動保護中", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tooltip);
    TrayTexts texts = tray_texts(c.moment, facts);
    EXPECT_EQ(texts.title, c.title);
    EXPECT_EQ(texts.tooltip, c.tooltip);
    std::optional<NotchUpdate> update = notch_update(c.moment, facts);
    // The conversion to Json is the one emit_notch uses for its event, so the expected strings
    // show what the windows receive. Joining payload and flag lets one comparison cover a missing
    // update too.
    std::string notch = update ? dump_compact(Json(update->payload)) +
                                     (update->background ? " background" : " user")
                               : "";
    EXPECT_EQ(notch, c.notch);
  }
}

TEST_F(EmitFixture, AnnouncingAMomentSetsTheTrayThenTheNotch) {
  // This moment's patterns use no fact but the name, so the others keep their defaults. Its status
  // is "working", which starts no delayed hide, so the list is complete when the call returns.
  announce_status(shell, state, StatusMoment::manual_started, {.name = "文件"});
  EXPECT_EQ(names(), (std::vector<std::string>{"set_tray_tooltip", "set_tray_title", "move_window",
                                               "show_window", "emit"}));
}

}  // namespace
}  // namespace hk
