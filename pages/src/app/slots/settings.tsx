// Where Preferences, the log drawer, the update dialog, the report form and the automatic
// update check mount. Until they land, placeholders and a check that finds nothing.
import type { AutomaticUpdateCheck } from "../../state/start";
import { PlaceholderOverlay } from "./Placeholder";

export const automaticUpdateCheck: AutomaticUpdateCheck = async () => null;

export function PreferencesSlot() {
  return <PlaceholderOverlay title={{ zh: "偏好設定", en: "Preferences" }} />;
}

export function LogDrawerSlot() {
  return <PlaceholderOverlay variant="drawer" title={{ zh: "系統執行紀錄", en: "Activity Logs" }} />;
}

export function UpdateDialogSlot() {
  return <PlaceholderOverlay title={{ zh: "發現 Harborkeep 新版本", en: "Harborkeep Update Available" }} />;
}

export function ReportFormSlot() {
  return <PlaceholderOverlay title={{ zh: "回報問題與建議", en: "Report an Issue" }} />;
}
