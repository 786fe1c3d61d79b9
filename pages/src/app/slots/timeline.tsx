// Where the timeline view and its restore dialogs mount. Until they land, placeholders.
import { useText } from "../../lib/i18n";
import { useMain } from "../../state/context";
import { PlaceholderOverlay } from "./Placeholder";

export function TimelineSlot() {
  const t = useText();
  const profile = useMain((s) => s.profiles.find((p) => p.id === s.selectedProfileId));
  return (
    <div className="mx-auto max-w-5xl px-6 py-8">
      {profile && <h2 className="text-2xl font-bold">{profile.name}</h2>}
      <p className="mt-1 text-sm text-zinc-600 dark:text-zinc-400">{t({ zh: "進入時光機", en: "Open Timeline" })}</p>
    </div>
  );
}

export function RestoreDialogSlot() {
  return <PlaceholderOverlay title={{ zh: "還原", en: "Restore" }} />;
}

export function RestoreResultSlot() {
  return <PlaceholderOverlay title={{ zh: "還原完成！", en: "Restore Complete!" }} />;
}
