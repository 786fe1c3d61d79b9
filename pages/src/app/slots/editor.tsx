// Where the profile editor and its passphrase question mount.
export { EditorDialog as EditorSlot } from "../../features/editor/EditorDialog";
export { PassphraseDialog as PassphraseSlot } from "../../features/editor/PassphraseDialog";
