// Confirmation before a profile stops being protected, with the choice to purge its versions.
import { Trash2 } from "lucide-react";
import { useState } from "react";

import { Dialog, DialogDescription, DialogTitle } from "../../components/Dialog";
import { IconBadge } from "../../components/IconBadge";
import { useText } from "../../lib/i18n";
import { useMain, useMainStore } from "../../state/context";
import { removePendingProfile } from "./actions";
import { texts } from "./texts";

export function RemovalDialog() {
  const t = useText();
  const store = useMainStore();
  const profile = useMain((s) => s.pendingRemoval);
  const purge = useMain((s) => s.purgeChosen);
  const setPurge = useMain((s) => s.setPurgeChosen);
  const close = useMain((s) => s.closeRemoval);
  const [busy, setBusy] = useState(false);
  if (!profile) return null;

  const confirm = async () => {
    setBusy(true);
    try {
      await removePendingProfile(store);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog onClose={close} widthClass="max-w-[30rem]">
      <IconBadge icon={Trash2} tone="rose" size={48} />
      <DialogTitle className="mt-4 text-xl font-bold tracking-tight">{t(texts.removeTitle, { name: profile.name })}</DialogTitle>
      <DialogDescription className="mt-2 text-sm leading-relaxed text-zinc-600 dark:text-zinc-300">{t(texts.removeBody)}</DialogDescription>
      <label
        className={`mt-5 flex cursor-pointer items-start gap-3 rounded-2xl p-4 ring-1 ring-inset transition ${
          purge ? "bg-rose-50 ring-rose-600/25 dark:bg-rose-500/10 dark:ring-rose-400/30" : "bg-zinc-50 ring-zinc-900/10 dark:bg-white/[0.04] dark:ring-white/10"
        }`}
      >
        <input
          type="checkbox"
          checked={purge}
          onChange={(e) => setPurge(e.target.checked)}
          className="focus-ring mt-0.5 h-4 w-4 shrink-0 accent-rose-600"
        />
        <span className="min-w-0">
          <span className="block text-sm font-semibold text-zinc-900 dark:text-zinc-100">{t(texts.purge)}</span>
          <span className={`mt-1 block text-xs leading-relaxed ${purge ? "text-rose-700 dark:text-rose-300" : "text-zinc-600 dark:text-zinc-400"}`}>
            {t(purge ? texts.purgeOn : texts.purgeOff)}
          </span>
        </span>
      </label>
      <div className="mt-6 flex justify-end gap-2">
        <button
          type="button"
          onClick={close}
          className="focus-ring rounded-xl px-4 py-2.5 text-sm font-semibold text-zinc-700 transition hover:bg-zinc-100 dark:text-zinc-200 dark:hover:bg-white/10"
        >
          {t(texts.keep)}
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => void confirm()}
          className="focus-ring rounded-xl bg-rose-600 px-4 py-2.5 text-sm font-semibold text-white shadow-sm transition hover:bg-rose-700 disabled:opacity-60 dark:bg-rose-500 dark:text-rose-950 dark:hover:bg-rose-400"
        >
          {t(purge ? texts.confirmPurge : texts.confirmRemove)}
        </button>
      </div>
    </Dialog>
  );
}
