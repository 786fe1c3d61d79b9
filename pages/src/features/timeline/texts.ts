// Every text of the timeline, its file list and its restore dialogs.
import type { TextPair } from "../../lib/i18n";

export const texts = {
  // The timeline panel
  label: { zh: "Harborkeep 時光軸", en: "Harborkeep Timeline" },
  backUpNow: { zh: "現在拍一張快照", en: "Back Up Now" },
  backingUp: { zh: "備份中 {percent}%", en: "Backing Up {percent}%" },
  noVersions: { zh: "還沒有任何歷史版本", en: "No Snapshots Yet" },
  noVersionsHint: {
    zh: "點右上角「現在拍一張快照」，就能建立第一個時間點。",
    en: "Click \"Back Up Now\" in the top right to create your first restore point.",
  },
  previousVersion: { zh: "上一個較早版本", en: "Previous version" },
  nextVersion: { zh: "下一個較新版本", en: "Next version" },
  versionOf: { zh: "第 {n} / {count} 版", en: "Version {n} of {count}" },
  files: { zh: "{files} 個檔案", en: "{files} files" },
  engineKopia: { zh: "去重加密", en: "Encrypted" },
  engineLocal: { zh: "本機備援", en: "Local" },
  sameAsPrevious: { zh: "與上一版相同", en: "No changes" },
  added: { zh: "新增", en: "added" },
  modified: { zh: "修改", en: "modified" },
  deleted: { zh: "刪除", en: "deleted" },
  oldest: { zh: "最舊", en: "Oldest" },
  latest: { zh: "最新", en: "Latest" },
  slider: { zh: "選擇版本", en: "Choose a version" },
  versions: { zh: "版本", en: "Versions" },

  // The file panel
  filesHeading: { zh: "此時間點的檔案", en: "Files in This Snapshot" },
  all: { zh: "全部 ({count})", en: "All ({count})" },
  changedOnly: { zh: "僅看變動 ({changes})", en: "Changed ({changes})" },
  search: { zh: "搜尋檔名...", en: "Search files..." },
  chipAdded: { zh: "新增", en: "Added" },
  chipModified: { zh: "已修改", en: "Modified" },
  chipDeleted: { zh: "此版已刪除", en: "Deleted" },
  viewPrevious: { zh: "看上一版", en: "View Previous" },
  recover: { zh: "從上一版救回", en: "Recover" },
  preview: { zh: "預覽", en: "Preview" },
  previewTip: { zh: "快速解密並開啟預覽", en: "Quick decrypt & preview" },
  opening: { zh: "開啟中", en: "Opening..." },
  restoreFile: { zh: "還原此檔", en: "Restore File" },
  noChangesInVersion: { zh: "這個版本相較於上一版沒有任何檔案變動。", en: "No files changed compared to the previous version." },
  noMatches: { zh: "沒有符合條件的檔案", en: "No matching files" },
  loadingFiles: { zh: "正在讀取檔案清單...", en: "Loading files..." },
  filesUnavailable: { zh: "無法讀取這個版本的檔案清單", en: "Couldn't load the files of this snapshot" },
  selected: { zh: "已選定", en: "Selected" },
  footerFiles: { zh: "版本 · 共 {files} 個檔案", en: "· {files} files" },
  restoreVersion: { zh: "還原此版本", en: "Restore This Version" },

  // Flows
  previewFailed: { zh: "預覽失敗：{error}", en: "Preview failed: {error}" },
  restoreFailed: { zh: "還原失敗：{error}", en: "Restore failed: {error}" },
  openFolderFailed: { zh: "無法開啟資料夾：{error}", en: "Unable to open folder: {error}" },
  preparingRestore: { zh: "準備還原中...", en: "Preparing restore..." },
  chooseFileFolder: {
    zh: "選擇要存放此檔案的資料夾（取消則自動建立新資料夾）",
    en: "Choose destination folder (cancel to auto-create)",
  },
  chooseVersionFolder: {
    zh: "選擇要還原到的新資料夾（取消則自動建立新資料夾）",
    en: "Choose folder to restore into (cancel to auto-create)",
  },

  // The restore dialog
  titleFile: { zh: "選擇單檔還原方式", en: "Restore Single File" },
  titleVersion: { zh: "選擇版本還原方式", en: "Restore Snapshot" },
  subFile: { zh: "檔案：{path}", en: "File: {path}" },
  subVersion: { zh: "版本：{time}（共 {files} 個檔案）", en: "Snapshot: {time} ({files} files)" },
  close: { zh: "關閉", en: "Close" },
  safeChip: { zh: "推薦 · 最安全", en: "Recommended · Safest" },
  newFolderTitle: { zh: "另存到新資料夾", en: "Restore to New Folder" },
  newFolderText: {
    zh: "還原到全新的資料夾位置，完全不會動到或覆蓋你現在的檔案。",
    en: "Extracts to a separate location without touching or overwriting your current files.",
  },
  cautionChip: { zh: "注意 · 會取代原檔", en: "Caution · Overwrites" },
  overwriteTitle: { zh: "覆蓋回原資料夾", en: "Overwrite Original" },
  overwriteFileText: {
    zh: "直接取代原位置（{profile}）中的同名檔案，較新的修改可能會被覆蓋。",
    en: "Replaces the file in \"{profile}\". Newer local edits may be overwritten.",
  },
  overwriteVersionText: {
    zh: "完全回復至該時間點狀態：會取代原位置（{profile}）的同名檔案，並移除不在該版本中的多餘檔案。",
    en: "Reverts \"{profile}\" to this exact point in time, replacing modified files and removing newer extra files.",
  },
  overwriteWarning: {
    zh: "為避免誤觸，選擇「覆蓋回原資料夾」需要點擊確認兩次才會執行。",
    en: "To prevent accidental data loss, overwriting requires two confirmations.",
  },
  overwriteFinal: {
    zh: "最後確認：按下右側紅色按鈕後，將立即覆蓋原資料夾中的檔案。",
    en: "Final confirmation: Clicking the red button will immediately overwrite files in the original folder.",
  },
  cancel: { zh: "取消", en: "Cancel" },
  chooseAndRestore: { zh: "選擇新位置並還原", en: "Choose Folder & Restore" },
  confirmOverwrite: { zh: "確認要覆蓋原資料夾", en: "Confirm Overwrite" },
  overwriteNow: { zh: "我了解，立即覆蓋還原", en: "Yes, Overwrite Now" },
  restoring: { zh: "還原中 {percent}%", en: "Restoring {percent}%" },

  // The result dialog
  resultTitle: { zh: "還原完成！共還原 {restored_files} 個檔案", en: "Restore Complete! ({restored_files} files)" },
  resultLine: { zh: "檔案已安全存放於：", en: "Files restored to:" },
  done: { zh: "完成", en: "Done" },
  openFolder: { zh: "立即開啟資料夾查看", en: "Open Folder" },
} satisfies Record<string, TextPair>;
