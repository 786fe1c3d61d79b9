// The timeline of one profile: its versions on top, the shown version's files below. When the
// profile is gone (removed elsewhere) only the header remains.
import { useCallback, useMemo } from "react";

import { useLanguage } from "../../lib/i18n";
import type { SnapshotSummary } from "../../lib/types";
import { useMain, useMainStore } from "../../state/context";
import { currentVersion, previousVersion, selectedProfile } from "../../state/selectors";
import { texts as stateTexts } from "../../state/texts";
import { FilePanel } from "./FilePanel";
import { TimelinePanel } from "./TimelinePanel";
import { useComparison } from "./useComparison";

const none: SnapshotSummary[] = [];

export function TimelineView() {
  const store = useMainStore();
  const language = useLanguage();
  const profiles = useMain((s) => s.profiles);
  const selectedId = useMain((s) => s.selectedProfileId);
  const ownVersions = useMain((s) => s.snapshotsProfileId === s.selectedProfileId);
  const all = useMain((s) => s.snapshots);
  const index = useMain((s) => s.selectedVersionIndex);
  const changedOnly = useMain((s) => s.changedOnly);
  const search = useMain((s) => s.fileSearchText);
  const progressShown = useMain((s) => s.progress !== null);
  const profile = useMemo(() => selectedProfile(profiles, selectedId), [profiles, selectedId]);
  // Another profile's versions, still there until this one's arrive, are not shown as its own.
  const versions = ownVersions ? all : none;
  const current = currentVersion(versions, index);
  const previous = previousVersion(versions, index);
  const filter = useMemo(() => ({ changedOnly, search }), [changedOnly, search]);
  const onError = useCallback(
    (error: string) => store.getState().showBanner("error", store.getState().t(stateTexts.loadSnapshotsFailed, { error })),
    [store],
  );
  const comparison = useComparison({ profileId: ownVersions ? selectedId : null, snapshots: versions, current, previous, filter, language, onError });
  if (!profile) return null;

  const pair = current ? `${current.id}|${previous?.id ?? ""}` : null;
  const counts = comparison.view && comparison.shownPair === pair ? comparison.view.counts : null;
  return (
    <div className={`mx-auto flex max-w-6xl flex-col gap-6 px-5 py-6 sm:px-8 sm:py-8 ${progressShown ? "pb-44" : ""}`}>
      <TimelinePanel profile={profile} loaded={ownVersions} versions={versions} index={Math.min(index, Math.max(0, versions.length - 1))} counts={counts} hasPrevious={previous !== null} />
      {current && <FilePanel version={current} previous={previous} comparison={comparison} />}
    </div>
  );
}
