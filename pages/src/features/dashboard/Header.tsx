// The bar across the top of both views: the logo and name (or the way back from the timeline),
// the update pill, the add button on the home view and the gear, with its dot while the log
// holds an error.
import { ArrowLeft, Download, History, Plus, Settings } from "lucide-react";
import { useMemo } from "react";

import { IconButton } from "../../components/IconButton";
import { useText } from "../../lib/i18n";
import { useMain } from "../../state/context";
import { errorsPresent } from "../../state/selectors";
import { texts } from "./texts";

export function LogoBadge({ size = 36 }: { size?: number }) {
  return (
    <span
      aria-hidden
      style={{ width: size, height: size }}
      className="inline-flex shrink-0 items-center justify-center rounded-xl bg-gradient-to-br from-slate-800 via-sky-500 to-cyan-400 shadow-md shadow-sky-900/20"
    >
      <History className="text-white" style={{ width: size * 0.56, height: size * 0.56 }} strokeWidth={2.25} />
    </span>
  );
}

export function Header() {
  const t = useText();
  const view = useMain((s) => s.view);
  const logs = useMain((s) => s.logs);
  const update = useMain((s) => s.availableUpdate);
  const goHome = useMain((s) => s.goHome);
  const openAddFlow = useMain((s) => s.openAddFlow);
  const openOverlay = useMain((s) => s.openOverlay);
  const hasErrors = useMemo(() => errorsPresent(logs), [logs]);

  return (
    <header className="sticky top-0 z-30 border-b border-zinc-900/5 bg-[#f4f5f8]/95 dark:border-white/5 dark:bg-[#1a1d24]/95">
      <div className="mx-auto flex h-16 max-w-6xl items-center gap-3 px-5 sm:px-8">
        {view === "home" ? (
          <div className="flex items-center gap-3">
            <LogoBadge />
            <h1 className="text-lg font-bold tracking-tight">Harborkeep</h1>
          </div>
        ) : (
          <button
            type="button"
            onClick={goHome}
            className="focus-ring inline-flex items-center gap-1.5 rounded-full bg-white px-3.5 py-2 text-sm font-semibold text-zinc-800 shadow-sm ring-1 ring-zinc-900/10 transition hover:bg-zinc-50 dark:bg-[#222630] dark:text-zinc-100 dark:ring-white/10 dark:hover:bg-[#2a2f3a]"
          >
            <ArrowLeft className="h-4 w-4" aria-hidden />
            {t(texts.back)}
          </button>
        )}
        <div className="ml-auto flex items-center gap-2">
          {update && (
            <button
              type="button"
              onClick={() => openOverlay("update")}
              className="focus-ring inline-flex items-center gap-1.5 rounded-full bg-sky-50 px-3.5 py-2 text-sm font-semibold text-sky-700 ring-1 ring-inset ring-sky-600/20 transition hover:bg-sky-100 dark:bg-sky-400/10 dark:text-sky-300 dark:ring-sky-400/25 dark:hover:bg-sky-400/20"
            >
              <Download className="h-4 w-4" aria-hidden />
              {t(texts.update, { version: update.version })}
            </button>
          )}
          {view === "home" && (
            <button
              type="button"
              onClick={openAddFlow}
              className="focus-ring inline-flex items-center gap-1.5 rounded-full bg-zinc-900 px-4 py-2 text-sm font-semibold text-white shadow-sm transition hover:bg-zinc-700 dark:bg-zinc-100 dark:text-zinc-900 dark:hover:bg-white"
            >
              <Plus className="h-4 w-4" aria-hidden />
              {t(texts.addBackup)}
            </button>
          )}
          <IconButton
            label={t(texts.preferences)}
            tooltipSide="bottom"
            onClick={() => openOverlay("preferences")}
            className="relative inline-flex h-10 w-10 items-center justify-center rounded-full bg-white text-zinc-700 shadow-sm ring-1 ring-zinc-900/10 transition hover:bg-zinc-50 dark:bg-[#222630] dark:text-zinc-200 dark:ring-white/10 dark:hover:bg-[#2a2f3a]"
          >
            <Settings className="h-[18px] w-[18px]" aria-hidden />
            {hasErrors && (
              <span
                data-testid="error-dot"
                aria-hidden
                className="absolute right-1.5 top-1.5 h-2.5 w-2.5 rounded-full bg-rose-500 ring-2 ring-white dark:ring-[#222630]"
              />
            )}
          </IconButton>
        </div>
      </div>
    </header>
  );
}
