// The application and its desktop: engine status, start at login, device identity, opening
// folders and links, the main window and the notch mode.
import { invoke } from "../lib/bridge";
import type { BackupConditions, DeviceIdentity, EngineStatus } from "../lib/types";
import type { Language, NotchMode } from "../lib/storage";

export const getEngineStatus = () => invoke<EngineStatus>("get_engine_status");
export const getAutostartEnabled = () => invoke<boolean>("get_autostart_enabled");
// Answers the login item's state after the change.
export const setAutostartEnabled = (enabled: boolean) => invoke<boolean>("set_autostart_enabled", { enabled });
export const getBackupConditions = () => invoke<BackupConditions>("get_backup_conditions");
// Answers what the core stored.
export const setBackupConditions = (conditions: BackupConditions) =>
  invoke<BackupConditions>("set_backup_conditions", {
    waitOnLowBattery: conditions.wait_on_low_battery,
    waitOnMetered: conditions.wait_on_metered,
  });
export const getDeviceIdentity = () => invoke<DeviceIdentity>("get_device_identity");
export const openInFolder = (path: string) => invoke<unknown>("open_in_folder", { path });
export const openExternalUrl = (url: string) => invoke<unknown>("open_external_url", { url });
export const showMainWindow = () => invoke<unknown>("show_main_window");
export const setNotchMode = (mode: NotchMode) => invoke<unknown>("set_notch_mode", { mode });
// The core words its desktop notifications in the pages' language.
export const setInterfaceLanguage = (language: Language) => invoke<unknown>("set_interface_language", { language });
