/*
 * Checks how policy edits, inheritance and snapshot expiry behave. The policy cases run a change
 * through apply_change, or save policies to a repository in a temporary folder and load them back
 * before resolving them for a source. The retention case needs no repository: it passes hand-made
 * manifests and differing keep counts to expired_snapshots.
 */
#include "policy.h"

#include <gtest/gtest.h>

#include "retention.h"
#include "test_support.h"

namespace hk::standin {
namespace {

TEST(Policy, ClearInTheSameCallWinsOverAdds) {
  PolicyChange both;
  both.clear_ignore = true;
  both.add_ignore = {"node_modules"};
  Policy p = apply_change({}, both);
  // The cleared list is set but empty, which differs from an unset one that would inherit.
  ASSERT_TRUE(p.ignore);
  EXPECT_TRUE(p.ignore->empty());

  // Starts from the empty list left above; the repeated "node_modules" is dropped and first-seen
  // order kept.
  PolicyChange adds;
  adds.add_ignore = {"node_modules", "*.tmp", "node_modules"};
  p = apply_change(p, adds);
  EXPECT_EQ(*p.ignore, (std::vector<std::string>{"node_modules", "*.tmp"}));
}

TEST(Policy, StoredPoliciesInheritFromParentsAndGlobal) {
  testing::TempDir tmp;
  Repository repo = testing::make_repository(tmp.path() / "repo");
  Policy global;
  global.compression = "zstd";
  global.keep_latest = 3;
  Policy parent;
  parent.ignore = std::vector<std::string>{"*.log"};
  parent.ignore_file_errors = true;
  Policy own;
  own.keep_latest = 1000;
  ASSERT_TRUE(save_policy(repo, std::string(kGlobalPolicyTarget), global));
  ASSERT_TRUE(save_policy(repo, "/home/u", parent));
  ASSERT_TRUE(save_policy(repo, "/home/u/docs", own));
  own.keep_latest = 2000;  // a second save replaces the first
  ASSERT_TRUE(save_policy(repo, "/home/u/docs", own));

  auto policies = load_policies(repo);
  ASSERT_TRUE(policies) << policies.error();
  EffectivePolicy e = effective_policy(*policies, "/home/u/docs");
  EXPECT_EQ(e.compression, "zstd");
  EXPECT_EQ(e.ignore, std::vector<std::string>{"*.log"});
  EXPECT_TRUE(e.ignore_file_errors);
  EXPECT_FALSE(e.ignore_dir_errors);
  EXPECT_EQ(e.retention.keep_latest, 2000);
  EXPECT_EQ(e.retention.keep_daily, 7);  // the built-in default
  // This path is not below /home/u, so the global 3 applies, ahead of the built-in 10.
  EXPECT_EQ(effective_policy(*policies, "/home/other").retention.keep_latest, 3);
  auto blobs = repo.backend().list("q");
  ASSERT_TRUE(blobs);
  // Four saves to three targets leave three blobs, since the second save for docs deletes the one
  // it replaces.
  EXPECT_EQ(blobs->size(), 3u);
}

TEST(Retention, KeepsLatestAndNewestPerPeriod) {
  auto at = [](const char* id, std::int64_t hours_ago) {
    SnapshotManifest m;
    m.id = id;
    // The base time is a multiple of 3600, so each whole-hour offset lands exactly on an hour
    // boundary.
    m.start_ns = (1'800'000'000 - hours_ago * 3600) * 1'000'000'000;
    return m;
  };
  std::vector<SnapshotManifest> snaps = {at("a", 0),  at("b", 0),  at("c", 1),
                                         at("d", 30), at("e", 30), at("f", 24 * 40)};
  RetentionPolicy none{0, 0, 0, 0, 0, 0};
  // A count of zero keeps nothing, so with all six at zero every snapshot expires.
  EXPECT_EQ(expired_snapshots(snaps, none).size(), snaps.size());

  RetentionPolicy latest2 = none;
  latest2.keep_latest = 2;
  auto expired = expired_snapshots(snaps, latest2);
  // Order matters here: newest first, with "e" ahead of "d" at equal times.
  EXPECT_EQ(expired, (std::vector<std::string>{"c", "e", "d", "f"}));

  RetentionPolicy hourly = none;
  hourly.keep_hourly = 3;  // newest of each of the three latest hours that hold a snapshot
  expired = expired_snapshots(snaps, hourly);
  std::sort(expired.begin(), expired.end());
  // ties at the same time sort by id, newest first: "b" over "a", "e" over "d"
  EXPECT_EQ(expired, (std::vector<std::string>{"a", "d", "f"}));

  RetentionPolicy defaults;
  // Six snapshots fit within the default keep_latest of 10, so that rule alone keeps them, even
  // the 40-day-old "f".
  EXPECT_TRUE(expired_snapshots(snaps, defaults).empty());
}

}  // namespace
}  // namespace hk::standin
