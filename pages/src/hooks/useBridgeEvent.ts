// Subscribes to a core event for the life of the component. The handler may change between
// renders without a new subscription; an unmount before the subscription has resolved still
// ends it.
import { useEffect, useRef } from "react";

import { subscribe, type CoreEvents } from "../api/events";

export function useBridgeEvent<E extends keyof CoreEvents>(event: E, handler: (payload: CoreEvents[E]) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let ended = false;
    let stop: (() => void) | undefined;
    void subscribe(event, (payload) => latest.current(payload)).then((unsubscribe) => {
      if (ended) unsubscribe();
      else stop = unsubscribe;
    });
    return () => {
      ended = true;
      stop?.();
    };
  }, [event]);
}
