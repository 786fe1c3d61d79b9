/*
 * Picks the snapshots a policy lets go by marking those it keeps and returning the rest. The
 * snapshots are walked from newest to oldest, first for the plain count and then once per time
 * rule. The marks add up, so one snapshot may serve several rules.
 */
#include "retention.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace hk::standin {

std::vector<std::string> expired_snapshots(const std::vector<SnapshotManifest>& snapshots,
                                           const RetentionPolicy& policy) {
  std::vector<const SnapshotManifest*> newest_first;
  for (const auto& m : snapshots) newest_first.push_back(&m);
  std::sort(newest_first.begin(), newest_first.end(), [](auto* a, auto* b) {
    return std::tie(a->start_ns, a->id) > std::tie(b->start_ns, b->id);
  });

  struct Rule {
    std::int64_t count;
    const char* bucket_format;  // strftime form naming the period a snapshot falls in
  };
  // The weekly form pairs the ISO week with the ISO year, so a week across New Year stays one
  // period.
  const Rule rules[] = {{policy.keep_hourly, "%Y-%m-%d %H"},
                        {policy.keep_daily, "%Y-%m-%d"},
                        {policy.keep_weekly, "%G-%V"},
                        {policy.keep_monthly, "%Y-%m"},
                        {policy.keep_annual, "%Y"}};

  std::vector<bool> keep(newest_first.size(), false);
  for (std::size_t i = 0; i < newest_first.size(); ++i) {
    if (static_cast<std::int64_t>(i) < policy.keep_latest) keep[i] = true;
  }
  for (const Rule& rule : rules) {
    std::set<std::string> periods;
    for (std::size_t i = 0; i < newest_first.size(); ++i) {
      std::time_t t = static_cast<std::time_t>(newest_first[i]->start_ns / 1'000'000'000);
      std::tm tm{};
      localtime_r(&t, &tm);
      char bucket[32];
      std::strftime(bucket, sizeof bucket, rule.bucket_format, &tm);
      // With a count of 2 days and snapshots on Tuesday evening, Tuesday morning, Monday and
      // Sunday, the first and third are kept: the second falls in a period already held, and
      // Sunday would open a third, which ends the walk. A count of 0 ends it at once.
      if (periods.contains(bucket)) continue;
      if (static_cast<std::int64_t>(periods.size()) >= rule.count) break;
      periods.insert(bucket);
      keep[i] = true;
    }
  }
  std::vector<std::string> expired;
  for (std::size_t i = 0; i < newest_first.size(); ++i) {
    if (!keep[i]) expired.push_back(newest_first[i]->id);
  }
  return expired;
}

}  // namespace hk::standin
