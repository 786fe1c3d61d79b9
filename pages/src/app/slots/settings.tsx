// Where Preferences, the log drawer, the update dialog, the report form and the automatic
// update check mount.
export { automaticUpdateCheck } from "../../features/settings/actions";
export { LogDrawer as LogDrawerSlot } from "../../features/settings/LogDrawer";
export { Preferences as PreferencesSlot } from "../../features/settings/Preferences";
export { ReportForm as ReportFormSlot } from "../../features/settings/ReportForm";
export { UpdateDialog as UpdateDialogSlot } from "../../features/settings/UpdateDialog";
