#include "versions/profile_totals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "state/app_state.h"
#include "testing/temp_dir.h"
#include "testing/versions.h"
#include "versions/index.h"

namespace hk {
namespace {

using namespace std::chrono_literals;

// A long prune holds the profile's index lock; the totals of another backup are written back
// meanwhile, without the profiles lock waiting on it (get_profiles and the pages' poll would).
TEST(ProfileTotals, AreWrittenBackWhileThePrunesLockIsHeld) {
  testing::TempDir temp;
  AppState state(temp / "data", {BackupProfile{.id = "prof-1", .name = "x"}});
  testing::make_versions(state.data_dir, "prof-1", 2);

  std::mutex mutex;
  std::condition_variable changed;
  bool written = false, written_while_held = false;
  std::promise<void> held;
  std::thread prune([&] {
    auto cycle = lock_snapshot_index(state.data_dir, "prof-1");
    held.set_value();
    std::unique_lock lock(mutex);
    // Bounded only so that the old order fails instead of hanging.
    changed.wait_for(lock, 10s, [&] { return written; });
    written_while_held = written;
  });
  held.get_future().wait();
  update_profile_after_snapshot(state, "prof-1", "2026-03-01T12:00:00+08:00");
  {
    std::lock_guard lock(mutex);
    written = true;
  }
  changed.notify_all();
  prune.join();

  EXPECT_TRUE(written_while_held);
  BackupProfile stored = state.profiles.copy().at(0);
  EXPECT_EQ(stored.snapshot_count, 2u);
  EXPECT_EQ(stored.last_snapshot_at, "2026-03-01T12:00:00+08:00");
}

}  // namespace
}  // namespace hk
