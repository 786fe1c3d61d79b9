// A tooltip shown on pointer hover and on keyboard focus, kept inside the window.
import * as RadixTooltip from "@radix-ui/react-tooltip";
import type { ReactElement, ReactNode } from "react";

type Props = { label: ReactNode; side?: "top" | "bottom" | "left" | "right"; children: ReactElement };

export function Tooltip({ label, side = "top", children }: Props) {
  return (
    <RadixTooltip.Provider delayDuration={350} skipDelayDuration={200}>
      <RadixTooltip.Root>
        <RadixTooltip.Trigger asChild>{children}</RadixTooltip.Trigger>
        <RadixTooltip.Portal>
          <RadixTooltip.Content
            side={side}
            sideOffset={6}
            collisionPadding={8}
            // React carries events from a portal up to the trigger's ancestors: a click on the
            // tooltip is not a click on the card under it.
            onClick={(e) => e.stopPropagation()}
            className="z-[70] max-w-xs rounded-lg bg-zinc-900 px-2.5 py-1.5 text-xs font-medium text-white shadow-lg animate-fade-in dark:bg-zinc-100 dark:text-zinc-900"
          >
            {label}
          </RadixTooltip.Content>
        </RadixTooltip.Portal>
      </RadixTooltip.Root>
    </RadixTooltip.Provider>
  );
}
