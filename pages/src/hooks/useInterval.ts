// Calls `callback` every `milliseconds` while mounted (null pauses it); the newest callback is
// the one called, so callers need not memoise it.
import { useEffect, useRef } from "react";

export function useInterval(callback: () => void, milliseconds: number | null): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    if (milliseconds === null) return;
    const timer = window.setInterval(() => latest.current(), milliseconds);
    return () => window.clearInterval(timer);
  }, [milliseconds]);
}
