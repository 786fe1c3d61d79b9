/*
 * Checks the drawn frames, the animator thread and the status updates against a recording shell.
 * The frame tests compare chosen pixels with computed values, then test properties of whole
 * images. The animator tests run the real thread with 2 ms intervals and read its behaviour from
 * the recorded icons, each turned back into a frame number by comparing pixels. That lookup
 * depends on the frames all being different, which a frame test establishes.
 */
#include "status/tray.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>

#include "testing/recording_shell.h"

namespace hk {
namespace {

using Pixel = std::array<int, 4>;
using testing::ShellCall;

// Rows come first and 44 is the fixed side length, so (22, 37) starts at byte (22 × 44 + 37) × 4 =
// 4020.
Pixel pixel(const TrayImage& image, int row, int column) {
  const std::uint8_t* p = &image.rgba[(row * 44 + column) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr Pixel kClear{0, 0, 0, 0};
Pixel active(int alpha) {
  return {56, 189, 248, alpha};
}
Pixel idle(int alpha) {
  return {148, 163, 184, alpha};
}

TEST(TrayIconFrame, PixelsOfTheIdleAndFirstTwoActiveFrames) {
  const TrayFrames& frames = tray_frames();
  const TrayImage& f0 = frames.active[0];
  const TrayImage& f1 = frames.active[1];
  // The alphas follow from the drawing formula. At (22, 37) the offset from the centre is (15.5,
  // 0.5), an angle of about 0.032, so frame 0 has 0.35 + 0.65 × 0.032 / 4.775 = 0.354, times 255
  // and cut to 90. Frame 1 starts π/4 earlier, which makes the angle 0.818 and the alpha 117.
  struct Case {
    int row, column;
    Pixel idle, frame0, frame1;
    const char* where;
  } cases[] = {
      {22, 22, idle(255), active(255), active(255), "centre: the dot"},
      {0, 0, kClear, kClear, kClear, "corner"},
      {43, 43, kClear, kClear, kClear, "corner"},
      {22, 37, idle(216), active(90), active(117),
       "3 o'clock just below the axis: frame 0 starts dim"},
      {21, 37, kClear, kClear, active(115), "3 o'clock just above the axis: in the gap of frame 0"},
      {7, 22, idle(216), active(254), kClear, "12 o'clock: the bright end of frame 0"},
      {7, 23, kClear, kClear, kClear, "just past 273.6°: the gap"},
      {12, 32, kClear, kClear, active(90), "45° anticlockwise of 3 o'clock: frame 1 starts dim"},
      {22, 7, idle(216), active(197), active(224), "9 o'clock"},
      {37, 22, idle(216), active(142), active(169), "6 o'clock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(pixel(frames.idle, c.row, c.column), c.idle);
    EXPECT_EQ(pixel(f0, c.row, c.column), c.frame0);
    EXPECT_EQ(pixel(f1, c.row, c.column), c.frame1);
  }
}

TEST(TrayIconFrame, EveryPixelIsClearOrTheFullColourAndEveryFrameIsItsOwn) {
  const TrayFrames& frames = tray_frames();
  // An ASSERT inside this lambda leaves only the lambda, so the remaining frames are still checked
  // after one has a wrong size.
  auto check = [](const TrayImage& image, Pixel colour) {
    ASSERT_EQ(image.width, 44);
    ASSERT_EQ(image.height, 44);
    ASSERT_EQ(image.rgba.size(), 7744u);
    for (int r = 0; r < 44; ++r)
      for (int c = 0; c < 44; ++c) {
        Pixel p = pixel(image, r, c);
        // A clear pixel must have zero colour bytes too, not just zero alpha.
        if (p[3] == 0) {
          EXPECT_EQ(p, kClear) << r << "," << c;
        } else {
          // At or below 0.01 a pixel stays clear, so the smallest written alpha is 2.
          EXPECT_GE(p[3], 2) << r << "," << c;
          // The alpha is replaced by the expected colour's own, so only red, green and blue are
          // compared; that is why the callers can pass an alpha of 0.
          EXPECT_EQ((Pixel{p[0], p[1], p[2], colour[3]}), colour) << r << "," << c;
        }
      }
  };
  check(frames.idle, idle(0));
  for (const TrayImage& f : frames.active) check(f, active(0));
  // Compares each pair once. Two equal frames would also make frame_of report the lower index for
  // both.
  for (int i = 0; i < 8; ++i)
    for (int j = i + 1; j < 8; ++j) EXPECT_NE(frames.active[i].rgba, frames.active[j].rgba);
  EXPECT_EQ(render_tray_icon_frame(false, 0).rgba, frames.idle.rgba);
}

// Frame 2 starts a quarter turn anticlockwise of frame 0, which maps the pixel grid onto
// itself: (row, column) of frame 0 lands on (43 − column, row) of frame 2.
TEST(TrayIconFrame, FrameTwoIsFrameZeroTurnedAQuarterAnticlockwise) {
  const TrayFrames& frames = tray_frames();
  int compared = 0;
  for (int r = 0; r < 44; ++r)
    for (int c = 0; c < 44; ++c) {
      Pixel before = pixel(frames.active[0], r, c);
      // For example (22, 37), at 3 o'clock, lands on (6, 22), at 12 o'clock.
      Pixel after = pixel(frames.active[2], 43 - c, r);
      // One step of tolerance, because the angles are computed differently for the two frames and
      // the alpha is cut to a whole number.
      EXPECT_NEAR(before[3], after[3], 1) << r << "," << c;
      compared += before[3] > 0;
    }
  // Counts the pixels that are not clear, so two blank images cannot pass.
  EXPECT_GT(compared, 300);
}

// The shell and the flag belong to the fixture, while each test keeps the thread in a local
// variable. The thread is therefore joined before the shell it refers to is destroyed, even when
// an ASSERT leaves the test early.
struct AnimatorFixture : ::testing::Test {
  testing::RecordingShell shell;
  std::shared_ptr<std::atomic<bool>> animating = std::make_shared<std::atomic<bool>>(false);
  static constexpr AnimatorTiming kFast{std::chrono::milliseconds(2), std::chrono::milliseconds(2)};

  // -1 for the idle frame, else the active frame's index.
  static int frame_of(const ShellCall& call) {
    const TrayFrames& frames = tray_frames();
    if (call.icon.rgba == frames.idle.rgba) return -1;
    for (int i = 0; i < 8; ++i)
      if (call.icon.rgba == frames.active[i].rgba) return i;
    ADD_FAILURE() << "an icon that is none of the frames";
    // Matches no expected frame, so the failure is recorded and the comparison can go on without
    // stopping the test.
    return -2;
  }
  std::vector<int> icons() {
    std::vector<int> out;
    for (const ShellCall& call : shell.calls())
      if (call.call == "set_tray_icon") out.push_back(frame_of(call));
    return out;
  }
  bool wait_for_icons(std::size_t count) {
    return shell.wait_for([count](const std::vector<ShellCall>& calls) {
      return std::count_if(calls.begin(), calls.end(), [](const ShellCall& c) {
               // Counts icon changes only, and the count is cast because count_if returns a signed
               // number.
               return c.call == "set_tray_icon";
             }) >= static_cast<std::ptrdiff_t>(count);
    });
  }
};

TEST_F(AnimatorFixture, SpinsResumesWhereItStoppedAndSetsIdleOncePerPause) {
  std::jthread animator = start_tray_animator(shell, animating, kFast);
  // Still before the first backup: the icon given at creation stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // An idle frame here would mean the thread touches the icon before it has ever spun.
  EXPECT_TRUE(icons().empty());

  animating->store(true);
  // Eleven icons are frames 0 to 7 and then 0 to 2, so the wrap from 7 to 0 is covered.
  ASSERT_TRUE(wait_for_icons(11));  // more than one turn
  animating->store(false);
  ASSERT_TRUE(shell.wait_for([](const std::vector<ShellCall>& calls) {
    return !calls.empty() && frame_of(calls.back()) == -1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // many idle polls
  std::vector<int> paused = icons();
  ASSERT_EQ(paused.back(), -1);
  // The thread polled the flag repeatedly during the sleep, yet the idle frame may appear only
  // once.
  EXPECT_EQ(std::count(paused.begin(), paused.end(), -1), 1);

  animating->store(true);
  // The snapshot already ends with the idle frame, so three more icons are three active frames of
  // the second spin.
  ASSERT_TRUE(wait_for_icons(paused.size() + 3));
  animating->store(false);
  ASSERT_TRUE(shell.wait_for([](const std::vector<ShellCall>& calls) {
    return frame_of(calls.back()) == -1 &&
           std::count_if(calls.begin(), calls.end(),
                         [](const ShellCall& c) { return frame_of(c) == -1; }) == 2;
  }));
  // The thread is stopped and joined before the list is read, so no icon can be added while it is
  // checked.
  animator.request_stop();
  animator.join();

  // One unbroken cycle 0, 1, …, 7, 0, … across both passes, each closed by one idle frame.
  std::vector<int> all = icons();
  int expected = 0;
  int idles = 0;
  for (int frame : all) {
    // Idle frames are counted but do not reset the expected index: if the first pass ends on frame
    // 2, the first frame after the pause must be 3.
    if (frame == -1) {
      ++idles;
      continue;
    }
    EXPECT_EQ(frame, expected);
    expected = (expected + 1) % 8;
  }
  EXPECT_EQ(idles, 2);
  EXPECT_EQ(all.back(), -1);
}

TEST_F(AnimatorFixture, KeepsTurningWithoutATrayItemAndStopsWhenAsked) {
  shell.tray_exists = false;
  animating->store(true);
  std::jthread animator = start_tray_animator(shell, animating, kFast);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  animator.request_stop();
  // A thread that missed the stop request would hang the test here.
  animator.join();
  EXPECT_TRUE(shell.calls().empty());
}

TEST(TrayStatus, SetsTheTooltipThenTheTitle) {
  testing::RecordingShell shell;
  update_tray_status(shell, "42%", "Harborkeep · 文件 (42%)");
  update_tray_status(shell, std::nullopt, "Harborkeep · 自動保護中");
  std::vector<ShellCall> calls = shell.calls();
  // Two updates give two calls each. Removing the title is a call of its own with no text, not a
  // call left out.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].call, "set_tray_tooltip");
  EXPECT_EQ(calls[0].text, "Harborkeep · 文件 (42%)");
  EXPECT_EQ(calls[1].call, "set_tray_title");
  EXPECT_EQ(calls[1].text, "42%");
  EXPECT_EQ(calls[2].text, "Harborkeep · 自動保護中");
  EXPECT_EQ(calls[3].call, "set_tray_title");
  EXPECT_EQ(calls[3].text, std::nullopt);
}

TEST(TrayStatus, StartupItemCarriesTheIdleFrameTooltipAndMenu) {
  // Ids and texts are compared with literals rather than with the constants, so a change to either
  // shows up here.
  TraySpec tray_spec = startup_tray_spec();
  EXPECT_EQ(tray_spec.id, "main-tray");
  EXPECT_EQ(tray_spec.icon.rgba, tray_frames().idle.rgba);
  EXPECT_EQ(tray_spec.tooltip, "Harborkeep · 自動保護中");
  ASSERT_EQ(tray_spec.menu.size(), 2u);
  EXPECT_EQ(tray_spec.menu[0].id, "show_main");
  EXPECT_EQ(tray_spec.menu[0].text, "打開 Harborkeep");
  EXPECT_EQ(tray_spec.menu[1].id, "quit_app");
  EXPECT_EQ(tray_spec.menu[1].text, "結束 Harborkeep");
}

}  // namespace
}  // namespace hk
