// The page bridge: the only way the pages reach the core, and the only file that touches the
// web view's message handler. Three operations: a command call, an event subscription and the
// native folder dialog. Tests replace the transport with an in-memory one (setTransport).

export type Transport = {
  // Posts {cmd, args} and settles with the core's JSON answer or its error text.
  // With `answer` "text" the shell may settle with the answer's JSON text instead.
  post(message: { cmd: string; args: Record<string, unknown>; answer?: "text" }): Promise<unknown>;
};

type WebKitHandler = { postMessage(message: unknown): Promise<unknown> };
type WebKitWindow = Window & {
  webkit?: { messageHandlers?: Record<string, WebKitHandler | undefined> };
};

const handlerName = "harborkeep";
const eventPrefix = "harborkeep:";
const folderDialogCommand = "dialog:open_folder";
const appOrigin = "app://localhost";

function nativeTransport(): Transport {
  return {
    post(message) {
      const handler = (window as WebKitWindow).webkit?.messageHandlers?.[handlerName];
      if (!handler) return Promise.reject("Harborkeep 的指令通道不存在（頁面不在應用程式中開啟）");
      return handler.postMessage(message);
    },
  };
}

let transport: Transport = nativeTransport();

export function setTransport(next: Transport | null): void {
  transport = next ?? nativeTransport();
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) return String((error as { message: unknown }).message);
  return String(error);
}

// Calls a command; rejects with the core's error text as it stands (a string).
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await transport.post({ cmd, args })) as T;
  } catch (error) {
    throw errorText(error);
  }
}

// Calls a command whose answer is a list or a record and settles with its JSON text, unparsed:
// a large answer can then be parsed off the page's thread. A transport that answers the value
// itself has it turned back into text.
export async function invokeText(cmd: string, args: Record<string, unknown> = {}): Promise<string> {
  let answer: unknown;
  try {
    answer = await transport.post({ cmd, args, answer: "text" });
  } catch (error) {
    throw errorText(error);
  }
  return typeof answer === "string" ? answer : JSON.stringify(answer ?? null);
}

// Where a reading command's answer can be fetched from (by a worker, so that a large answer never
// passes the page's thread): the built-in pages' own origin only, so null elsewhere (a development
// server). The fetch answers the JSON text, or an error status with the core's error text.
export function commandAddress(cmd: string, args: Record<string, unknown>): string | null {
  if (typeof location === "undefined" || location.origin !== appOrigin) return null;
  return `${appOrigin}/bridge/${cmd}?args=${encodeURIComponent(JSON.stringify(args))}`;
}

export type EventMessage<T> = { event: string; payload: T };

// Subscribes to an event the core emits to every window; resolves with the function that ends
// the subscription.
export async function listen<T = unknown>(event: string, handler: (message: EventMessage<T>) => void): Promise<() => void> {
  const type = eventPrefix + event;
  const listener = (e: Event) => {
    const detail = (e as CustomEvent<EventMessage<T>>).detail;
    handler({ event, payload: detail?.payload as T });
  };
  window.addEventListener(type, listener);
  return () => window.removeEventListener(type, listener);
}

export type FolderDialogButtons = { accept: string; cancel: string };

// The native folder dialog, with its title and button texts in the page's language: the chosen
// folder, or null when the user cancelled.
export async function pickFolder(title: string, buttons?: FolderDialogButtons): Promise<string | null> {
  const labels = buttons ? { acceptLabel: buttons.accept, cancelLabel: buttons.cancel } : {};
  const chosen = await invoke<string | null>(folderDialogCommand, { directory: true, multiple: false, title, ...labels });
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

// How the shell hands an event to a page; the in-memory transport of the tests uses it too.
export function dispatchBridgeEvent(event: string, payload: unknown): void {
  window.dispatchEvent(new CustomEvent(eventPrefix + event, { detail: { event, payload } }));
}
