// The compared file list of the shown version, fetched and compared as the version, the filter
// or the language change. Answers come in any order; only the last request's is shown, and
// until it arrives the list shows what it showed before.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

import { listSnapshotFilesText, snapshotFileChangesAddress, snapshotFileColumnsAddress } from "../../api/snapshots";
import { locale, type Language } from "../../lib/i18n";
import type { SnapshotSummary } from "../../lib/types";
import type { FileFilter } from "./compare";
import type { ComparedView } from "./view";
import { VersionFiles, workerThreshold, workersAvailable } from "./versionFiles";

export type ComparisonState = {
  view: ComparedView | null;
  // The versions `view` compares ("current|previous"), and whether it is the one asked for.
  shownPair: string | null;
  current: boolean;
  failed: boolean;
  // Whether the comparisons run in the worker (large profiles) or in the page.
  inWorker: boolean;
};

type Args = {
  profileId: string | null;
  snapshots: SnapshotSummary[];
  current: SnapshotSummary | null;
  previous: SnapshotSummary | null;
  filter: FileFilter;
  language: Language;
  onError: (error: string) => void;
};

export function useComparison({ profileId, snapshots, current, previous, filter, language, onError }: Args): ComparisonState {
  const large = useMemo(() => snapshots.some((s) => s.file_count >= workerThreshold), [snapshots]);
  // The oldest version is shown with nothing before it, in its own order, which only its whole
  // list has: it is never taken as changes.
  const oldest = useRef<string | null>(null);
  oldest.current = snapshots[0]?.id ?? null;
  const files = useMemo(
    () =>
      profileId === null
        ? null
        : new VersionFiles(
            (id) => listSnapshotFilesText(profileId, id),
            large && workersAvailable(),
            (id) => snapshotFileColumnsAddress(profileId, id),
            undefined,
            (id, base) => (id === oldest.current ? null : snapshotFileChangesAddress(profileId, id, base)),
          ),
    [profileId, large],
  );
  useEffect(() => () => files?.dispose(), [files]);

  type Held = { owner: VersionFiles | null; view: ComparedView | null; pair: string | null; request: string | null; failed: string | null };
  const [held, setState] = useState<Held>({ owner: null, view: null, pair: null, request: null, failed: null });
  // What another profile's lists showed is not shown here.
  const state: Held = held.owner === files ? held : { owner: files, view: null, pair: null, request: null, failed: null };
  const pair = current ? `${current.id}|${previous?.id ?? ""}` : null;
  const request = pair === null ? null : `${pair}|${language}|${filter.changedOnly}|${filter.search}`;

  // Asked before the view is painted, not after: a frame of this page takes 100-200 ms to
  // paint without a GPU, and the first open waited that long before the worker was asked.
  useLayoutEffect(() => {
    if (!files || !current || pair === null || request === null) return;
    let live = true;
    files.view({ current: current.id, previous: previous?.id ?? null, locale: locale(language), filter }).then(
      (view) => {
        if (!live) return;
        setState({ owner: files, view, pair, request, failed: null });
        // A step back will want the version before the previous one: it comes in meanwhile.
        const before = previous ? snapshots[snapshots.findIndex((s) => s.id === previous.id) - 1] : undefined;
        if (before && previous) void files.prefetch(before.id, [current.id, previous.id]);
      },
      (error) => {
        if (!live) return;
        setState((s) => (s.owner === files ? { ...s, failed: request } : { owner: files, view: null, pair: null, request: null, failed: request }));
        onError(String(error));
      },
    );
    return () => {
      live = false;
    };
    // `request` names every input the comparison depends on.
  }, [files, request]);

  const inWorker = files?.comparesInWorker ?? false;
  if (pair === null) return { view: null, shownPair: null, current: true, failed: false, inWorker };
  return { view: state.view, shownPair: state.pair, current: state.request === request, failed: state.failed === request, inWorker };
}
