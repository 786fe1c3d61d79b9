// The problem report: a category and a description; the app's version, the device and the
// last lines of the activity log go along.
import { ChevronDown } from "lucide-react";
import { useId } from "react";

import { Dialog, DialogTitle } from "../../components/Dialog";
import { useText } from "../../lib/i18n";
import { useMain, useMainStore } from "../../state/context";
import type { ReportCategory } from "../../state/settings";
import { submitReport } from "./actions";
import { CloseButton } from "./CloseButton";
import { reportCategories } from "./report";
import { texts } from "./texts";

const fieldClass =
  "focus-ring w-full rounded-xl border-0 bg-zinc-50 px-3.5 py-2.5 text-sm text-zinc-900 ring-1 ring-inset ring-zinc-900/10 transition placeholder:text-zinc-400 focus:bg-white dark:bg-zinc-800/70 dark:text-zinc-100 dark:ring-white/10 dark:placeholder:text-zinc-500 dark:focus:bg-zinc-800";

export function ReportForm() {
  const t = useText();
  const store = useMainStore();
  const category = useMain((s) => s.reportCategory);
  const text = useMain((s) => s.reportText);
  const sending = useMain((s) => s.reportSending);
  const setFields = useMain((s) => s.setSettingsFields);
  const close = useMain((s) => s.closeOverlay);
  const categoryId = useId();
  const detailsId = useId();

  return (
    <Dialog onClose={close} widthClass="max-w-[32rem]" describedBy={null}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submitReport(store);
        }}
      >
        <DialogTitle className="pr-10 text-xl font-bold tracking-tight">{t(texts.reportTitle)}</DialogTitle>

        <label htmlFor={categoryId} className="mt-5 block text-sm font-semibold text-zinc-800 dark:text-zinc-200">
          {t(texts.category)}
        </label>
        <div className="relative mt-2">
          <select
            id={categoryId}
            value={category}
            onChange={(e) => setFields({ reportCategory: e.target.value as ReportCategory })}
            className={`${fieldClass} appearance-none pr-10`}
          >
            {reportCategories.map(({ value, label }) => (
              <option key={value} value={value}>
                {t(label)}
              </option>
            ))}
          </select>
          <ChevronDown className="pointer-events-none absolute right-3.5 top-1/2 h-4 w-4 -translate-y-1/2 text-zinc-500" aria-hidden />
        </div>

        <label htmlFor={detailsId} className="mt-4 block text-sm font-semibold text-zinc-800 dark:text-zinc-200">
          {t(texts.details)}
        </label>
        <textarea
          id={detailsId}
          rows={4}
          value={text}
          placeholder={t(texts.detailsPlaceholder)}
          onChange={(e) => setFields({ reportText: e.target.value })}
          className={`${fieldClass} mt-2 resize-none leading-relaxed`}
        />

        <div className="mt-6 flex justify-end gap-2">
          <button
            type="button"
            onClick={close}
            className="focus-ring rounded-xl px-4 py-2.5 text-sm font-semibold text-zinc-700 transition hover:bg-zinc-100 dark:text-zinc-200 dark:hover:bg-zinc-800"
          >
            {t(texts.cancel)}
          </button>
          <button
            type="submit"
            disabled={sending}
            className="focus-ring rounded-xl bg-zinc-900 px-4 py-2.5 text-sm font-semibold text-white shadow-sm transition hover:bg-zinc-700 disabled:cursor-default disabled:opacity-60 dark:bg-zinc-100 dark:text-zinc-900 dark:hover:bg-white"
          >
            {sending ? t(texts.sending) : t(texts.submit)}
          </button>
        </div>
      </form>
      <CloseButton label={t(texts.close)} onClick={close} className="absolute right-5 top-5" />
    </Dialog>
  );
}
