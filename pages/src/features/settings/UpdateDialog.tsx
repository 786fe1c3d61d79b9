// The newer release that was found: its version, the one running, its notes, and the way to
// its installer in the browser.
import { Download } from "lucide-react";

import { Dialog, DialogDescription, DialogTitle } from "../../components/Dialog";
import { IconBadge } from "../../components/IconBadge";
import { useText } from "../../lib/i18n";
import { useMain, useMainStore } from "../../state/context";
import { openDownload } from "./actions";
import { texts } from "./texts";

export function UpdateDialog() {
  const t = useText();
  const store = useMainStore();
  const update = useMain((s) => s.availableUpdate);
  const current = useMain((s) => s.deviceIdentity?.app_version);
  const close = useMain((s) => s.closeOverlay);
  if (!update) return null;
  return (
    <Dialog onClose={close} widthClass="max-w-[30rem]" describedBy={current ? undefined : null}>
      <IconBadge icon={Download} tone="sky" size={48} />
      <DialogTitle className="mt-4 text-xl font-bold tracking-tight">{t(texts.updateTitle, { version: update.version })}</DialogTitle>
      {current && (
        <DialogDescription className="mt-1 text-sm text-zinc-500 dark:text-zinc-400">{t(texts.currentVersion, { version: current })}</DialogDescription>
      )}
      {update.releaseNotes && (
        <div
          data-testid="release-notes"
          className="mt-4 max-h-60 overflow-y-auto whitespace-pre-wrap break-words rounded-2xl bg-zinc-50 p-4 text-sm leading-relaxed text-zinc-700 ring-1 ring-inset ring-zinc-900/5 dark:bg-zinc-800/60 dark:text-zinc-200 dark:ring-white/5"
        >
          {update.releaseNotes}
        </div>
      )}
      <div className="mt-6 flex justify-end gap-2">
        <button
          type="button"
          onClick={close}
          className="focus-ring rounded-xl px-4 py-2.5 text-sm font-semibold text-zinc-700 transition hover:bg-zinc-100 dark:text-zinc-200 dark:hover:bg-zinc-800"
        >
          {t(texts.later)}
        </button>
        <button
          type="button"
          onClick={() => void openDownload(store)}
          className="focus-ring inline-flex items-center gap-2 rounded-xl bg-sky-600 px-4 py-2.5 text-sm font-semibold text-white shadow-sm transition hover:bg-sky-700 dark:bg-sky-500 dark:text-sky-950 dark:hover:bg-sky-400"
        >
          <Download className="h-4 w-4" aria-hidden />
          {t(texts.download)}
        </button>
      </div>
    </Dialog>
  );
}
