/*
 * Stores policies as sealed JSON blobs, one target per blob, and works out which settings apply to
 * a source path. A stored policy holds only the fields that were set, and effective_policy layers
 * those from the global target down to the path itself. An edit takes the target's policy from
 * load_policies, passes it through apply_change and hands the result to save_policy, which writes
 * a new blob before it removes the old ones. Several blobs for one target can therefore exist for
 * a while, and the latest stored time decides between them.
 */
#include "policy.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "sealed_json.h"

namespace hk::standin {

namespace {

// First character of each policy blob's name; load_stored finds the policies by listing this
// prefix.
constexpr char kPolicyPrefix = 'q';

// The two optionals give three cases. With a field of 10, an empty outer optional leaves 10, an
// outer one holding nullopt unsets the field so that it is inherited again, and one holding 5 sets
// it to 5.
template <class T>
void apply_field(std::optional<T>& field, const std::optional<std::optional<T>>& change) {
  if (change) field = *change;
}

// An unset field writes no key, and read_field leaves the field unset when the key is missing.
// That keeps "not defined here" distinct from a defined 0, false or empty list.
template <class T>
void write_field(nlohmann::ordered_json& doc, const char* key, const std::optional<T>& value) {
  if (value) doc[key] = *value;
}

template <class T>
void read_field(const nlohmann::json& doc, const char* key, std::optional<T>& value) {
  if (auto it = doc.find(key); it != doc.end()) value = it->get<T>();
}

nlohmann::ordered_json policy_to_json(const Policy& p) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  write_field(doc, "ignore", p.ignore);
  write_field(doc, "ignoreFileErrors", p.ignore_file_errors);
  write_field(doc, "ignoreDirErrors", p.ignore_dir_errors);
  write_field(doc, "compression", p.compression);
  write_field(doc, "keepLatest", p.keep_latest);
  write_field(doc, "keepHourly", p.keep_hourly);
  write_field(doc, "keepDaily", p.keep_daily);
  write_field(doc, "keepWeekly", p.keep_weekly);
  write_field(doc, "keepMonthly", p.keep_monthly);
  write_field(doc, "keepAnnual", p.keep_annual);
  return doc;
}

// The keys must match those in policy_to_json: a key that is not found reads as an unset field,
// not as an error.
Policy policy_from_json(const nlohmann::json& doc) {
  Policy p;
  read_field(doc, "ignore", p.ignore);
  read_field(doc, "ignoreFileErrors", p.ignore_file_errors);
  read_field(doc, "ignoreDirErrors", p.ignore_dir_errors);
  read_field(doc, "compression", p.compression);
  read_field(doc, "keepLatest", p.keep_latest);
  read_field(doc, "keepHourly", p.keep_hourly);
  read_field(doc, "keepDaily", p.keep_daily);
  read_field(doc, "keepWeekly", p.keep_weekly);
  read_field(doc, "keepMonthly", p.keep_monthly);
  read_field(doc, "keepAnnual", p.keep_annual);
  return p;
}

struct StoredPolicy {
  std::string blob;
  std::int64_t time_ns = 0;
  std::string target;
  Policy policy;
};

// One blob that cannot be read, unsealed or parsed fails the whole load, and with it load_policies
// and save_policy.
Result<std::vector<StoredPolicy>> load_stored(const Repository& repo) {
  auto blobs = repo.backend().list(std::string(1, kPolicyPrefix));
  if (!blobs) return std::unexpected(blobs.error());
  std::vector<StoredPolicy> out;
  for (const BlobInfo& blob : *blobs) {
    auto data = repo.backend().get(blob.name);
    if (!data) return std::unexpected(data.error());
    // A listed blob can come back without data and without an error; it is skipped as if it had
    // not been listed.
    if (!*data) continue;
    auto doc = unseal_json(repo.keys().encryption, blob.name, **data);
    if (!doc) return std::unexpected(doc.error());
    try {
      out.push_back({blob.name, doc->at("time").get<std::int64_t>(),
                     doc->at("target").get<std::string>(), policy_from_json(doc->at("policy"))});
    } catch (const nlohmann::json::exception& e) {
      return fail(fmt::format("blob {} is corrupt: {}", blob.name, e.what()));
    }
  }
  // Newest last, so that the last one seen for a target is the one in force.
  std::sort(out.begin(), out.end(), [](const StoredPolicy& a, const StoredPolicy& b) {
    // The blob name breaks ties, so equal times still give the same order on each load.
    return std::tie(a.time_ns, a.blob) < std::tie(b.time_ns, b.blob);
  });
  return out;
}

}  // namespace

// Patterns are added, then removed, then cleared, so a pattern both added and removed ends up
// absent, and a clear also drops those added by the same change. The list starts from this
// policy's own patterns, not inherited ones, and is set afterwards even if empty; an empty list
// still overrides a more general one.
Policy apply_change(Policy policy, const PolicyChange& change) {
  if (!change.add_ignore.empty() || !change.remove_ignore.empty() || change.clear_ignore) {
    std::vector<std::string> list = policy.ignore.value_or(std::vector<std::string>{});
    for (const auto& pattern : change.add_ignore) {
      if (std::find(list.begin(), list.end(), pattern) == list.end()) list.push_back(pattern);
    }
    for (const auto& pattern : change.remove_ignore) std::erase(list, pattern);
    if (change.clear_ignore) list.clear();
    policy.ignore = std::move(list);
  }
  apply_field(policy.ignore_file_errors, change.ignore_file_errors);
  apply_field(policy.ignore_dir_errors, change.ignore_dir_errors);
  apply_field(policy.compression, change.compression);
  apply_field(policy.keep_latest, change.keep_latest);
  apply_field(policy.keep_hourly, change.keep_hourly);
  apply_field(policy.keep_daily, change.keep_daily);
  apply_field(policy.keep_weekly, change.keep_weekly);
  apply_field(policy.keep_monthly, change.keep_monthly);
  apply_field(policy.keep_annual, change.keep_annual);
  return policy;
}

Result<PolicyMap> load_policies(const Repository& repo) {
  auto stored = load_stored(repo);
  if (!stored) return std::unexpected(stored.error());
  PolicyMap map;
  // Later items overwrite earlier ones, which relies on load_stored returning the newest last.
  for (auto& s : *stored) map[s.target] = std::move(s.policy);
  return map;
}

Result<> save_policy(const Repository& repo, const std::string& target, const Policy& policy) {
  auto stored = load_stored(repo);
  if (!stored) return std::unexpected(stored.error());
  std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Taken over the blobs of all targets. If the newest stored time is 250 and the clock reads 100,
  // the new blob gets 251.
  std::int64_t newest = 0;
  for (const auto& s : *stored) newest = std::max(newest, s.time_ns);
  nlohmann::ordered_json doc;
  doc["target"] = target;
  // Strictly later than any stored policy, even if the clock went back.
  doc["time"] = std::max(now, newest + 1);
  doc["policy"] = policy_to_json(policy);
  std::string name = kPolicyPrefix + to_hex(random_bytes(16));
  // The new blob goes in before the old ones are removed. If the put fails, the old policy still
  // stands; if a removal fails, an error is returned but the new policy is already in force
  // through its later time.
  if (auto put = repo.backend().put(name, seal_json(repo.keys().encryption, name, doc)); !put) {
    return put;
  }
  for (const auto& s : *stored) {
    if (s.target != target) continue;
    if (auto removed = repo.backend().remove(s.blob); !removed) return removed;
  }
  return {};
}

EffectivePolicy effective_policy(const PolicyMap& policies, const std::string& source) {
  // From the most general to the most specific, so later definitions override.
  std::vector<const Policy*> chain;
  if (auto it = policies.find(std::string(kGlobalPolicyTarget)); it != policies.end()) {
    chain.push_back(&it->second);
  }
  std::vector<std::string> ancestors;
  for (std::filesystem::path p(source); !p.empty(); p = p.parent_path()) {
    ancestors.push_back(p.string());
    // The root is its own parent, so without this test an absolute path would loop forever. A
    // relative path ends at the empty path instead.
    if (p == p.parent_path()) break;
  }
  // The ancestors were collected from the source upwards, so they are walked backwards. For
  // "/home/x" the lookups are "/", "/home", "/home/x", after the global policy.
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    if (auto found = policies.find(*it); found != policies.end()) chain.push_back(&found->second);
  }
  EffectivePolicy out;
  for (const Policy* p : chain) {
    // Each field is overridden separately, and a list replaces the earlier one whole instead of
    // being merged with it. Fields that no policy in the chain sets keep the defaults of
    // EffectivePolicy.
    if (p->ignore) out.ignore = *p->ignore;
    if (p->ignore_file_errors) out.ignore_file_errors = *p->ignore_file_errors;
    if (p->ignore_dir_errors) out.ignore_dir_errors = *p->ignore_dir_errors;
    if (p->compression) out.compression = *p->compression;
    if (p->keep_latest) out.retention.keep_latest = *p->keep_latest;
    if (p->keep_hourly) out.retention.keep_hourly = *p->keep_hourly;
    if (p->keep_daily) out.retention.keep_daily = *p->keep_daily;
    if (p->keep_weekly) out.retention.keep_weekly = *p->keep_weekly;
    if (p->keep_monthly) out.retention.keep_monthly = *p->keep_monthly;
    if (p->keep_annual) out.retention.keep_annual = *p->keep_annual;
  }
  return out;
}

}  // namespace hk::standin
