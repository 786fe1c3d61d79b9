// The one overlay over the current view; each is a dialog of its own feature.
import { RemovalDialog } from "../features/dashboard/RemovalDialog";
import { useMain } from "../state/context";
import { EditorSlot, PassphraseSlot } from "./slots/editor";
import { LogDrawerSlot, PreferencesSlot, ReportFormSlot, UpdateDialogSlot } from "./slots/settings";
import { RestoreDialogSlot, RestoreResultSlot } from "./slots/timeline";

export function Overlays() {
  const overlay = useMain((s) => s.overlay);
  switch (overlay) {
    case "editor":
      return <EditorSlot />;
    case "passphrase":
      return <PassphraseSlot />;
    case "removal":
      return <RemovalDialog />;
    case "restore":
      return <RestoreDialogSlot />;
    case "restoreResult":
      return <RestoreResultSlot />;
    case "preferences":
      return <PreferencesSlot />;
    case "update":
      return <UpdateDialogSlot />;
    case "report":
      return <ReportFormSlot />;
    case "logs":
      return <LogDrawerSlot />;
    default:
      return null;
  }
}
