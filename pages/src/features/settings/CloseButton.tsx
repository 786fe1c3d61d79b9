// The cross in the corner of Preferences, the report form and the log drawer. Each places it
// after its content in the document, so that focus enters on the first real control and the
// cross's tooltip does not pop up the moment the dialog opens.
import { X } from "lucide-react";

import { IconButton } from "../../components/IconButton";

export function CloseButton({ label, onClick, className = "", tooltipSide }: { label: string; onClick: () => void; className?: string; tooltipSide?: "left" | "bottom" }) {
  return (
    <IconButton
      label={label}
      tooltipSide={tooltipSide}
      onClick={onClick}
      className={`rounded-full p-1.5 text-zinc-500 transition hover:bg-zinc-100 hover:text-zinc-800 dark:text-zinc-400 dark:hover:bg-zinc-800 dark:hover:text-zinc-100 ${className}`}
    >
      <X className="h-5 w-5" aria-hidden />
    </IconButton>
  );
}
