// An on/off switch: green with the knob right when on. Its tooltip is its accessible name.
import { Tooltip } from "./Tooltip";

type Props = { checked: boolean; label: string; onChange: (checked: boolean) => void; disabled?: boolean };

export function Switch({ checked, label, onChange, disabled }: Props) {
  return (
    <Tooltip label={label}>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        disabled={disabled}
        onClick={(e) => {
          e.stopPropagation();
          onChange(!checked);
        }}
        className={`focus-ring relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors duration-200 disabled:opacity-50 ${
          checked ? "bg-emerald-500" : "bg-zinc-300 dark:bg-zinc-600"
        }`}
      >
        <span
          aria-hidden
          className={`inline-block h-5 w-5 rounded-full bg-white shadow transition-transform duration-200 ${checked ? "translate-x-[22px]" : "translate-x-0.5"}`}
        />
      </button>
    </Tooltip>
  );
}
