// The copy run of a backup: the scanned tree written into a new version folder as `cp -a`
// would write it (files, folders with their own modes and times, links as links, hard links
// within the tree kept, names by their real bytes), a file the previous version already holds
// unchanged linked from there instead of copied, under a temporary folder name until the
// version is complete.
//
// Three passes over the walk order. The first makes every folder and link on the calling
// thread and hands the files, a folder's run at a time, to the work crew; a file with other
// names waits for the second, on the calling thread, so that its first name is stored before
// the others link to it. The third gives each folder its own metadata once everything in it
// is written: its mode may forbid writing, and every entry written would move its time. The
// version's list of what it stored is written on a thread of its own beside the third pass.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/copy/copy_engine.h"
#include "engine/copy/file_copy.h"
#include "engine/copy/unchanged.h"
#include "engine/copy/work_crew.h"
#include "support/files.h"
#include "support/text.h"
#include "versions/index.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPausedPoll{150};
constexpr std::chrono::milliseconds kReportEvery{50};
// A worker's share: up to this many files, or this many bytes (large files go in parallel).
constexpr size_t kBatchFiles = 128;
constexpr std::uint64_t kBatchBytes = 32 << 20;
constexpr size_t kNone = static_cast<size_t>(-1);
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::unexpected<std::string> write_failed(std::string_view shown, int error) {
  return fail(fmt::format("備份檔案 {} 失敗：{}", shown, system_text(error)));
}

// A scanned file's real path bytes, without a copy unless the entry lists them apart.
class RawPath {
 public:
  explicit RawPath(const SnapshotFileEntry& entry)
      : decoded_(entry.path_bytes ? raw_relative_path(entry) : std::string()),
        view_(entry.path_bytes ? std::string_view(decoded_)
                               : std::string_view(entry.relative_path)) {}
  RawPath(const RawPath&) = delete;
  RawPath& operator=(const RawPath&) = delete;
  std::string_view view() const { return view_; }
  // The folders on the way, and the name.
  std::pair<std::string_view, std::string_view> parent_and_name() const {
    size_t slash = view_.rfind('/');
    if (slash == std::string_view::npos) return {{}, view_};
    return {view_.substr(0, slash), view_.substr(slash + 1)};
  }

 private:
  std::string decoded_;
  std::string_view view_;
};

// What `states` remembers of each scanned file, by its real path.
std::vector<const SourceState*> remembered_states(const SourceStates& states,
                                                  const std::vector<ScannedFile>& scanned) {
  std::string decoded;  // the one path the lookup looks at, when listed apart
  return states.find_in_order(scanned.size(), [&](size_t i) -> std::string_view {
    const SnapshotFileEntry& entry = scanned[i].entry;
    if (!entry.path_bytes) return entry.relative_path;
    decoded = raw_relative_path(entry);
    return decoded;
  });
}

void split_folders(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (slash != 0) out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

enum class Outcome : std::uint8_t { pending, stored, skipped };

// What the threads of one run share.
struct Run {
  Run(const EngineInput& in, const SourceStates& states)
      : in(in),
        previous_states(remembered_states(states, in.scanned)),
        outcomes(in.scanned.size(), Outcome::pending) {}

  const EngineInput& in;
  // What the previous version's list remembers of each scanned file, null where nothing.
  const std::vector<const SourceState*> previous_states;
  CopyMemo memo;
  const bool as_root = ::geteuid() == 0;
  // One slot a file, written by the one thread that stores the file.
  std::vector<Outcome> outcomes;
  std::atomic<std::uint64_t> handled{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<size_t> last_stored{kNone};
  FirstFailure failure;  // the first write that failed

  bool cancelled() const { return in.control.cancel_requested.load(); }
  // Names an item that could not be read as the scan names its own: by its full path. The
  // calling thread's alone.
  void skip(std::string_view shown) {
    fs::path source(in.request.source_path);
    in.skipped.push_back(shown.empty() ? path_text(source) : path_text(source / shown));
  }
  // Holds a worker while the run is paused; false when it is to stop instead.
  bool wait_while_paused() const {
    while (in.control.paused.load() && !cancelled() && !failure.stopping())
      std::this_thread::sleep_for(kPausedPoll);
    return !cancelled() && !failure.stopping();
  }
  void done(size_t index, Outcome outcome) {
    outcomes[index] = outcome;
    if (outcome == Outcome::stored) {
      bytes += in.scanned[index].entry.size_bytes;
      last_stored.store(index);
    }
    ++handled;
  }
};

// Links the previous version's copy of the file when it is still what that version stored.
// False when it is not there as it should be, or the file system will not link it.
bool link_previous(const Run& run, int previous, int stored, const std::string& name,
                   const FileFacts& facts) {
  if (previous < 0) return false;
  struct stat info;
  if (::fstatat(previous, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != facts.size ||
      !same_time(info.st_mtim, facts.modified) || (info.st_mode & 07777) != (facts.mode & 07777) ||
      (run.as_root && (info.st_uid != facts.owner || info.st_gid != facts.group)))
    return false;
  return ::linkat(previous, name.c_str(), stored, name.c_str(), 0) == 0;
}

// Copies the file from its folder `source` into `stored`; false when it cannot be read.
// Updates `facts` to what was read.
Result<bool> copy_from_source(Run& run, int source, int stored, bool inherits,
                              const std::string& name, std::string_view shown, FileFacts& facts) {
  // O_NOFOLLOW and O_NONBLOCK: a file swapped for a link or a pipe since the scan is refused
  // rather than followed or waited on.
  int from = ::openat(source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (from < 0) return false;
  struct stat info;
  if (::fstat(from, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(from);
    return false;
  }
  facts = facts_of(info);
  int to = ::openat(stored, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (to < 0) {
    int error = errno;
    ::close(from);
    return write_failed(shown, error);
  }
  std::optional<CopyFailure> failure;
  if (auto copied = copy_contents(from, to, facts.size, run.memo); !copied)
    failure = copied.error();
  else if (auto kept = keep_metadata(from, to, facts, inherits); !kept)
    failure = kept.error();
  ::close(from);
  if (::close(to) != 0 && !failure) failure = CopyFailure{false, {errno, std::generic_category()}};
  if (!failure) return true;
  ::unlinkat(stored, name.c_str(), 0);
  if (failure->reading) return false;
  return write_failed(shown, failure->error.value());
}

// Stores one file in the open folder `stored`: linked from `previous` when unchanged, else
// copied from `source`. Records its outcome; a failed write stops the run.
void store_file(Run& run, size_t index, int source, int stored, int previous, bool inherits) {
  ScannedFile& file = run.in.scanned[index];
  RawPath raw(file.entry);
  std::string name(raw.parent_and_name().second);
  const SourceState* state = run.previous_states[index];
  if (state != nullptr && is_unchanged(*state, file.facts) &&
      link_previous(run, previous, stored, name, file.facts)) {
    run.done(index, Outcome::stored);
    return;
  }
  auto copied =
      copy_from_source(run, source, stored, inherits, name, file.entry.relative_path, file.facts);
  if (!copied) return run.failure.set(std::move(copied).error());
  run.done(index, *copied ? Outcome::stored : Outcome::skipped);
}

// One folder open in the source, the new version and the previous version, closed once the
// walk has left it and no batch of its files needs it any more.
struct OpenFolders {
  OpenFolders(int source, int stored, int previous)
      : source(source), stored(stored), previous(previous) {}
  OpenFolders(const OpenFolders&) = delete;
  OpenFolders& operator=(const OpenFolders&) = delete;
  ~OpenFolders() {
    close_fd(source);
    close_fd(stored);
    close_fd(previous);
  }
  int source, stored, previous;
};

// Files of one folder for a worker, with the folder open in the source, the new version and
// the previous version: descriptors held open by `hold` (none for the root's, which outlive
// the crew).
struct Batch {
  Batch() = default;
  Batch(std::shared_ptr<const OpenFolders> hold, int source, int stored, int previous,
        bool inherits)
      : hold(std::move(hold)),
        source(source),
        stored(stored),
        previous(previous),
        inherits(inherits) {}

  std::shared_ptr<const OpenFolders> hold;
  int source = -1;
  int stored = -1;
  int previous = -1;
  bool inherits = false;
  std::vector<size_t> files;
};

void run_batch(Run& run, const Batch& batch) {
  for (size_t index : batch.files) {
    if (!run.wait_while_paused()) break;
    store_file(run, index, batch.source, batch.stored, batch.previous, batch.inherits);
  }
}

// The folders open on the way to the item at hand, in the source, the new version and the
// previous version, from the root down. Moving elsewhere leaves the folders below the common
// part. What happens to a folder depends on the pass.
class Trail {
 public:
  enum class Pass {
    write,   // folders are made, the ones that cannot be read are named
    again,   // folders are opened as the first pass made them
    finish,  // each folder gets its metadata as it is left
  };

  Trail(Pass pass, Run& run, int source_root, int stored_root, int previous_root)
      : pass_(pass), run_(run) {
    Level root;
    root.serial = ++serials_;
    root.source = source_root;
    root.stored = stored_root;
    root.previous = pass == Pass::finish ? -1 : previous_root;
    root.inherits = has_default_acl(stored_root);
    struct stat info;
    if (::fstat(source_root, &info) == 0) root.facts = facts_of(info);
    levels_.push_back(std::move(root));
  }
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;
  ~Trail() {
    while (levels_.size() > 1) close_level();
  }

  struct Level {
    std::uint64_t serial = 0;  // never the same for two folders of one pass
    std::string name;          // real bytes
    std::string shown;         // the relative path as text, with a trailing "/"
    int source = -1;           // -1: the source folder could not be opened
    int stored = -1;           // -1: nothing is stored below
    int previous = -1;         // -1: the previous version has no such folder
    // Owns the three above (the root's are the caller's); batches share it.
    std::shared_ptr<const OpenFolders> open;
    bool inherits = false;         // the stored folder hands a default ACL to new entries
    bool parent_inherits = false;  // and its own folder did to it
    FileFacts facts;
  };

  Result<Level*> enter(const std::vector<std::string_view>& folders) {
    size_t common = 0;
    while (common < folders.size() && common + 1 < levels_.size() &&
           levels_[common + 1].name == folders[common])
      ++common;
    while (levels_.size() > common + 1) HK_RETURN_IF_ERROR(leave());
    for (size_t i = common; i < folders.size(); ++i) HK_RETURN_IF_ERROR(push(folders[i]));
    return &levels_.back();
  }

  // Leaves every folder; in the last pass, the root's metadata comes last.
  Result<void> finish() {
    while (levels_.size() > 1) HK_RETURN_IF_ERROR(leave());
    if (pass_ != Pass::finish) return {};
    return keep(levels_.front());
  }

 private:
  Result<void> push(std::string_view name_view) {
    const Level& parent = levels_.back();
    Level level;
    level.serial = ++serials_;
    level.name = std::string(name_view);
    level.shown = parent.shown + lossy_utf8(name_view) + "/";
    level.parent_inherits = parent.inherits;
    const char* name = level.name.c_str();
    if (parent.stored >= 0) level.source = ::openat(parent.source, name, kFolderFlags);
    struct stat info;
    if (level.source >= 0 && ::fstat(level.source, &info) == 0) {
      level.facts = facts_of(info);
      // Made for the owner alone until it is full; its own mode comes in the last pass.
      bool made = pass_ == Pass::write && ::mkdirat(parent.stored, name, 0700) == 0;
      if (made || pass_ != Pass::write || errno == EEXIST)
        level.stored = ::openat(parent.stored, name, kFolderFlags);
      if (level.stored < 0 && pass_ == Pass::write) {
        int error = errno;
        close_fd(level.source);
        return fail("建立快照儲存目錄失敗：" + system_text(error));
      }
      if (level.stored >= 0) level.inherits = has_default_acl(level.stored);
      if (parent.previous >= 0 && pass_ != Pass::finish)
        level.previous = ::openat(parent.previous, name, kFolderFlags);
    } else {
      close_fd(level.source);
      if (parent.stored >= 0 && pass_ == Pass::write)
        run_.skip(std::string_view(level.shown).substr(0, level.shown.size() - 1));
    }
    level.open = std::make_shared<const OpenFolders>(level.source, level.stored, level.previous);
    levels_.push_back(std::move(level));
    return {};
  }

  Result<void> keep(const Level& level) {
    if (level.stored < 0 || level.source < 0) return {};
    auto kept = keep_metadata(level.source, level.stored, level.facts, level.parent_inherits);
    if (!kept && kept.error().reading)
      run_.skip(level.shown.empty()
                    ? std::string_view()
                    : std::string_view(level.shown).substr(0, level.shown.size() - 1));
    else if (!kept)
      return fail("建立快照儲存目錄失敗：" + kept.error().error.message());
    return {};
  }

  Result<void> leave() {
    Result<void> outcome = pass_ == Pass::finish ? keep(levels_.back()) : Result<void>();
    close_level();
    return outcome;
  }

  void close_level() { levels_.pop_back(); }

  const Pass pass_;
  Run& run_;
  std::uint64_t serials_ = 0;
  std::vector<Level> levels_;  // [0] is the root, whose descriptors are the caller's
};

// Reports the run's progress from the calling thread, at most every kReportEvery unless told.
class Reporter {
 public:
  explicit Reporter(const Run& run) : run_(run) {}
  void operator()() {
    auto at = std::chrono::steady_clock::now();
    if (at - last_ < kReportEvery) return;
    size_t last = run_.last_stored.load();
    if (last == kNone) return;
    last_ = at;
    send(last);
  }
  // The last word, once every file is in: the counts of the whole run, by the last file.
  void last() {
    for (size_t i = run_.outcomes.size(); i-- > 0;)
      if (run_.outcomes[i] == Outcome::stored) return send(i);
  }

 private:
  void send(size_t last) {
    const EngineInput& in = run_.in;
    std::uint64_t handled = run_.handled.load(), bytes = run_.bytes.load();
    in.sink(progress(in.totals, in.scanned[last].entry.relative_path,
                     copy_percent(bytes, in.totals.bytes, handled, in.totals.files), handled,
                     bytes));
  }

  const Run& run_;
  std::chrono::steady_clock::time_point last_{};
};

// The crew of one run, told to stop first whenever the run ends early, so that it never
// writes on after the run has given up.
struct Crew {
  explicit Crew(Run& run) : run(run) {}
  ~Crew() { run.failure.stop(); }
  Run& run;
  // A linked file is a few system calls, and a folder's files are a batch: the walk hands out
  // batches faster than the crew takes them, and a deep queue keeps it from waiting on every
  // one. Each queued batch holds its folder open (three descriptors).
  WorkCrew crew{WorkCrew::default_threads(), queued_per_thread()};  // waits after `stop` is set

  // Up to 32 batches a thread, as far as the limit of open files leaves a sixteenth of it to
  // the queued batches' folders (three descriptors each).
  static std::size_t queued_per_thread() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 32;
    return std::clamp<std::size_t>(limit.rlim_cur / 16 / 3 / WorkCrew::default_threads(), 4, 32);
  }
};

Result<void> link_symbolic(Run& run, const Trail::Level& at, const ScannedItem& item,
                           const std::string& name) {
  std::string shown = lossy_utf8(item.path);
  auto target = at.stored >= 0 ? read_link_at(at.source, name)
                               : std::unexpected(std::make_error_code(std::errc::not_a_directory));
  if (!target) {
    run.skip(shown);
    return {};
  }
  if (::symlinkat(target->c_str(), at.stored, name.c_str()) != 0) return write_failed(shown, errno);
  if (std::error_code kept = keep_link_metadata(at.stored, name, item.facts))
    return write_failed(shown, kept.value());
  return {};
}

// Links `name` in `stored` to the copy this version holds already under `first`.
bool link_within(const FolderHandle& stored_root, const std::string& first, int stored,
                 const std::string& name) {
  auto components = version_path_components(first);
  if (!components || components->empty()) return false;
  auto folder = open_parent_folder(stored_root, *components, false);
  return folder && ::linkat(folder->fd(), components->back().c_str(), stored, name.c_str(), 0) == 0;
}

}  // namespace

Result<EngineRun> make_copy_version(const EngineInput& in) {
  raise_open_file_limit();
  const SnapshotRequest& request = in.request;
  struct timespec started;
  ::clock_gettime(CLOCK_REALTIME, &started);
  fs::path versions_folder = snapshots_dir(request.data_dir, request.profile_id);
  std::optional<PartialVersion> partial;
  {
    auto cycle = lock_snapshot_index(request.data_dir, request.profile_id);
    if (!cycle) return std::unexpected(cycle.error());
    auto created = PartialVersion::create(versions_folder, in.name.id);
    if (!created) return std::unexpected(created.error());
    partial.emplace(std::move(*created));
  }
  fs::path files_folder = partial->files_folder();
  if (::mkdir(files_folder.c_str(), 0700) != 0)
    return fail("建立快照儲存目錄失敗：" + system_text(errno));
  auto stored_root = FolderHandle::open(files_folder);
  if (!stored_root) return fail("建立快照儲存目錄失敗：" + stored_root.error().message());
  auto source_root = FolderHandle::open(request.source_path);
  if (!source_root) return fail("來源資料夾不存在或無法存取：" + request.source_path);
  PreviousVersion previous = previous_version(request.data_dir, request.profile_id);
  int previous_root = previous.files ? previous.files->fd() : -1;

  Run run(in, previous.states);
  Reporter report(run);
  const OperationControl& control = in.control;
  auto cancelled = [] { return fail("已取消本次備份，並自動清理未完成的暫存檔案"); };
  std::vector<size_t> deferred;  // files with other names, for the second pass
  std::vector<std::string_view> folders;
  {
    Crew crew(run);
    Trail trail(Trail::Pass::write, run, source_root->fd(), stored_root->fd(), previous_root);
    Batch batch;
    std::uint64_t batch_folder = 0;  // the serial of the batch's folder; 0: no batch
    std::uint64_t batch_bytes = 0;
    auto send = [&] {
      if (!batch.files.empty())
        crew.crew.add(
            [&run, job = std::make_shared<Batch>(std::move(batch))] { run_batch(run, *job); });
      batch = Batch();
      batch_folder = 0;
    };
    size_t next_item = 0;
    auto items_up_to = [&](size_t files_before) -> Result<void> {
      for (; next_item < in.items.size() && in.items[next_item].files_before <= files_before;
           ++next_item) {
        const ScannedItem& item = in.items[next_item];
        split_folders(item.path, folders);
        if (folders.empty()) continue;
        std::string name(folders.back());
        if (!S_ISDIR(item.facts.mode)) folders.pop_back();
        Trail::Level* at;
        HK_ASSIGN_OR_RETURN(at, trail.enter(folders));
        if (at->serial != batch_folder) send();
        if (!S_ISDIR(item.facts.mode)) HK_RETURN_IF_ERROR(link_symbolic(run, *at, item, name));
      }
      return {};
    };
    for (size_t i = 0; i < in.scanned.size() && !run.failure.stopping(); ++i) {
      if (control.paused.load()) {
        send();
        std::uint64_t bytes = run.bytes.load();
        std::uint8_t percent = in.totals.bytes > 0 ? copy_percent(bytes, in.totals.bytes, 0, 0) : 0;
        in.sink(progress(in.totals, "已暫停：" + in.scanned[i].entry.relative_path, percent,
                         run.handled.load(), bytes, true));
        while (control.paused.load() && !control.cancel_requested.load())
          std::this_thread::sleep_for(kPausedPoll);
      }
      if (control.cancel_requested.load()) return cancelled();  // `partial` removes the folder
      HK_RETURN_IF_ERROR(items_up_to(i));
      const ScannedFile& file = in.scanned[i];
      RawPath raw(file.entry);
      split_folders(raw.parent_and_name().first, folders);
      Trail::Level* at;
      HK_ASSIGN_OR_RETURN(at, trail.enter(folders));
      if (at->stored < 0) {
        run.done(i, Outcome::skipped);
      } else if (file.facts.links > 1) {
        deferred.push_back(i);
      } else {
        if (at->serial != batch_folder || batch.files.size() >= kBatchFiles ||
            batch_bytes >= kBatchBytes) {
          send();
          batch = Batch(at->open, at->source, at->stored, at->previous, at->inherits);
          batch_folder = at->serial;
          batch_bytes = 0;
        }
        batch.files.push_back(i);
        batch_bytes += file.facts.size;
      }
      report();
    }
    if (!run.failure.stopping()) {
      send();
      HK_RETURN_IF_ERROR(items_up_to(in.scanned.size()));
    }
    send();
    HK_RETURN_IF_ERROR(trail.finish());
    crew.crew.wait(kReportEvery, [&] { report(); });
  }
  if (auto error = run.failure.get()) return fail(*error);
  if (control.cancel_requested.load()) return cancelled();

  if (!deferred.empty()) {
    Trail trail(Trail::Pass::again, run, source_root->fd(), stored_root->fd(), previous_root);
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> first_names;
    for (size_t i : deferred) {
      if (control.cancel_requested.load()) return cancelled();
      const ScannedFile& file = in.scanned[i];
      RawPath raw(file.entry);
      auto [parent, name] = raw.parent_and_name();
      split_folders(parent, folders);
      Trail::Level* at;
      HK_ASSIGN_OR_RETURN(at, trail.enter(folders));
      if (at->stored < 0) {  // its folder cannot be read any more
        run.done(i, Outcome::skipped);
        continue;
      }
      std::pair identity{file.facts.device, file.facts.inode};
      auto first = first_names.find(identity);
      if (first != first_names.end() &&
          link_within(*stored_root, first->second, at->stored, std::string(name))) {
        run.done(i, Outcome::stored);
      } else {
        store_file(run, i, at->source, at->stored, at->previous, at->inherits);
        if (auto error = run.failure.get()) return fail(*error);
        if (run.outcomes[i] == Outcome::stored) first_names.emplace(identity, raw.view());
      }
      report();
    }
    HK_RETURN_IF_ERROR(trail.finish());
  }

  // The list of what this version stored is written beside the last pass, which only reads
  // the scan too.
  SourcesWriter sources(partial->folder() / kSourcesFileName, started);
  std::jthread list_writer([&] {
    for (size_t i = 0; i < in.scanned.size(); ++i)
      if (run.outcomes[i] == Outcome::stored)
        sources.add(RawPath(in.scanned[i].entry).view(), in.scanned[i].facts);
    sources.finish();
  });
  {
    Trail trail(Trail::Pass::finish, run, source_root->fd(), stored_root->fd(), -1);
    size_t next_item = 0;
    for (size_t i = 0; i <= in.scanned.size(); ++i) {
      for (; next_item < in.items.size() && in.items[next_item].files_before <= i; ++next_item) {
        const ScannedItem& item = in.items[next_item];
        if (!S_ISDIR(item.facts.mode)) continue;
        split_folders(item.path, folders);
        HK_RETURN_IF_ERROR(trail.enter(folders));
      }
      if (i == in.scanned.size()) break;
      RawPath raw(in.scanned[i].entry);
      split_folders(raw.parent_and_name().first, folders);
      HK_RETURN_IF_ERROR(trail.enter(folders));
    }
    HK_RETURN_IF_ERROR(trail.finish());
  }
  report.last();

  SnapshotRecord record{
      .id = in.name.id,
      .profile_id = request.profile_id,
      .created_at = in.name.created_at,
      .engine = std::string(kCopyEngineName),
      .storage_dir = path_text(versions_folder / in.name.id / "files"),
      .note = std::string(kFallbackNoteBase),
  };
  record.files.reserve(in.scanned.size());  // no growth slack on a list as long as the scan
  list_writer.join();                       // it reads the entries moved out below
  for (size_t i = 0; i < in.scanned.size(); ++i) {
    ScannedFile& file = in.scanned[i];
    if (run.outcomes[i] == Outcome::skipped) run.skip(file.entry.relative_path);
    if (run.outcomes[i] != Outcome::stored) continue;
    record.total_bytes += file.entry.size_bytes;
    record.files.push_back(std::move(file.entry));
  }
  record.file_count = record.files.size();
  return EngineRun{std::move(record), std::move(partial)};
}

std::uint64_t copy_expected_new_bytes(const SnapshotRequest& request,
                                      const std::vector<ScannedFile>& scanned,
                                      std::uint64_t total) {
  SourceStates states = previous_version(request.data_dir, request.profile_id, false).states;
  if (states.empty()) return total;
  std::uint64_t need = 0;
  std::vector<const SourceState*> remembered = remembered_states(states, scanned);
  std::map<std::pair<std::uint64_t, std::uint64_t>, bool> seen;  // a hard link adds nothing
  for (size_t i = 0; i < scanned.size(); ++i) {
    const ScannedFile& file = scanned[i];
    if (file.facts.links > 1 &&
        !seen.emplace(std::pair{file.facts.device, file.facts.inode}, true).second)
      continue;
    const SourceState* state = remembered[i];
    if (state == nullptr || !is_unchanged(*state, file.facts)) need += file.entry.size_bytes;
  }
  return need;
}

}  // namespace hk
