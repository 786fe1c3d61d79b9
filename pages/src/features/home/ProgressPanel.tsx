// The floating progress card of a running backup or restore, with pause, resume and cancel
// for backups. The panel only asks the core; the backup itself acts at its next checkpoint.
import { Pause, Play, X } from "lucide-react";

import { formatSize } from "../../lib/format";
import { useText } from "../../lib/i18n";
import type { ProgressEvent } from "../../lib/types";
import { texts } from "./texts";

type Props = {
  progress: ProgressEvent;
  onPauseResume: () => void;
  onCancel: () => void;
};

export function ProgressPanel({ progress, onPauseResume, onCancel }: Props) {
  const t = useText();
  const heading = progress.paused ? texts.backupPaused : progress.phase === "backup" ? texts.backingUp : texts.restoring;
  // A bar that never looks empty: at least 2 % filled, also at 0 %.
  const filled = Math.max(2, Math.min(100, progress.percent));
  return (
    <div
      role="status"
      aria-label={t(heading)}
      className="fixed bottom-6 left-1/2 z-50 w-[calc(100%-2rem)] max-w-lg -translate-x-1/2 rounded-2xl bg-white p-4 shadow-xl dark:bg-zinc-800"
    >
      <div className="flex items-baseline justify-between">
        <p className={`text-xs font-semibold uppercase tracking-wide ${progress.paused ? "text-amber-500" : "text-sky-500"}`}>
          {t(heading)}
        </p>
        <p className="text-sm font-semibold tabular-nums">{progress.percent}%</p>
      </div>
      <p className="mt-1 truncate text-sm" title={progress.current_file}>
        {progress.current_file}
      </p>
      <div className="mt-3 h-2 overflow-hidden rounded-full bg-zinc-200 dark:bg-zinc-700">
        <div
          className={`h-full rounded-full transition-all ${progress.paused ? "bg-amber-400" : "bg-sky-500"}`}
          style={{ width: `${filled}%` }}
        />
      </div>
      <div className="mt-3 flex items-center gap-2">
        <p className="flex-1 text-xs text-zinc-500 tabular-nums">
          {progress.done_files} / {progress.total_files} {t(texts.files)} · {formatSize(progress.done_bytes)} /{" "}
          {formatSize(progress.total_bytes)}
        </p>
        {progress.phase === "backup" && (
          <>
            <button
              type="button"
              onClick={onPauseResume}
              className={`flex items-center gap-1 rounded-lg px-3 py-1 text-sm ${progress.paused ? "bg-sky-500 text-white" : "bg-zinc-100 dark:bg-zinc-700"}`}
            >
              {progress.paused ? <Play className="h-4 w-4" aria-hidden /> : <Pause className="h-4 w-4" aria-hidden />}
              {t(progress.paused ? texts.resume : texts.pause)}
            </button>
            <button type="button" onClick={onCancel} className="flex items-center gap-1 rounded-lg px-3 py-1 text-sm text-rose-500">
              <X className="h-4 w-4" aria-hidden />
              {t(texts.cancel)}
            </button>
          </>
        )}
      </div>
    </div>
  );
}
