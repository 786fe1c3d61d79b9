// Where the profile editor mounts.
export { EditorDialog as EditorSlot } from "../../features/editor/EditorDialog";
