import type { TextPair } from "../../lib/i18n";

export const texts = {
  close: { zh: "關閉", en: "Close" },
  step: { zh: "步驟 {step} / 2", en: "Step {step} of 2" },
  titleEdit: { zh: "編輯保護設定", en: "Edit Backup Settings" },
  titleSource: { zh: "想保護哪些檔案？", en: "What would you like to protect?" },
  titleDestination: { zh: "要備份到哪裡？", en: "Where should backups be stored?" },

  personal: { zh: "個人重要資料", en: "Personal Data" },
  personalSub: { zh: "一鍵全保", en: "Full home folder" },
  disk: { zh: "整顆磁碟", en: "Entire Drive" },
  diskSub: { zh: "硬碟／外接碟", en: "Internal / External" },
  folder: { zh: "指定資料夾", en: "Specific Folder" },
  folderSub: { zh: "自選目錄", en: "Custom folder" },

  protected: { zh: "已在保護中", en: "Protected" },
  homeSummary: {
    zh: "{summary}，首頁只會保留一張清爽大字卡。",
    en: "Protects Desktop, Documents, Pictures, and personal files in one clean card (system caches auto-excluded).",
  },
  noHome: { zh: "無法偵測目前使用者目錄，請改選「指定資料夾」", en: "Unable to detect home directory. Please choose Specific Folder." },
  diskIntro: {
    zh: "選擇要保護的磁碟（已自動排除資源回收筒與系統暫存）：",
    en: "Select a drive to protect (Trash & system temp files auto-excluded):",
  },
  noDisks: { zh: "目前未偵測到額外磁碟", en: "No additional drives detected" },
  folderPlaceholder: { zh: "點右側按鈕選擇資料夾...", en: "Click Browse to select a folder..." },
  sourceFolder: { zh: "要保護的資料夾", en: "Folder to protect" },
  browse: { zh: "選擇", en: "Browse" },
  sourceDialogTitle: { zh: "選擇要保護的資料夾", en: "Select Folder to Protect" },
  namePlaceholderOptional: { zh: "顯示名稱（選填，預設使用資料夾名稱）", en: "Display name (optional)" },
  namePlaceholder: { zh: "顯示名稱", en: "Display name" },

  cancel: { zh: "取消", en: "Cancel" },
  next: { zh: "下一步", en: "Next" },
  back: { zh: "上一步", en: "Back" },
  selectDiskFirst: { zh: "請先點選一顆磁碟", en: "Please select a drive first." },
  selectFolderFirst: { zh: "請先選擇資料夾", en: "Please select a folder first." },
  alreadyProtected: { zh: "這個項目已經在保護清單中囉！", en: "This item is already protected." },

  selected: { zh: "已選擇：{label}", en: "Selected: {label}" },
  change: { zh: "更改", en: "Change" },
  source: { zh: "來源：{path}", en: "Source: {path}" },

  destination: { zh: "備份目的地", en: "Backup Destination" },
  remotesIntro: { zh: "已授權的雲端帳號（點選自動帶入）：", en: "Connected cloud accounts (click to select):" },
  providersIntro: {
    zh: "一鍵連結雲端硬碟（自動開啟瀏覽器登入授權，全程 AES-256 加密上傳）：",
    en: "One-click cloud sign-in (opens browser; all uploads are AES-256 encrypted):",
  },
  authorizing: { zh: "授權中...", en: "Authorizing..." },
  destinationPath: { zh: "備份目的地路徑", en: "Backup destination path" },
  browseTarget: { zh: "選擇資料夾", en: "Browse folder" },
  targetDialogTitle: { zh: "選擇備份目的地資料夾", en: "Select Backup Destination Folder" },
  test: { zh: "測試", en: "Test" },
  testing: { zh: "檢查中", en: "Testing..." },
  checkFailed: { zh: "檢查失敗：{error}", en: "Check failed: {error}" },

  schedule: { zh: "自動備份方式", en: "Backup Schedule" },
  smart: { zh: "智慧自動", en: "Smart Auto" },
  smartSub: { zh: "推薦 · 有變動才備份", en: "Recommended · Only when changed" },
  every15: { zh: "每 15 分鐘", en: "Every 15 min" },
  every15Sub: { zh: "高頻定時", en: "Frequent schedule" },
  daily: { zh: "每天一次", en: "Daily" },
  dailySub: { zh: "每日定時", en: "Once per day" },
  manual: { zh: "僅手動", en: "Manual Only" },
  manualSub: { zh: "需要時才備份", en: "Back up on demand" },

  retention: { zh: "版本保留上限", en: "Version Retention" },
  retentionSmart: { zh: "智慧預設", en: "Smart Default" },
  retention15: { zh: "最多 15 版", en: "Max 15" },
  retention30: { zh: "最多 30 版", en: "Max 30" },
  retentionUnlimited: { zh: "不限數量", en: "Unlimited" },
  retentionNote: {
    zh: "智慧策略：系統磁碟最多保留 15 個版本，並自動預留 15 GB 系統可用空間；外接硬碟、NAS 與雲端不限版本數，空間將滿時自動清除最早備份。",
    en: "Smart policy: Keeps up to 15 versions on system drives while reserving 15 GB of free space; unlimited versions on external drives, NAS & cloud with automatic oldest-snapshot pruning.",
  },

  exclusions: { zh: "排除項目", en: "Exclusions" },
  exclusionsHelp: {
    zh: "每行一條規則：node_modules/ 排除資料夾，*.iso 排除檔案類型，/Downloads/ 只排除最上層，!keep.iso 保留例外。",
    en: "One pattern a line: node_modules/ for folders, *.iso for file types, /Downloads/ for the top level only, !keep.iso for an exception.",
  },

  startProtecting: { zh: "開始保護", en: "Start Protecting" },
  saveSettings: { zh: "儲存設定", en: "Save Settings" },
  saving: { zh: "儲存中...", en: "Saving..." },
  enterDestination: { zh: "請填寫備份目的地路徑", en: "Please enter a backup destination path." },
  selectDiskToProtect: { zh: "請點選一顆要保護的磁碟或外接硬碟", en: "Please select a drive to protect." },
  selectSourceFolder: { zh: "請先選擇來源資料夾", en: "Please select a source folder." },
  updated: { zh: "已更新「{name}」的備份設定", en: "Updated backup settings for \"{name}\"" },
  added: { zh: "已開始保護「{name}」", en: "Now protecting \"{name}\"" },
  saveFailed: { zh: "儲存失敗：{error}", en: "Save failed: {error}" },

  browserOpened: {
    zh: "已開啟瀏覽器，請在網頁完成雲端帳號登入授權...",
    en: "Browser opened. Please complete cloud authorization in your browser...",
  },
  connected: { zh: "雲端帳號「{remote}」已成功授權連接！", en: "Cloud account \"{remote}\" connected!" },
} satisfies Record<string, TextPair>;
