// The profile editor: the add flow's two steps (what to protect, then where and how often) or
// the edit form, in one dialog whose head and buttons stay in view while its body scrolls.
import { ChevronLeft, ChevronRight, Loader2, X } from "lucide-react";
import { useEffect, useRef } from "react";

import { Dialog, DialogTitle } from "../../components/Dialog";
import { IconButton } from "../../components/IconButton";
import { useText } from "../../lib/i18n";
import { useMain, useMainStore } from "../../state/context";
import { goToDestination, saveProfile } from "./actions";
import { primaryButton, quietButton } from "./controls";
import { DestinationStep } from "./DestinationStep";
import { SourceStep } from "./SourceStep";
import { texts } from "./texts";

export function EditorDialog() {
  const t = useText();
  const store = useMainStore();
  const mode = useMain((s) => s.editorMode);
  const step = useMain((s) => s.editorStep);
  const saving = useMain((s) => s.saving);
  const close = useMain((s) => s.closeEditor);
  const titleRef = useRef<HTMLHeadingElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const shownStep = useRef(step);

  // The button that changed the step is gone with it: the new step's title takes the focus,
  // so the keyboard stays in the dialog and a screen reader reads where it now is.
  useEffect(() => {
    if (shownStep.current === step) return;
    shownStep.current = step;
    bodyRef.current?.scrollTo?.({ top: 0 });
    titleRef.current?.focus();
  }, [step]);

  if (mode === null) return null;
  const adding = mode === "add";
  const onSource = adding && step === 1;
  const title = !adding ? texts.titleEdit : step === 1 ? texts.titleSource : texts.titleDestination;

  return (
    <Dialog onClose={close} widthClass="max-w-2xl" describedBy={null} className="flex max-h-[calc(100vh-2rem)] flex-col">
      <div className="flex shrink-0 items-start pr-10">
        <div className="min-w-0">
          {adding && (
            <div className="mb-2 flex items-center gap-2.5">
              <span className="text-xs font-semibold text-sky-700 dark:text-sky-300">{t(texts.step, { step })}</span>
              <span aria-hidden className="flex gap-1">
                <span className={`h-1 w-6 rounded-full ${step === 1 ? "bg-sky-500" : "bg-zinc-200 dark:bg-zinc-700"}`} />
                <span className={`h-1 w-6 rounded-full ${step === 2 ? "bg-sky-500" : "bg-zinc-200 dark:bg-zinc-700"}`} />
              </span>
            </div>
          )}
          <DialogTitle ref={titleRef} tabIndex={-1} className="text-xl font-bold tracking-tight focus:outline-none">
            {t(title)}
          </DialogTitle>
        </div>
      </div>

      <div ref={bodyRef} className="-mx-6 mt-4 min-h-0 flex-1 overflow-y-auto px-6 pb-1 pt-1">
        {onSource ? <SourceStep /> : <DestinationStep />}
      </div>

      <div className="-mx-6 mt-5 flex shrink-0 items-center justify-between gap-2 border-t border-zinc-900/5 px-6 pt-4 dark:border-white/10">
        {onSource || !adding ? (
          <button type="button" onClick={close} className={quietButton}>
            {t(texts.cancel)}
          </button>
        ) : (
          <button type="button" onClick={() => store.getState().setEditorFields({ editorStep: 1 })} className={quietButton}>
            <ChevronLeft className="h-4 w-4" aria-hidden />
            {t(texts.back)}
          </button>
        )}
        {onSource ? (
          <button type="button" onClick={() => goToDestination(store)} className={primaryButton}>
            {t(texts.next)}
            <ChevronRight className="h-4 w-4" aria-hidden />
          </button>
        ) : (
          <button type="button" disabled={saving} onClick={() => void saveProfile(store)} className={primaryButton}>
            {saving && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
            {t(saving ? texts.saving : adding ? texts.startProtecting : texts.saveSettings)}
          </button>
        )}
      </div>

      {/* Last in the order of focus: the dialog opens on its first choice, not on the way out. */}
      <IconButton
        label={t(texts.close)}
        onClick={close}
        className="absolute right-4 top-4 rounded-full p-1.5 text-zinc-500 transition hover:bg-zinc-100 hover:text-zinc-800 dark:text-zinc-400 dark:hover:bg-zinc-800 dark:hover:text-zinc-100"
      >
        <X className="h-5 w-5" aria-hidden />
      </IconButton>
    </Dialog>
  );
}
