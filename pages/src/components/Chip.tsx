// A small rounded label with an optional icon, in one of the page's tones.
import type { LucideIcon } from "lucide-react";
import { forwardRef, type HTMLAttributes, type ReactNode } from "react";

export type Tone = "green" | "sky" | "grey" | "amber" | "rose" | "indigo";

export const chipTones: Record<Tone, string> = {
  green: "bg-emerald-50 text-emerald-700 ring-emerald-600/15 dark:bg-emerald-400/10 dark:text-emerald-300 dark:ring-emerald-400/20",
  sky: "bg-sky-50 text-sky-700 ring-sky-600/15 dark:bg-sky-400/10 dark:text-sky-300 dark:ring-sky-400/20",
  grey: "bg-zinc-100 text-zinc-700 ring-zinc-500/15 dark:bg-zinc-400/10 dark:text-zinc-300 dark:ring-zinc-400/20",
  amber: "bg-amber-50 text-amber-800 ring-amber-600/20 dark:bg-amber-400/10 dark:text-amber-300 dark:ring-amber-400/20",
  rose: "bg-rose-50 text-rose-700 ring-rose-600/15 dark:bg-rose-400/10 dark:text-rose-300 dark:ring-rose-400/20",
  indigo: "bg-indigo-50 text-indigo-700 ring-indigo-600/15 dark:bg-indigo-400/10 dark:text-indigo-300 dark:ring-indigo-400/20",
};

type Props = HTMLAttributes<HTMLSpanElement> & { tone?: Tone; icon?: LucideIcon; children: ReactNode };

export const Chip = forwardRef<HTMLSpanElement, Props>(function Chip({ tone = "grey", icon: Icon, children, className = "", ...rest }, ref) {
  return (
    <span
      ref={ref}
      className={`inline-flex max-w-full items-center gap-1.5 whitespace-nowrap rounded-full px-2.5 py-1 text-xs font-medium ring-1 ring-inset ${chipTones[tone]} ${className}`}
      {...rest}
    >
      {Icon && <Icon className="h-3.5 w-3.5 shrink-0" aria-hidden />}
      {children}
    </span>
  );
});
