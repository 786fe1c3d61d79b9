// A modal dialog or side drawer over a dimmed, blurred backdrop. Focus moves into it and comes
// back to where it was when it closes; Escape and a click on the backdrop close it unless it is
// not `dismissible` (a restore that must not be walked away from).
import * as RadixDialog from "@radix-ui/react-dialog";
import { useRef, useState, type ReactNode } from "react";

type Props = {
  onClose: () => void;
  dismissible?: boolean;
  variant?: "center" | "drawer";
  // Width class of the centred card.
  widthClass?: string;
  className?: string;
  // Name the dialog with <DialogTitle> inside; describe it with <DialogDescription> or pass
  // describedBy null when nothing fits.
  describedBy?: string | null;
  children: ReactNode;
};

export const DialogTitle = RadixDialog.Title;
export const DialogDescription = RadixDialog.Description;
export const DialogClose = RadixDialog.Close;

// The control outside every dialog that last opened one: when a dialog hands over to another
// (Preferences opening the log drawer), the focus goes back there, not to the closed dialog.
let openedFrom: HTMLElement | null = null;

export function Dialog({ onClose, dismissible = true, variant = "center", widthClass = "max-w-md", className = "", describedBy, children }: Props) {
  const keep = (event: Event) => {
    if (!dismissible) event.preventDefault();
  };
  // The dialogs open from the store, not from a trigger the dialog knows; so it remembers what
  // had the focus when it opened and gives it back, if that is still on the page.
  const [returnTo] = useState(() => {
    const active = document.activeElement as HTMLElement | null;
    if (active && active !== document.body && !active.closest("[role=dialog]")) openedFrom = active;
    return openedFrom;
  });
  const giveFocusBack = (event: Event) => {
    event.preventDefault();
    if (returnTo?.isConnected) returnTo.focus();
  };
  // Focus goes to the dialog itself, not its first control: a first control with a tooltip
  // would open the tooltip, and the first Escape would close only that.
  const content = useRef<HTMLDivElement>(null);
  const focusDialog = (event: Event) => {
    event.preventDefault();
    content.current?.focus();
  };
  const describe = describedBy === undefined ? {} : { "aria-describedby": describedBy ?? undefined };
  return (
    <RadixDialog.Root open onOpenChange={(open) => !open && onClose()}>
      <RadixDialog.Portal>
        {variant === "center" ? (
          <RadixDialog.Overlay
            data-testid="overlay-backdrop"
            className="fixed inset-0 z-40 grid place-items-center overflow-y-auto bg-zinc-950/40 p-4 backdrop-blur-sm animate-fade-in"
          >
            <RadixDialog.Content
              {...describe}
              ref={content}
              tabIndex={-1}
              onOpenAutoFocus={focusDialog}
              onEscapeKeyDown={keep}
              onPointerDownOutside={keep}
              onInteractOutside={keep}
              onCloseAutoFocus={giveFocusBack}
              className={`relative w-full ${widthClass} rounded-3xl bg-white p-6 text-zinc-900 shadow-2xl ring-1 ring-black/5 animate-dialog-in focus:outline-none dark:bg-[#222630] dark:text-zinc-100 dark:ring-white/10 ${className}`}
            >
              {children}
            </RadixDialog.Content>
          </RadixDialog.Overlay>
        ) : (
          <RadixDialog.Overlay data-testid="overlay-backdrop" className="fixed inset-0 z-40 bg-zinc-950/25 backdrop-blur-[2px] animate-fade-in">
            <RadixDialog.Content
              {...describe}
              ref={content}
              tabIndex={-1}
              onOpenAutoFocus={focusDialog}
              onEscapeKeyDown={keep}
              onPointerDownOutside={keep}
              onInteractOutside={keep}
              onCloseAutoFocus={giveFocusBack}
              className={`fixed inset-y-0 right-0 flex w-full max-w-md flex-col bg-white text-zinc-900 shadow-2xl animate-drawer-in focus:outline-none dark:bg-[#222630] dark:text-zinc-100 ${className}`}
            >
              {children}
            </RadixDialog.Content>
          </RadixDialog.Overlay>
        )}
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
