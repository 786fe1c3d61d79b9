/*
 * Keeps one JSON file per process while a run lasts and turns the files of dead processes into log
 * lines. begin_run() collects and removes those, then registers this run; each MarkedBackup adds
 * and later removes its entry, rewriting the whole file both times; end_run() deletes the file and
 * the registration. The runs sit in a map under one mutex, and a MarkedBackup looks its run up
 * again when destroyed, so it may outlive the run.
 */
#include "state/run_marker.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/files.h"
#include "support/json.h"
#include "support/time.h"

namespace hk {

namespace {

namespace fs = std::filesystem;

// The token tells entries apart: one profile can be marked twice at once, and each MarkedBackup
// must remove only its own entry.
struct Marked {
  unsigned long long token;
  std::string profile_id;
  std::string name;
};

struct Run {
  fs::path file;
  std::string started_at;
  std::vector<Marked> backups;  // in the order they started
};

std::mutex g_mutex;
// Keys are compared as written, not resolved: "data" and "./data" are two runs, so begin_run(),
// end_run() and MarkedBackup need the same spelling.
std::map<fs::path, Run> g_runs;       // by data directory; guarded by g_mutex
// Starts at 1 because a token of 0 means that nothing was marked.
unsigned long long g_next_token = 1;  // guarded by g_mutex

// Call with g_mutex held, so that the file follows the changes in their order.
void write_marker(const Run& run) {
  Json backups = Json::array();
  for (const Marked& backup : run.backups)
    backups.push_back(Json{{"profile_id", backup.profile_id}, {"name", backup.name}});
  Json marker{{"pid", static_cast<long long>(::getpid())},
              {"started_at", run.started_at},
              {"backups", std::move(backups)}};
  (void)write_file_atomically(run.file, dump_pretty(marker) + "\n");
}

// The process id a marker's file name carries, when it is one of ours.
std::optional<pid_t> marker_pid(const fs::path& file) {
  std::string name = file.filename().string();
  constexpr std::string_view kSuffix = ".json";
  if (!name.starts_with(kRunMarkerPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits(name);
  digits.remove_prefix(kRunMarkerPrefix.size());
  digits.remove_suffix(kSuffix.size());
  long long pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The digits must be used up: "running-42.json" gives 42, while "running-42x.json" and
  // "running-notes.json" give nothing. Zero and negative ids are refused because kill() takes them
  // for process groups.
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool still_running(pid_t pid) {
  // This process cannot have written a marker yet: one with its id is a former process's.
  if (pid == ::getpid()) return false;
  // Signal 0 delivers nothing and only probes; EPERM means that the process exists but may not be
  // signalled.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

struct LeftMarker {
  std::optional<ParsedTime> started;
  std::string line;
};

// Gives a line for whatever the file holds: unreadable content has its own wording, and a missing
// or malformed start time is just left out of the sentence.
LeftMarker describe(const fs::path& file) {
  auto text = read_file(file);
  auto marker = text ? parse_json_strict(*text) : Result<Json>(fail("unreadable"));
  if (!marker || !marker->is_object())
    return {std::nullopt, "上次執行未正常結束（無法讀取當時的執行紀錄）"};
  LeftMarker left;
  std::string when;
  if (auto started = marker->find("started_at"); started != marker->end() && started->is_string()) {
    left.started = parse_rfc3339(started->get<std::string>());
    if (left.started)
      when = fmt::format("（{} 啟動）", format_local(Clock::time_point(left.started->seconds),
                                                     "%Y-%m-%d %H:%M:%S"));
  }
  std::vector<std::string> names;
  if (auto backups = marker->find("backups"); backups != marker->end() && backups->is_array()) {
    for (const Json& backup : *backups) {
      if (!backup.is_object()) continue;
      auto name = backup.find("name");
      if (name != backup.end() && name->is_string())
        names.push_back(fmt::format("「{}」", name->get<std::string>()));
    }
  }
  left.line = names.empty() ? fmt::format("上次執行未正常結束{}，當時沒有進行中的備份", when)
                            : fmt::format("上次執行未正常結束{}，當時正在備份{}，該次備份未完成",
                                          when, fmt::join(names, "、"));
  return left;
}

}  // namespace

std::vector<std::string> begin_run(const fs::path& data_dir) {
  std::vector<std::pair<fs::path, LeftMarker>> left;
  std::error_code error;
  // With the error_code overloads a missing or unreadable directory ends the loop instead of
  // throwing.
  for (fs::directory_iterator it(data_dir, error), end; !error && it != end; it.increment(error)) {
    std::optional<pid_t> pid = marker_pid(it->path());
    if (!pid || still_running(*pid)) continue;
    left.emplace_back(it->path(), describe(it->path()));
  }
  // Oldest first; those whose start cannot be read last.
  auto order = [](const std::pair<fs::path, LeftMarker>& entry) {
    // !started is false for a known time and false sorts first, which puts unknown starts last.
    // The path breaks ties, so the order is the same each time.
    const std::optional<ParsedTime>& started = entry.second.started;
    return std::tuple(!started, started ? started->seconds : std::chrono::sys_seconds{},
                      started ? started->subsecond : std::chrono::nanoseconds{}, entry.first);
  };
  std::sort(left.begin(), left.end(),
            [&](const auto& a, const auto& b) { return order(a) < order(b); });
  std::vector<std::string> lines;
  for (auto& [file, marker] : left) {
    std::error_code ignored;
    // Has to precede write_marker() below: a leftover may carry this process's own id, and
    // removing it later would delete the new marker.
    fs::remove(file, ignored);
    lines.push_back(std::move(marker.line));
  }

  std::lock_guard lock(g_mutex);
  Run& run = g_runs[data_dir];
  run.file =
      data_dir / fmt::format("{}{}.json", kRunMarkerPrefix, static_cast<long long>(::getpid()));
  run.started_at = rfc3339_local(Clock::now());
  run.backups.clear();
  write_marker(run);
  return lines;
}

void end_run(const fs::path& data_dir) {
  std::lock_guard lock(g_mutex);
  auto it = g_runs.find(data_dir);
  if (it == g_runs.end()) return;
  std::error_code ignored;
  fs::remove(it->second.file, ignored);
  // With the registration gone, a MarkedBackup destroyed later finds no run and does not write the
  // file anew.
  g_runs.erase(it);
}

MarkedBackup::MarkedBackup(fs::path data_dir, std::string profile_id, std::string name)
    : data_dir_(std::move(data_dir)) {
  std::lock_guard lock(g_mutex);
  // Searches by the member, as the parameter has been moved from. Without a run token_ stays 0,
  // and the destructor does nothing.
  auto it = g_runs.find(data_dir_);
  if (it == g_runs.end()) return;
  token_ = g_next_token++;
  it->second.backups.push_back({token_, std::move(profile_id), std::move(name)});
  write_marker(it->second);
}

MarkedBackup::~MarkedBackup() {
  if (token_ == 0) return;
  std::lock_guard lock(g_mutex);
  auto it = g_runs.find(data_dir_);
  if (it == g_runs.end()) return;  // the run ended cleanly meanwhile
  // If a new run has begun on this directory meanwhile, no entry matches, since tokens are not
  // reused.
  std::erase_if(it->second.backups, [this](const Marked& m) { return m.token == token_; });
  write_marker(it->second);
}

}  // namespace hk
