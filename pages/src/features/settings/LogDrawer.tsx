// The activity log at the right edge, newest entry first, coloured by level. It shows the
// store's log, which the page refreshes every 3 s.
import { SquareTerminal } from "lucide-react";

import { Dialog, DialogTitle } from "../../components/Dialog";
import { useText } from "../../lib/i18n";
import { useMain } from "../../state/context";
import { CloseButton } from "./CloseButton";
import { texts } from "./texts";

export const levelClasses: Record<string, string> = {
  SUCCESS: "text-emerald-600 dark:text-emerald-400",
  ERROR: "text-rose-600 dark:text-rose-400",
  WARN: "text-amber-600 dark:text-amber-400",
};
const otherLevel = "text-sky-600 dark:text-sky-400";

export function levelClass(level: string): string {
  return levelClasses[level] ?? otherLevel;
}

export function LogDrawer() {
  const t = useText();
  const logs = useMain((s) => s.logs);
  const close = useMain((s) => s.closeOverlay);
  return (
    <Dialog onClose={close} variant="drawer" describedBy={null}>
      <div className="flex items-center gap-3 border-b border-zinc-900/5 px-5 py-4 pr-16 dark:border-white/10">
        <SquareTerminal className="h-5 w-5 text-zinc-500 dark:text-zinc-400" aria-hidden />
        <DialogTitle className="min-w-0 flex-1 text-base font-bold">{t(texts.activityLogs)}</DialogTitle>
      </div>
      {/* Focus starts on the list, so the keyboard scrolls it at once. */}
      <div
        tabIndex={0}
        aria-label={t(texts.activityLogs)}
        className="min-h-0 flex-1 overflow-y-auto bg-zinc-50 p-4 font-mono text-[12px] leading-relaxed focus:outline-none focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-sky-500/50 dark:bg-zinc-950/40"
      >
        {logs.length === 0 ? (
          <p className="py-10 text-center text-zinc-500 dark:text-zinc-400">{t(texts.noLogs)}</p>
        ) : (
          <ol className="space-y-2" data-testid="log-entries">
            {logs.map((_, i) => {
              // Newest first: the core keeps its 200 entries oldest first.
              const index = logs.length - 1 - i;
              const entry = logs[index];
              return (
                <li key={index} className="rounded-xl bg-white px-3 py-2 shadow-sm ring-1 ring-zinc-900/5 dark:bg-zinc-900 dark:ring-white/5">
                  <div className="flex items-baseline justify-between gap-3">
                    <span data-testid="log-level" className={`font-semibold ${levelClass(entry.level)}`}>
                      {entry.level}
                    </span>
                    <span className="shrink-0 text-zinc-400 dark:text-zinc-500">{entry.timestamp}</span>
                  </div>
                  <p className="mt-0.5 whitespace-pre-wrap break-words text-zinc-800 dark:text-zinc-200">{entry.message}</p>
                </li>
              );
            })}
          </ol>
        )}
      </div>
      <CloseButton label={t(texts.close)} onClick={close} tooltipSide="left" className="absolute right-4 top-3" />
    </Dialog>
  );
}
