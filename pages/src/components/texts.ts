import type { TextPair } from "../lib/i18n";

export const texts = {
  backupPaused: { zh: "備份已暫停", en: "Backup Paused" },
  backingUp: { zh: "正在建立備份", en: "Backing Up" },
  restoring: { zh: "正在還原檔案", en: "Restoring Files" },
  files: { zh: "檔", en: "files" },
  timeLeft: { zh: "約剩 {time}", en: "About {time} left" },
  pause: { zh: "暫停", en: "Pause" },
  resume: { zh: "繼續", en: "Resume" },
  cancel: { zh: "取消", en: "Cancel" },
} satisfies Record<string, TextPair>;
