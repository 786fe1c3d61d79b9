// Texts of the flows the store runs for several views.
import type { TextPair } from "../lib/i18n";

export const texts = {
  loadProfilesFailed: { zh: "讀取設定檔失敗：{error}", en: "Failed to load profiles: {error}" },
  loadSnapshotsFailed: { zh: "讀取快照失敗：{error}", en: "Failed to load snapshots: {error}" },
  preparingBackup: { zh: "準備備份中...", en: "Preparing backup..." },
  backupDone: { zh: "備份完成！已保存 {files} 個檔案（{size}）", en: "Backup complete! Saved {files} files ({size})" },
  backupFailed: { zh: "備份失敗：{error}", en: "Backup failed: {error}" },
  noEnabledProfiles: { zh: "目前沒有已啟用的保護資料夾", en: "No enabled backup profiles." },
  actionFailed: { zh: "操作失敗：{error}", en: "Action failed: {error}" },
  cancelFailed: { zh: "取消失敗：{error}", en: "Cancel failed: {error}" },
} satisfies Record<string, TextPair>;
