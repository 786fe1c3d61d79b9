// Stands in for an overlay whose feature has not landed yet: a dialog with its title that
// closes like the real one will.
import { X } from "lucide-react";

import { Dialog, DialogTitle } from "../../components/Dialog";
import { IconButton } from "../../components/IconButton";
import { useText, type TextPair } from "../../lib/i18n";
import { useMain } from "../../state/context";

const closeText = { zh: "關閉", en: "Close" };

export function PlaceholderOverlay({ title, variant, onClose }: { title: TextPair; variant?: "center" | "drawer"; onClose?: () => void }) {
  const t = useText();
  const closeOverlay = useMain((s) => s.closeOverlay);
  const close = onClose ?? closeOverlay;
  return (
    <Dialog onClose={close} variant={variant} describedBy={null} className={variant === "drawer" ? "p-6" : ""}>
      <div className="flex items-start justify-between gap-4">
        <DialogTitle className="text-lg font-bold">{t(title)}</DialogTitle>
        <IconButton label={t(closeText)} onClick={close} className="rounded-full p-1.5 text-zinc-500 hover:bg-zinc-100 dark:text-zinc-400 dark:hover:bg-zinc-800">
          <X className="h-5 w-5" aria-hidden />
        </IconButton>
      </div>
    </Dialog>
  );
}
