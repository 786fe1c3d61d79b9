// Where the timeline view and its restore dialogs mount.
export { TimelineView as TimelineSlot } from "../../features/timeline/TimelineView";
export { RestoreDialog as RestoreDialogSlot } from "../../features/timeline/RestoreDialog";
export { RestoreResultDialog as RestoreResultSlot } from "../../features/timeline/RestoreResultDialog";
