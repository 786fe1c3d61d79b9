// The floating card of a running backup or restore at the bottom centre, with pause, resume and
// cancel for backups. It only asks; the core acts at its next checkpoint.
import { Pause, Play, X } from "lucide-react";
import { useRef, useState } from "react";

import { useInterval } from "../hooks/useInterval";
import { nextEstimate, shownEstimate, type Estimate, type EstimatorState } from "../lib/estimate";
import { formatDuration, formatSize } from "../lib/format";
import { useLanguage, useText } from "../lib/i18n";
import type { ProgressEvent } from "../lib/types";
import { texts } from "./texts";

// Each report the panel is given goes into the estimate once; a second's tick lets a stall
// take the estimate away even when no report comes.
function useEstimate(progress: ProgressEvent): Estimate | null {
  const state = useRef<EstimatorState | null>(null);
  const seen = useRef<ProgressEvent | null>(null);
  const [now, setNow] = useState(() => Date.now());
  useInterval(() => setNow(Date.now()), 1000);
  if (seen.current !== progress) {
    seen.current = progress;
    state.current = nextEstimate(state.current, {
      at: Date.now(),
      doneBytes: progress.done_bytes,
      totalBytes: progress.total_bytes,
      paused: progress.paused,
    });
  }
  return shownEstimate(state.current, Math.max(now, state.current?.last.at ?? now));
}

// A bar that never looks empty: at least 2 % filled, also at 0 %.
export function progressBarPercent(percent: number): number {
  return Math.min(100, Math.max(2, Number.isFinite(percent) ? percent : 0));
}

type Props = { progress: ProgressEvent; onPauseResume: () => void; onCancel: () => void };

export function ProgressPanel({ progress, onPauseResume, onCancel }: Props) {
  const t = useText();
  const language = useLanguage();
  const estimate = useEstimate(progress);
  const heading = progress.paused ? texts.backupPaused : progress.phase === "backup" ? texts.backingUp : texts.restoring;
  const percent = Math.round(progress.percent);
  return (
    <section
      aria-label={t(heading)}
      data-testid="progress-panel"
      className="fixed bottom-5 left-1/2 z-50 w-[calc(100%-2rem)] max-w-lg -translate-x-1/2 rounded-3xl bg-white/95 p-5 shadow-2xl shadow-zinc-900/10 ring-1 ring-black/5 backdrop-blur animate-panel-in dark:bg-[#222630]/95 dark:shadow-black/40 dark:ring-white/10"
    >
      <div className="flex items-end gap-4">
        <div className="min-w-0 flex-1">
          <p className={`text-[11px] font-bold uppercase tracking-[0.14em] ${progress.paused ? "text-amber-700 dark:text-amber-400" : "text-sky-700 dark:text-sky-400"}`}>
            {t(heading)}
          </p>
          <p className="mt-1 truncate text-sm text-zinc-700 dark:text-zinc-300" title={progress.current_file}>
            {progress.current_file}
          </p>
        </div>
        <p className="text-3xl font-bold tabular-nums leading-none text-zinc-900 dark:text-zinc-50">{percent}%</p>
      </div>
      <div
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        aria-label={t(heading)}
        className="mt-3 h-2 overflow-hidden rounded-full bg-zinc-200 dark:bg-zinc-700/70"
      >
        <div
          data-testid="progress-bar"
          className={`h-full rounded-full transition-[width] duration-150 ${progress.paused ? "bg-amber-400" : "bg-sky-500"}`}
          style={{ width: `${progressBarPercent(progress.percent)}%` }}
        />
      </div>
      <div className="mt-3 flex items-center gap-2">
        <p className="min-w-0 flex-1 truncate text-xs tabular-nums text-zinc-600 dark:text-zinc-400">
          {progress.done_files} / {progress.total_files} {t(texts.files)} · {formatSize(progress.done_bytes)} / {formatSize(progress.total_bytes)}
          {estimate && (
            <span data-testid="progress-estimate">
              {" · "}
              {formatSize(estimate.bytesPerSecond)}/s · {t(texts.timeLeft, { time: formatDuration(estimate.secondsLeft, language) })}
            </span>
          )}
        </p>
        {progress.phase === "backup" && (
          <>
            <button
              type="button"
              onClick={onPauseResume}
              className={`focus-ring inline-flex items-center gap-1.5 rounded-xl px-3 py-1.5 text-sm font-semibold transition-colors ${
                progress.paused
                  ? "bg-sky-700 text-white hover:bg-sky-800 dark:bg-sky-500 dark:text-sky-950 dark:hover:bg-sky-400"
                  : "bg-zinc-100 text-zinc-800 hover:bg-zinc-200 dark:bg-white/10 dark:text-zinc-100 dark:hover:bg-white/15"
              }`}
            >
              {progress.paused ? <Play className="h-4 w-4" aria-hidden /> : <Pause className="h-4 w-4" aria-hidden />}
              {t(progress.paused ? texts.resume : texts.pause)}
            </button>
            <button
              type="button"
              onClick={onCancel}
              className="focus-ring inline-flex items-center gap-1.5 rounded-xl px-3 py-1.5 text-sm font-semibold text-rose-600 transition-colors hover:bg-rose-50 dark:text-rose-400 dark:hover:bg-rose-500/10"
            >
              <X className="h-4 w-4" aria-hidden />
              {t(texts.cancel)}
            </button>
          </>
        )}
      </div>
    </section>
  );
}
