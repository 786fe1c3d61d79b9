// The files of the shown version compared with the one before: the all / changed switch and
// the search, the rows (only those in sight exist in the document), and the footer with the
// way to restore the whole version.
import { useVirtualizer } from "@tanstack/react-virtual";
import { Eye, FileText, Loader2, RotateCcw, Search } from "lucide-react";
import { memo, useEffect, useRef } from "react";

import { Chip, type Tone } from "../../components/Chip";
import { Tooltip } from "../../components/Tooltip";
import { formatShortDateTime, formatSize } from "../../lib/format";
import { useLanguage, useText, type TextPair } from "../../lib/i18n";
import type { SnapshotSummary } from "../../lib/types";
import { useMain, useMainStore } from "../../state/context";
import type { MainStoreApi } from "../../state/store";
import { previewFile } from "./actions";
import { changeTotal, type FileStatus } from "./compare";
import { texts } from "./texts";
import type { ComparisonState } from "./useComparison";
import type { FileRow } from "./view";

export const rowHeight = 56;

type Props = { version: SnapshotSummary; previous: SnapshotSummary | null; comparison: ComparisonState };

export function FilePanel({ version, previous, comparison }: Props) {
  const t = useText();
  const language = useLanguage();
  const store = useMainStore();
  const changedOnly = useMain((s) => s.changedOnly);
  const search = useMain((s) => s.fileSearchText);
  const { view } = comparison;
  const pair = `${version.id}|${previous?.id ?? ""}`;
  const countsShown = view && comparison.shownPair === pair ? view.counts : null;

  return (
    <section
      aria-labelledby="files-heading"
      className="rounded-[28px] bg-white p-4 shadow-sm ring-1 ring-zinc-900/5 sm:p-6 dark:bg-zinc-900 dark:ring-white/10"
    >
      <div className="flex flex-wrap items-center gap-3 px-1">
        <h3 id="files-heading" className="text-lg font-bold tracking-tight">
          {t(texts.filesHeading)}
        </h3>
        {previous && (
          <div role="group" aria-label={t(texts.filesHeading)} className="inline-flex rounded-full bg-zinc-100 p-1 dark:bg-zinc-800">
            <Segment pressed={!changedOnly} onClick={() => store.getState().setChangedOnly(false)}>
              {t(texts.all, { count: version.file_count })}
            </Segment>
            <Segment pressed={changedOnly} onClick={() => store.getState().setChangedOnly(true)}>
              {t(texts.changedOnly, { changes: countsShown ? changeTotal(countsShown) : "…" })}
            </Segment>
          </div>
        )}
        <label className="relative ml-auto w-full sm:w-64">
          <span className="sr-only">{t(texts.search)}</span>
          <Search className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-zinc-400" aria-hidden />
          <input
            type="search"
            value={search}
            placeholder={t(texts.search)}
            onChange={(e) => store.getState().setFileSearchText(e.target.value)}
            className="focus-ring w-full rounded-xl bg-zinc-100 py-2 pl-9 pr-3 text-sm text-zinc-900 placeholder:text-zinc-500 dark:bg-zinc-800 dark:text-zinc-100 dark:placeholder:text-zinc-400"
          />
        </label>
      </div>

      <div className="mt-4">
        {view === null ? (
          <p className="flex items-center justify-center gap-2 px-4 py-12 text-sm text-zinc-500 dark:text-zinc-400" role="status">
            {comparison.failed ? (
              t(texts.filesUnavailable)
            ) : (
              <>
                <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
                {t(texts.loadingFiles)}
              </>
            )}
          </p>
        ) : (
          <FileList pair={pair} comparison={comparison} changedOnly={changedOnly} />
        )}
      </div>

      <div className="mt-4 flex flex-wrap items-center gap-3 border-t border-zinc-900/5 px-1 pt-4 dark:border-white/10">
        <p className="min-w-0 flex-1 text-sm text-zinc-600 dark:text-zinc-400">
          {t(texts.selected)} <strong className="font-bold text-zinc-900 dark:text-zinc-100">{formatShortDateTime(version.created_at, language)}</strong>{" "}
          {t(texts.footerFiles, { files: version.file_count })}
        </p>
        <button
          type="button"
          onClick={() => store.getState().openRestore({ kind: "snapshot" })}
          className="focus-ring inline-flex items-center gap-2 rounded-2xl bg-emerald-600 px-5 py-2.5 text-sm font-bold text-white shadow-md shadow-emerald-600/20 transition hover:bg-emerald-700 active:scale-[0.98] dark:bg-emerald-500 dark:text-emerald-950 dark:hover:bg-emerald-400"
        >
          <RotateCcw className="h-4 w-4" aria-hidden />
          {t(texts.restoreVersion)}
        </button>
      </div>
    </section>
  );
}

function Segment({ pressed, onClick, children }: { pressed: boolean; onClick: () => void; children: string }) {
  return (
    <button
      type="button"
      aria-pressed={pressed}
      onClick={onClick}
      className={`focus-ring rounded-full px-3.5 py-1.5 text-xs font-semibold tabular-nums transition ${
        pressed ? "bg-white text-zinc-900 shadow-sm dark:bg-zinc-600 dark:text-white" : "text-zinc-600 hover:text-zinc-900 dark:text-zinc-300 dark:hover:text-white"
      }`}
    >
      {children}
    </button>
  );
}

// The rows of the last comparison, faded and out of reach while the next one is on its way.
function FileList({ pair, comparison, changedOnly }: { pair: string; comparison: ComparisonState; changedOnly: boolean }) {
  const t = useText();
  const store = useMainStore();
  const previewing = useMain((s) => s.previewingPath);
  const scroller = useRef<HTMLDivElement>(null);
  const view = comparison.view!;
  const [shownVersion, shownPrevious] = (comparison.shownPair ?? "|").split("|");
  const previousId = shownPrevious === "" ? null : shownPrevious;
  const virtualizer = useVirtualizer({
    count: view.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    overscan: 8,
  });
  // Another version starts at its top; the list itself stays (a new one would measure anew).
  useEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [pair]);

  if (view.length === 0)
    return (
      <p className="px-4 py-12 text-center text-sm text-zinc-500 dark:text-zinc-400" data-testid="file-list" data-version={shownVersion} data-ready={comparison.current}>
        {t(changedOnly ? texts.noChangesInVersion : texts.noMatches)}
      </p>
    );

  return (
    <div
      ref={scroller}
      role="list"
      aria-label={t(texts.filesHeading)}
      aria-busy={!comparison.current}
      data-testid="file-list"
      data-version={shownVersion}
      data-ready={comparison.current}
      data-compared-in={comparison.inWorker ? "worker" : "page"}
      className={`max-h-[min(60vh,36rem)] overflow-y-auto overscroll-contain transition-opacity ${comparison.current ? "" : "pointer-events-none opacity-60 delay-150"}`}
    >
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => (
          <Row
            key={item.key}
            row={view.row(item.index)}
            top={item.start}
            previewing={previewing}
            previousId={previousId}
            store={store}
          />
        ))}
      </div>
    </div>
  );
}

const chipFor: Partial<Record<FileStatus, { tone: Tone; text: TextPair }>> = {
  added: { tone: "green", text: texts.chipAdded },
  modified: { tone: "amber", text: texts.chipModified },
  deleted: { tone: "rose", text: texts.chipDeleted },
};

type RowProps = { row: FileRow; top: number; previewing: string | null; previousId: string | null; store: MainStoreApi };

const actionClass =
  "focus-ring inline-flex items-center gap-1.5 whitespace-nowrap rounded-lg px-2.5 py-1.5 text-xs font-semibold transition disabled:cursor-default disabled:opacity-60";

const Row = memo(function Row({ row, top, previewing, previousId, store }: RowProps) {
  const t = useText();
  const deleted = row.status === "deleted";
  const chip = chipFor[row.status];
  const busy = previewing === row.relative_path;
  const sizeChanged = row.status === "modified" && row.previous_size !== undefined && row.previous_size !== row.size_bytes;
  // A deleted file lives on only in the previous version.
  const fromVersion = deleted ? (previousId ?? undefined) : undefined;
  const preview = () => void previewFile(store, row.relative_path, fromVersion);
  const restore = () =>
    store.getState().openRestore({ kind: "single_file", relativePath: row.relative_path, sizeBytes: row.size_bytes, snapshotId: fromVersion });

  return (
    <div
      role="listitem"
      data-path={row.relative_path}
      data-status={row.status}
      style={{ height: rowHeight, transform: `translateY(${top}px)` }}
      className="group absolute left-0 top-0 flex w-full items-center gap-3 rounded-2xl px-3 transition-colors hover:bg-zinc-50 dark:hover:bg-zinc-800/60"
    >
      <FileText className={`h-[18px] w-[18px] shrink-0 ${deleted ? "text-rose-500 dark:text-rose-400" : "text-zinc-400 dark:text-zinc-500"}`} aria-hidden />
      <span
        title={row.relative_path}
        className={`min-w-0 truncate text-sm ${deleted ? "text-zinc-400 line-through dark:text-zinc-500" : "text-zinc-800 dark:text-zinc-100"}`}
      >
        {row.relative_path}
      </span>
      {chip && (
        <Chip tone={chip.tone} className="shrink-0">
          {t(chip.text)}
        </Chip>
      )}
      <div className={`ml-auto flex shrink-0 items-center gap-1 ${deleted ? "" : "opacity-0 transition-opacity focus-within:opacity-100 group-hover:opacity-100"}`}>
        {deleted ? (
          <>
            <button type="button" disabled={busy} onClick={preview} className={`${actionClass} text-zinc-700 hover:bg-zinc-100 dark:text-zinc-200 dark:hover:bg-zinc-700`}>
              <Eye className="h-3.5 w-3.5" aria-hidden />
              {busy ? t(texts.opening) : t(texts.viewPrevious)}
            </button>
            <button
              type="button"
              onClick={restore}
              className={`${actionClass} text-rose-600 hover:bg-emerald-50 hover:text-emerald-700 dark:text-rose-400 dark:hover:bg-emerald-500/10 dark:hover:text-emerald-300`}
            >
              <RotateCcw className="h-3.5 w-3.5" aria-hidden />
              {t(texts.recover)}
            </button>
          </>
        ) : (
          <>
            <Tooltip label={t(texts.previewTip)}>
              <button type="button" disabled={busy} onClick={preview} className={`${actionClass} text-zinc-700 hover:bg-zinc-100 dark:text-zinc-200 dark:hover:bg-zinc-700`}>
                <Eye className="h-3.5 w-3.5" aria-hidden />
                {busy ? t(texts.opening) : t(texts.preview)}
              </button>
            </Tooltip>
            <button type="button" onClick={restore} className={`${actionClass} text-sky-700 hover:bg-sky-50 dark:text-sky-300 dark:hover:bg-sky-500/10`}>
              <RotateCcw className="h-3.5 w-3.5" aria-hidden />
              {t(texts.restoreFile)}
            </button>
          </>
        )}
      </div>
      <span className="w-28 shrink-0 text-right text-xs tabular-nums text-zinc-500 sm:w-36 dark:text-zinc-400">
        {sizeChanged ? `${formatSize(row.previous_size!)} → ${formatSize(row.size_bytes)}` : formatSize(row.size_bytes)}
      </span>
    </div>
  );
});
