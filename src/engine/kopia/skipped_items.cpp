// What a snapshot run tells beyond its snapshot: the items it could not store, taken out of
// the version's file list so that the record lists only what the version holds, and the
// repairs of the repository it made on the way.
#include <fmt/format.h>

#include "engine/kopia/kopia_engine.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNamedSkipped = 3;

// The file's path below `source` as the engine names it: its exact bytes, "/" between parts.
std::string relative_bytes(const fs::path& file, const fs::path& source) {
  return file.lexically_relative(source).generic_string();
}

bool is_under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

SkippedShare drop_skipped_files(std::vector<ScannedFile>& scanned, const fs::path& source,
                                const std::vector<KopiaSkippedItem>& skipped) {
  SkippedShare left;
  if (skipped.empty()) return left;
  std::erase_if(scanned, [&](const ScannedFile& file) {
    std::string path = relative_bytes(file.path, source);
    for (const KopiaSkippedItem& item : skipped) {
      bool dropped = item.type == "directory" ? is_under(path, item.path_bytes)
                                              : path == item.path_bytes;
      if (dropped) {
        ++left.files;
        left.bytes += file.entry.size_bytes;
        return true;
      }
    }
    return false;
  });
  return left;
}

std::vector<std::string> skipped_log_lines(const std::vector<KopiaSkippedItem>& skipped) {
  if (skipped.empty()) return {};
  std::string named;
  for (std::size_t i = 0; i < skipped.size() && i < kNamedSkipped; ++i) {
    const KopiaSkippedItem& item = skipped[i];
    if (i > 0) named += "、";
    named += fmt::format("「{}」", item.path);
    if (item.error) named += fmt::format("（{}）", *item.error);
  }
  std::string line = fmt::format("備份略過 {} 個無法讀取的項目：{}", skipped.size(), named);
  if (skipped.size() > kNamedSkipped)
    line += fmt::format(" 及另外 {} 個", skipped.size() - kNamedSkipped);
  return {line};
}

std::vector<std::string> repair_log_lines(const std::vector<KopiaRepair>& repairs) {
  std::vector<std::string> lines;
  bool incomplete = false;
  for (const KopiaRepair& repair : repairs) {
    lines.push_back(fmt::format("備份倉庫已自動修復：區塊檔 {}（{}），{} 個資料區塊中已重新存入 {} 個",
                                repair.blob, repair.problem, repair.chunks, repair.stored_again));
    if (repair.stored_again < repair.chunks) incomplete = true;
  }
  if (incomplete)
    lines.push_back("部分資料無法重新存入，較舊的版本可能已不完整，建議執行版本驗證");
  return lines;
}

}  // namespace hk
