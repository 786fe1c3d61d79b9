import type { TextPair } from "../../lib/i18n";

export const texts = {
  listTitle: { zh: "保護中的資料夾", en: "Protected Folders" },
  empty: { zh: "尚未加入任何保護資料夾", en: "No protected folders yet" },
  addTitle: { zh: "加入保護", en: "Add Protection" },
  name: { zh: "名稱", en: "Name" },
  source: { zh: "來源資料夾", en: "Source folder" },
  target: { zh: "備份目的地", en: "Destination" },
  choose: { zh: "選擇…", en: "Choose…" },
  chooseSource: { zh: "選擇要保護的資料夾", en: "Choose a folder to protect" },
  chooseTarget: { zh: "選擇備份目的地", en: "Choose a destination" },
  add: { zh: "加入", en: "Add" },
  versions: { zh: "已保留版本 {count}", en: "Saved Versions {count}" },
  enabled: { zh: "已開啟自動備份", en: "Auto backup enabled" },
  paused: { zh: "已暫停自動備份", en: "Auto backup paused" },
  remove: { zh: "移除保護", en: "Remove protection" },
  confirmRemove: { zh: "確定移除", en: "Remove" },
  keep: { zh: "保留保護", en: "Keep" },
  loadFailed: { zh: "讀取設定檔失敗：{error}", en: "Failed to load profiles: {error}" },
  addFailed: { zh: "加入失敗：{error}", en: "Add failed: {error}" },
  toggleFailed: { zh: "切換失敗：{error}", en: "Toggle failed: {error}" },
  removeFailed: { zh: "移除失敗：{error}", en: "Remove failed: {error}" },
} satisfies Record<string, TextPair>;
