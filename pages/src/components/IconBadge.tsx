// An icon on a faint disc of its tone.
import type { LucideIcon } from "lucide-react";

export type BadgeTone = "green" | "rose" | "amber" | "sky" | "grey";

const tones: Record<BadgeTone, string> = {
  green: "bg-emerald-500/15 text-emerald-500 dark:text-emerald-400",
  rose: "bg-rose-500/15 text-rose-500 dark:text-rose-400",
  amber: "bg-amber-500/15 text-amber-500 dark:text-amber-400",
  sky: "bg-sky-500/15 text-sky-500 dark:text-sky-400",
  grey: "bg-zinc-500/15 text-zinc-500 dark:text-zinc-400",
};

type Props = { icon: LucideIcon; tone: BadgeTone; size?: number; iconClassName?: string; className?: string };

export function IconBadge({ icon: Icon, tone, size = 32, iconClassName = "", className = "" }: Props) {
  return (
    <span
      aria-hidden
      style={{ width: size, height: size }}
      className={`inline-flex shrink-0 items-center justify-center rounded-full ${tones[tone]} ${className}`}
    >
      <Icon style={{ width: size / 2, height: size / 2 }} className={iconClassName} />
    </span>
  );
}
