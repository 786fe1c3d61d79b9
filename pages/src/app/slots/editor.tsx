// Where the profile editor mounts. Until it lands, a placeholder with the editor's title.
import { useMain } from "../../state/context";
import { PlaceholderOverlay } from "./Placeholder";

export function EditorSlot() {
  const mode = useMain((s) => s.editorMode);
  const closeEditor = useMain((s) => s.closeEditor);
  const title = mode === "edit" ? { zh: "編輯保護設定", en: "Edit Backup Settings" } : { zh: "想保護哪些檔案？", en: "What would you like to protect?" };
  return <PlaceholderOverlay title={title} onClose={closeEditor} />;
}
