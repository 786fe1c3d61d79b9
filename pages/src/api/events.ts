// The two events the core emits to every window.
import { listen } from "../lib/bridge";
import type { NotchPayload, ProgressEvent } from "../lib/types";

export type CoreEvents = {
  "operation-progress": ProgressEvent;
  "notch-update": NotchPayload;
};

// Resolves with the function that ends the subscription.
export function subscribe<E extends keyof CoreEvents>(event: E, handler: (payload: CoreEvents[E]) => void): Promise<() => void> {
  return listen<CoreEvents[E]>(event, (message) => handler(message.payload));
}
