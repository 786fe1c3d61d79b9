// How to restore one file or the whole shown version: into a new folder (the safe choice), or
// over the original folder after two confirmations. While the restore runs the dialog stays.
import type { LucideIcon } from "lucide-react";
import { AlertTriangle, FolderPlus, RotateCcw, X } from "lucide-react";
import type { ReactNode } from "react";

import { Chip, type Tone } from "../../components/Chip";
import { Dialog, DialogDescription, DialogTitle } from "../../components/Dialog";
import { IconButton } from "../../components/IconButton";
import { formatShortDateTime } from "../../lib/format";
import { useLanguage, useText } from "../../lib/i18n";
import { useMain, useMainStore } from "../../state/context";
import { currentVersion, selectedProfile } from "../../state/selectors";
import { runRestore } from "./actions";
import { texts } from "./texts";

export function RestoreDialog() {
  const t = useText();
  const language = useLanguage();
  const store = useMainStore();
  const request = useMain((s) => s.restoreRequest);
  const mode = useMain((s) => s.restoreMode);
  const confirmed = useMain((s) => s.overwriteConfirmed);
  const running = useMain((s) => s.restoreRunning);
  const percent = useMain((s) => Math.round(s.progress?.percent ?? 0));
  const profile = useMain((s) => selectedProfile(s.profiles, s.selectedProfileId));
  const version = useMain((s) => currentVersion(s.snapshots, s.selectedVersionIndex));
  const close = useMain((s) => s.closeRestore);
  if (!request || !version) return null;

  const single = request.kind === "single_file" && request.relativePath !== undefined;
  const name = profile?.name ?? "";
  const choose = (m: typeof mode) => store.getState().chooseRestoreMode(m);
  const overwrite = mode === "overwrite";

  return (
    <Dialog onClose={close} dismissible={!running} widthClass="max-w-2xl">
      <div className="pr-10">
        <DialogTitle className="text-xl font-bold tracking-tight">{t(single ? texts.titleFile : texts.titleVersion)}</DialogTitle>
        <DialogDescription className="mt-1 break-all text-sm text-zinc-600 dark:text-zinc-400">
          {single
            ? t(texts.subFile, { path: request.relativePath! })
            : t(texts.subVersion, { time: formatShortDateTime(version.created_at, language), files: version.file_count })}
        </DialogDescription>
      </div>

      <div role="radiogroup" aria-label={t(single ? texts.titleFile : texts.titleVersion)} className="mt-5 grid grid-cols-1 gap-3 sm:grid-cols-2">
        <ModeTile
          chosen={!overwrite}
          disabled={running}
          onChoose={() => choose("new_folder")}
          icon={FolderPlus}
          tone="green"
          chip={t(texts.safeChip)}
          title={t(texts.newFolderTitle)}
          ring="ring-emerald-500 dark:ring-emerald-400"
        >
          {t(texts.newFolderText)}
        </ModeTile>
        <ModeTile
          chosen={overwrite}
          disabled={running}
          onChoose={() => choose("overwrite")}
          icon={RotateCcw}
          tone="amber"
          chip={t(texts.cautionChip)}
          title={t(texts.overwriteTitle)}
          ring="ring-rose-500 dark:ring-rose-400"
        >
          {t(single ? texts.overwriteFileText : texts.overwriteVersionText, { profile: name })}
        </ModeTile>
      </div>

      {overwrite && (
        <p
          data-testid="overwrite-warning"
          className="mt-4 flex items-start gap-2.5 rounded-2xl bg-rose-50 p-3.5 text-sm leading-relaxed text-rose-800 ring-1 ring-inset ring-rose-600/20 dark:bg-rose-500/10 dark:text-rose-200 dark:ring-rose-400/25"
        >
          <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
          {t(confirmed ? texts.overwriteFinal : texts.overwriteWarning)}
        </p>
      )}

      <div className="mt-6 flex flex-wrap justify-end gap-2">
        <button
          type="button"
          disabled={running}
          onClick={close}
          className="focus-ring rounded-xl px-4 py-2.5 text-sm font-semibold text-zinc-700 transition hover:bg-zinc-100 disabled:opacity-50 disabled:hover:bg-transparent dark:text-zinc-200 dark:hover:bg-zinc-800"
        >
          {t(texts.cancel)}
        </button>
        <MainButton
          running={running}
          onClick={() => void runRestore(store)}
          icon={overwrite ? AlertTriangle : RotateCcw}
          className={
            !overwrite
              ? "bg-emerald-600 text-white shadow-emerald-600/20 hover:bg-emerald-700 dark:bg-emerald-500 dark:text-emerald-950 dark:hover:bg-emerald-400"
              : confirmed
                ? "bg-rose-600 text-white shadow-rose-600/25 hover:bg-rose-700 dark:bg-rose-500 dark:text-rose-950 dark:hover:bg-rose-400"
                : "bg-amber-500 text-amber-950 shadow-amber-500/25 hover:bg-amber-400 dark:bg-amber-400 dark:hover:bg-amber-300"
          }
        >
          {running
            ? t(texts.restoring, { percent })
            : !overwrite
              ? t(texts.chooseAndRestore)
              : confirmed
                ? t(texts.overwriteNow)
                : t(texts.confirmOverwrite)}
        </MainButton>
      </div>
      {/* Last in the document, so that the dialog's focus starts on the choice. */}
      <IconButton
        label={t(texts.close)}
        disabled={running}
        onClick={close}
        className="absolute right-5 top-5 rounded-full p-1.5 text-zinc-500 transition hover:bg-zinc-100 disabled:opacity-40 disabled:hover:bg-transparent dark:text-zinc-400 dark:hover:bg-zinc-800"
      >
        <X className="h-5 w-5" aria-hidden />
      </IconButton>
    </Dialog>
  );
}

type TileProps = {
  chosen: boolean;
  disabled: boolean;
  onChoose: () => void;
  icon: LucideIcon;
  tone: Tone;
  chip: string;
  title: string;
  ring: string;
  children: ReactNode;
};

function ModeTile({ chosen, disabled, onChoose, icon: Icon, tone, chip, title, ring, children }: TileProps) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={chosen}
      disabled={disabled}
      onClick={onChoose}
      className={`focus-ring flex flex-col items-start gap-2.5 rounded-2xl p-4 text-left transition disabled:cursor-default ${
        chosen
          ? `bg-white ring-2 ${ring} shadow-sm dark:bg-zinc-800/80`
          : "bg-zinc-50 ring-1 ring-zinc-900/10 hover:bg-white hover:ring-zinc-900/20 dark:bg-zinc-800/40 dark:ring-white/10 dark:hover:bg-zinc-800/70"
      }`}
    >
      <Chip tone={tone}>{chip}</Chip>
      <span className="flex items-center gap-2 text-base font-bold text-zinc-900 dark:text-zinc-50">
        <Icon className="h-[18px] w-[18px] shrink-0 text-zinc-500 dark:text-zinc-400" aria-hidden />
        {title}
      </span>
      <span className="text-sm leading-relaxed text-zinc-600 dark:text-zinc-300">{children}</span>
    </button>
  );
}

function MainButton({ running, onClick, icon: Icon, className, children }: { running: boolean; onClick: () => void; icon: LucideIcon; className: string; children: string }) {
  return (
    <button
      type="button"
      disabled={running}
      onClick={onClick}
      className={`focus-ring inline-flex items-center gap-2 rounded-xl px-4 py-2.5 text-sm font-bold shadow-md transition active:scale-[0.98] disabled:cursor-default disabled:opacity-75 disabled:active:scale-100 ${className}`}
    >
      <Icon className="h-4 w-4" aria-hidden />
      {children}
    </button>
  );
}
