// The editor's building blocks: a choice that shows itself chosen (source kinds, destination
// types, schedules, retention, disks), a section with its heading, and the button looks.
import type { ReactNode } from "react";

type ChoiceProps = { chosen: boolean; onClick: () => void; disabled?: boolean; className?: string; children: ReactNode };

export function Choice({ chosen, onClick, disabled, className = "", children }: ChoiceProps) {
  return (
    <button
      type="button"
      aria-pressed={chosen}
      disabled={disabled}
      onClick={onClick}
      className={`focus-ring min-w-0 rounded-2xl text-left transition disabled:cursor-default disabled:opacity-60 ${
        chosen
          ? "bg-sky-50 ring-2 ring-sky-500 dark:bg-sky-400/10 dark:ring-sky-400"
          : "bg-white ring-1 ring-inset ring-zinc-900/10 hover:bg-zinc-50 hover:ring-zinc-900/20 dark:bg-zinc-800/50 dark:ring-white/10 dark:hover:bg-zinc-800"
      } ${className}`}
    >
      {children}
    </button>
  );
}

export function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section aria-labelledby={id} className="mt-6 first:mt-0">
      <h3 id={id} className="mb-2.5 text-sm font-semibold text-zinc-700 dark:text-zinc-200">
        {title}
      </h3>
      {children}
    </section>
  );
}

export const primaryButton =
  "focus-ring inline-flex items-center justify-center gap-1.5 rounded-xl bg-sky-600 px-5 py-2.5 text-sm font-semibold text-white shadow-sm shadow-sky-600/25 transition hover:bg-sky-700 disabled:cursor-default disabled:opacity-70 dark:bg-sky-500 dark:text-sky-950 dark:hover:bg-sky-400";

export const quietButton =
  "focus-ring inline-flex items-center justify-center gap-1.5 rounded-xl px-4 py-2.5 text-sm font-semibold text-zinc-700 transition hover:bg-zinc-100 dark:text-zinc-200 dark:hover:bg-zinc-800";

export const fieldClass =
  "focus-ring block w-full min-w-0 rounded-xl bg-white px-3.5 py-2.5 text-sm text-zinc-900 ring-1 ring-inset ring-zinc-900/15 placeholder:text-zinc-400 focus:ring-2 focus:ring-sky-500 focus:outline-none dark:bg-zinc-800 dark:text-zinc-100 dark:ring-white/15 dark:placeholder:text-zinc-500";

export const sideButton =
  "focus-ring inline-flex shrink-0 items-center justify-center gap-1.5 rounded-xl bg-zinc-100 px-3.5 py-2.5 text-sm font-semibold text-zinc-800 ring-1 ring-inset ring-zinc-900/10 transition hover:bg-zinc-200 disabled:cursor-default disabled:opacity-60 dark:bg-zinc-800 dark:text-zinc-100 dark:ring-white/10 dark:hover:bg-zinc-700";
