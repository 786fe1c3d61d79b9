// The main page's life: the persisted choices applied and kept, the progress subscription, the
// first calls, the automatic update check 4 s after the device identity arrived, the 3 s poll
// of logs and profiles, and the versions of the timeline's profile. Everything it starts ends
// when the page unmounts.
import { useEffect } from "react";
import { useStore } from "zustand";

import { getAutostartEnabled, getDeviceIdentity, getEngineStatus, setInterfaceLanguage, setNotchMode } from "../api/system";
import { useBridgeEvent } from "../hooks/useBridgeEvent";
import { useInterval } from "../hooks/useInterval";
import { storeLanguage, storeNotchMode, storeThemeMode } from "../lib/storage";
import { applyTheme } from "../lib/theme";
import type { AvailableUpdate, DeviceIdentity } from "../lib/types";
import type { MainStoreApi } from "./store";

export const pollMilliseconds = 3000;
export const updateCheckDelayMilliseconds = 4000;

// The check that runs once per page load; it answers the update it found, or null for every
// other outcome (which the automatic check keeps silent).
export type AutomaticUpdateCheck = (identity: DeviceIdentity) => Promise<AvailableUpdate | null>;

export function useMainStart(store: MainStoreApi, automaticUpdateCheck: AutomaticUpdateCheck): void {
  const language = useStore(store, (s) => s.language);
  const themeMode = useStore(store, (s) => s.themeMode);
  const notchMode = useStore(store, (s) => s.notchMode);
  const view = useStore(store, (s) => s.view);
  const selectedProfileId = useStore(store, (s) => s.selectedProfileId);

  // Writing back at start also replaces an invalid stored value by the default.
  useEffect(() => {
    storeLanguage(language);
    document.documentElement.lang = language;
    setInterfaceLanguage(language).catch(() => undefined);
  }, [language]);

  useEffect(() => {
    storeThemeMode(themeMode);
    return applyTheme(themeMode);
  }, [themeMode]);

  useEffect(() => {
    storeNotchMode(notchMode);
    setNotchMode(notchMode).catch(() => undefined);
  }, [notchMode]);

  useBridgeEvent("operation-progress", (progress) => store.getState().receiveProgress(progress));

  useEffect(() => {
    const state = store.getState();
    void state.reloadProfiles();
    void state.reloadLogs();
    getEngineStatus().then((engineStatus) => store.setState({ engineStatus }), () => undefined);
    getAutostartEnabled().then((enabled) => store.setState({ autostartEnabled: enabled === true }), () => undefined);

    let mounted = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // Without an identity there is no automatic check in this page load.
    getDeviceIdentity().then(
      (deviceIdentity) => {
        if (!mounted) return;
        store.setState({ deviceIdentity });
        timer = setTimeout(() => {
          automaticUpdateCheck(deviceIdentity).then(
            (update) => {
              if (mounted && update) store.setState({ availableUpdate: update });
            },
            () => undefined,
          );
        }, updateCheckDelayMilliseconds);
      },
      () => undefined,
    );
    return () => {
      mounted = false;
      clearTimeout(timer);
    };
    // The first calls belong to the page load; the check is fixed for its life.
  }, [store]);

  useInterval(() => {
    const state = store.getState();
    void state.reloadLogs();
    void state.reloadProfiles();
  }, pollMilliseconds);

  useEffect(() => {
    if (view === "tidewatch" && selectedProfileId !== null) void store.getState().loadSnapshots(selectedProfileId);
  }, [store, view, selectedProfileId]);
}
