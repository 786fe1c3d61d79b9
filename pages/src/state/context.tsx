// How components reach the page's store: useMain(selector) re-renders on the selected value's
// change; useMainStore() gives the store itself to event handlers.
import { createContext, useContext, type ReactNode } from "react";
import { useStore } from "zustand";

import type { MainStore, MainStoreApi } from "./store";

const StoreContext = createContext<MainStoreApi | null>(null);

export function MainStoreProvider({ store, children }: { store: MainStoreApi; children: ReactNode }) {
  return <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
}

export function useMainStore(): MainStoreApi {
  const store = useContext(StoreContext);
  if (!store) throw new Error("useMainStore outside MainStoreProvider");
  return store;
}

export function useMain<T>(selector: (state: MainStore) => T): T {
  return useStore(useMainStore(), selector);
}
