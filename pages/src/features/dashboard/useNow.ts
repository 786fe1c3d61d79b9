// The time of day for rules that change with it (a profile's protection lapsing), read again
// every minute so that a page left open keeps them true.
import { useState } from "react";

import { useInterval } from "../../hooks/useInterval";

export function useNow(milliseconds = 60_000): number {
  const [now, setNow] = useState(() => Date.now());
  useInterval(() => setNow(Date.now()), milliseconds);
  return now;
}
