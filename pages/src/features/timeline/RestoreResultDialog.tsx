// Where the restored files went, with the way to open that folder.
import { CheckCircle2, FolderOpen } from "lucide-react";

import { Dialog, DialogDescription, DialogTitle } from "../../components/Dialog";
import { IconBadge } from "../../components/IconBadge";
import { useText } from "../../lib/i18n";
import { useMain, useMainStore } from "../../state/context";
import { openRestoredFolder } from "./actions";
import { texts } from "./texts";

export function RestoreResultDialog() {
  const t = useText();
  const store = useMainStore();
  const result = useMain((s) => s.restoreResult);
  const close = useMain((s) => s.closeRestoreResult);
  if (!result) return null;
  return (
    <Dialog onClose={close} widthClass="max-w-[30rem]" className="text-center">
      <IconBadge icon={CheckCircle2} tone="green" size={56} className="mx-auto" />
      <DialogTitle className="mt-4 text-xl font-bold tracking-tight">{t(texts.resultTitle, { restored_files: result.restored_files })}</DialogTitle>
      <DialogDescription className="mt-3 text-sm text-zinc-600 dark:text-zinc-300">{t(texts.resultLine)}</DialogDescription>
      <p
        data-testid="restore-destination"
        className="mt-2 break-all rounded-2xl bg-zinc-100 px-4 py-3 text-left font-mono text-[13px] leading-relaxed text-zinc-800 dark:bg-zinc-800 dark:text-zinc-100"
      >
        {result.destination}
      </p>
      <div className="mt-6 flex flex-wrap justify-center gap-2 sm:justify-end">
        <button
          type="button"
          onClick={close}
          className="focus-ring rounded-xl px-4 py-2.5 text-sm font-semibold text-zinc-700 transition hover:bg-zinc-100 dark:text-zinc-200 dark:hover:bg-zinc-800"
        >
          {t(texts.done)}
        </button>
        <button
          type="button"
          onClick={() => void openRestoredFolder(store)}
          className="focus-ring inline-flex items-center gap-2 rounded-xl bg-emerald-600 px-4 py-2.5 text-sm font-bold text-white shadow-md shadow-emerald-600/20 transition hover:bg-emerald-700 active:scale-[0.98] dark:bg-emerald-500 dark:text-emerald-950 dark:hover:bg-emerald-400"
        >
          <FolderOpen className="h-4 w-4" aria-hidden />
          {t(texts.openFolder)}
        </button>
      </div>
    </Dialog>
  );
}
