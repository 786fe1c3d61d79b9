/*
 * Carries out the engine's operations on versions by running the Kopia program as a child and
 * turning its exit and its standard error into results. Most operations take the same path: find
 * the program, refuse ids it could not take as arguments, build the profile's view, run one
 * command. A command that could not be run and one that ran and failed get different messages.
 * Backups are handed to make_kopia_version, and records without a usable snapshot id go to the
 * plain-copy engine for deletion. The engine object has no fields; what it needs comes in with
 * each call.
 */
#include "engine/kopia/kopia_engine.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "engine/kopia/commands.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

std::string engine_note_base(std::string_view repository_location) {
  return fmt::format("AES-256 區塊去重與 zstd 壓縮｜存放於：{}", repository_location);
}

// The id is an argument of its own in a full restore and the front of "<root>/<path>" in a
// single-file one, where an empty id would leave just "/<path>".
Result<std::string> root_object_of(const SnapshotRecord& record) {
  if (!record.kopia_root_oid || record.kopia_root_oid->empty() ||
      record.kopia_root_oid->front() == '-')
    return fail("此快照缺少 Kopia Root Object ID");
  return *record.kopia_root_oid;
}

namespace {

// The id becomes part of a file name, so callers first check that it is a single path component:
// "../x" would lead out of kopia-configs. With the error_code overload, a folder that cannot be
// read counts as no configuration instead of throwing.
bool config_exists(const fs::path& data_dir, std::string_view profile_id) {
  std::error_code error;
  return fs::exists(kopia_config_path(data_dir, profile_id), error);
}

// An id read from the index goes to the engine as an argument of its own; one that begins with
// "-" would be taken for an option instead.
bool is_plain_engine_id(const std::optional<std::string>& id) {
  return id && !id->empty() && id->front() != '-';
}

// The engine's last non-empty line of standard error: its error, after any warnings.
std::string last_line(std::string_view text) {
  std::string_view rest = trim(text);
  // The text is already trimmed, so the last newline stands before a line with content:
  // "warning\nerror: x\n" gives "error: x". Text without a newline is returned whole, and empty
  // text stays empty.
  std::size_t cut = rest.rfind('\n');
  return std::string(trim(cut == std::string_view::npos ? rest : rest.substr(cut + 1)));
}

class KopiaEngine final : public Engine {
 public:
  std::string_view name() const override { return kKopiaEngineName; }
  bool writes_only_changes() const override { return true; }

  Result<EngineRun> make_version(const EngineInput& input) const override {
    return make_kopia_version(input);
  }

  // The program, the root object and a repository that opens with the profile's configuration:
  // a destination that is away or a repository that is gone fails here.
  Result<void> check_restorable(const VersionRestore& in) const override {
    std::optional<fs::path> kopia = in.find("kopia");
    if (!kopia) return fail("找不到 Kopia 執行檔，無法還原此 Kopia 加密快照");
    // Only the check matters here; the id itself is not needed to open the repository.
    HK_RETURN_IF_ERROR(root_object_of(in.record));
    Command status =
        kopia_repository_status_cmd(engine_profile(*kopia, in.data_dir, in.profile_id));
    // The status command discards both streams by default; standard error is captured because the
    // failure message is made from it.
    auto output = run_command(status.streams(Stdio::discard, Stdio::capture));
    if (!output) return fail(fmt::format("執行 Kopia 還原失敗：{}", output.error().message()));
    if (!output->success()) {
      std::string detail(trim(lossy_utf8(output->err)));
      return fail(fmt::format("Kopia 還原錯誤：{}", detail.empty() ? "無法開啟備份倉庫" : detail));
    }
    return {};
  }

  Result<std::uint64_t> restore_version(const VersionRestore& in) const override {
    std::optional<fs::path> kopia = in.find("kopia");
    if (!kopia) return fail("找不到 Kopia 執行檔，無法還原此 Kopia 加密快照");
    std::string root;
    HK_ASSIGN_OR_RETURN(root, root_object_of(in.record));
    // The engine's progress is not followed, so the display stands at 35 percent until the command
    // has ended.
    in.sink(restore_event("正在解密並還原資料...", 35, 0, in.total_files, 0, in.total_bytes));
    auto output = run_command(
        kopia_restore_cmd(engine_profile(*kopia, in.data_dir, in.profile_id), root, in.target));
    if (!output) return fail(fmt::format("執行 Kopia 還原失敗：{}", output.error().message()));
    if (!output->success())
      return fail(fmt::format("Kopia 還原錯誤：{}", trim(lossy_utf8(output->err))));
    // The engine says how many files arrived; the record's count would also count what the
    // engine could not write.
    std::uint64_t restored = parse_restored_files(output->err).value_or(in.total_files);
    in.sink(restore_event("Kopia 還原完成！", 100, restored, in.total_files, in.total_bytes,
                          in.total_bytes));
    return restored;
  }

  std::string_view restore_tag() const override { return " Kopia"; }

  Result<std::string> restore_file(const FileRestore& in,
                                   std::string_view file_name) const override {
    std::optional<fs::path> kopia = in.find("kopia");
    if (!kopia) return fail("找不到 Kopia 執行檔，無法還原單一檔案");
    std::string root_object;
    HK_ASSIGN_OR_RETURN(root_object, root_object_of(in.record));
    // The command carries --overwrite-files, so a file already at the destination is replaced,
    // unlike in extract_file.
    auto output = run_command(
        kopia_restore_file_cmd(engine_profile(*kopia, in.data_dir, in.profile_id), root_object,
                               join_components(in.components), in.destination));
    if (!output) return fail(fmt::format("執行 Kopia 單檔還原失敗：{}", output.error().message()));
    if (!output->success())
      return fail(fmt::format("Kopia 單檔還原錯誤：{}", trim(lossy_utf8(output->err))));
    return fmt::format("已透過 Kopia 還原單一檔案「{}」至 {}", file_name,
                       path_text(in.destination));
  }

  // Restores under a temporary name beside the destination and renames once the engine has
  // succeeded, so a half-written file never appears under the final name.
  Result<void> extract_file(const FileRestore& in) const override {
    std::optional<fs::path> kopia = in.find("kopia");
    if (!kopia) return fail("找不到 Kopia 執行檔，無法解密預覽此檔案");
    std::string root_object;
    HK_ASSIGN_OR_RETURN(root_object, root_object_of(in.record));
    std::string temporary = temporary_name();
    // The engine can only be given a path, while the cleanup and the rename go through the open
    // directory `in.parent`; both must mean the same folder, or the finished file would not be
    // found.
    auto output = run_command(kopia_restore_file_cmd(
        engine_profile(*kopia, in.data_dir, in.profile_id), root_object,
        join_components(in.components), in.destination.parent_path() / temporary));
    // A failed run may have left part of the file behind. The result of the removal is ignored,
    // since the file may never have been created.
    if (!output || !output->success()) {
      ::unlinkat(in.parent.fd(), temporary.c_str(), 0);
      if (!output) return fail(fmt::format("Kopia 解密預覽失敗：{}", output.error().message()));
      return fail(fmt::format("Kopia 解密預覽錯誤：{}", trim(lossy_utf8(output->err))));
    }
    // `placed` is an error when it tests true; a file already present under the final name is not
    // replaced.
    if (auto placed = rename_unless_present(in.parent, temporary, in.name))
      return fail(fmt::format("準備預覽檔案失敗：{}", placed.message()));
    return {};
  }

  Result<std::string> verify_version(const VersionCheck& in) const override {
    std::optional<fs::path> kopia = in.find("kopia");
    if (!kopia) return fail("找不到 Kopia 執行檔，無法驗證此 Kopia 加密快照");
    // The order counts: the id is checked before a path is built from it.
    if (!is_single_path_component(in.profile_id) || !config_exists(in.data_dir, in.profile_id))
      return fail("找不到此設定檔的 Kopia 備份倉庫設定，無法驗證");
    if (!is_plain_engine_id(in.record.kopia_snapshot_id))
      return fail("此快照缺少 Kopia 快照 ID，無法驗證");
    auto output = run_command(kopia_snapshot_verify_cmd(
        engine_profile(*kopia, in.data_dir, in.profile_id), *in.record.kopia_snapshot_id));
    if (!output) return fail(fmt::format("執行 Kopia 驗證失敗：{}", output.error().message()));
    if (!output->success()) {
      // The engine may print warnings before its error, so only the last line goes into the
      // message.
      std::string detail = last_line(lossy_utf8(output->err));
      return fail(fmt::format("Kopia 驗證發現問題：{}",
                              detail.empty() ? std::string("引擎未說明原因") : detail));
    }
    return fmt::format("已讀回並核對版本 {} 的全部資料，未發現損壞", in.record.id);
  }

  // `target_type` and `target_path` serve the plain-copy engine only; Kopia finds its repository
  // through the profile's configuration file. Deleting a snapshot does not by itself give back the
  // space of its data; that is left to the maintenance run in compact.
  Result<bool> delete_version(const fs::path& data_dir, std::string_view profile_id,
                              std::string_view target_type, std::string_view target_path,
                              const SnapshotRecord& record,
                              const StorageTools& tools) const override {
    // Names the version in each failure raised here; failures of the plain-copy engine are passed
    // on as they come.
    auto failed = [&](std::string_view why) {
      return fail(fmt::format("刪除版本 {} 失敗：{}", lossy_utf8(record.id), why));
    };
    if (!is_single_path_component(profile_id)) return failed("設定檔識別碼無效");
    // A record the engine never named can only have left plain copies, which go as the
    // plain-copy engine removes its own.
    if (!is_plain_engine_id(record.kopia_snapshot_id))
      return copy_engine().delete_version(data_dir, profile_id, target_type, target_path, record,
                                          tools);
    std::optional<fs::path> kopia = tools.find_kopia();
    if (!kopia) return failed("找不到 Kopia 執行檔");
    if (!config_exists(data_dir, profile_id)) return failed("找不到 Kopia 設定檔");
    Command command = kopia_snapshot_delete_cmd(engine_profile(*kopia, data_dir, profile_id),
                                                *record.kopia_snapshot_id);
    // As in check_restorable, standard error is captured in place of the default discard, to
    // explain a refusal.
    auto run = run_command(command.streams(Stdio::discard, Stdio::capture));
    if (!run) return failed(run.error().message());
    if (!run->success()) {
      std::string detail(trim(lossy_utf8(run->err)));
      return failed(detail.empty() ? "Kopia 未能刪除快照" : detail);
    }
    return true;
  }

  // Best effort: a missing program or configuration ends it quietly, and the outcome of the
  // maintenance run is dropped, so callers learn nothing of a failure.
  void compact(const fs::path& data_dir, std::string_view profile_id,
               const StorageTools& tools) const override {
    if (!is_single_path_component(profile_id)) return;
    std::optional<fs::path> kopia = tools.find_kopia();
    if (!kopia || !config_exists(data_dir, profile_id)) return;
    (void)run_command(kopia_maintenance_cmd(engine_profile(*kopia, data_dir, profile_id)));
  }
};

}  // namespace

const Engine& kopia_engine() {
  // Built on the first call, which C++ guarantees happens once even with several threads, and kept
  // until the program ends, so callers may hold on to the reference.
  static const KopiaEngine engine;
  return engine;
}

}  // namespace hk
