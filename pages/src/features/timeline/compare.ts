// How the shown version differs from the one before it. A file with the same path, size and
// modification time in both is unchanged; a differing size or time makes it modified, a new
// path added, and a path only the previous version has deleted. The items come grouped as
// added, modified, deleted, unchanged, each group in the locale's order of paths.
//
// Sorting 100,000 paths with a collator is the expensive part, and the neighbours of a version
// share almost all their paths: so the locale order of each list (as indices into it) is
// answered alongside, and a caller that keeps it hands it back for the next comparison, which
// then only places the paths that came or went.
import type { SnapshotFileEntry } from "../../lib/types";

export type FileStatus = "added" | "modified" | "deleted" | "unchanged";
export type ComparedFile = SnapshotFileEntry & { status: FileStatus; previous_size?: number };
export type ChangeCounts = { added: number; modified: number; deleted: number };
export type Comparison = { items: ComparedFile[]; counts: ChangeCounts };

// Positions in a file list, in the locale's order of their paths.
export type PathOrder = Int32Array;

export type KnownOrders = { current?: PathOrder; previous?: PathOrder };
export type ComparisonWithOrders = Comparison & { orders: KnownOrders };

export const noChanges: ChangeCounts = { added: 0, modified: 0, deleted: 0 };

export function changeTotal(counts: ChangeCounts): number {
  return counts.added + counts.modified + counts.deleted;
}

export type PathCompare = (a: string, b: string) => number;

// The locale's text order, made total: paths the collator holds equal (canonically equivalent
// spellings) fall back to their code units, so that every way of sorting agrees.
export function pathCompare(locale: string): PathCompare {
  const collator = new Intl.Collator(locale);
  return (a, b) => collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

function sortedPositions(files: SnapshotFileEntry[], positions: number[], compare: PathCompare): number[] {
  return positions.sort((a, b) => compare(files[a].relative_path, files[b].relative_path));
}

export function fullOrder(files: SnapshotFileEntry[], compare: PathCompare): PathOrder {
  return Int32Array.from(sortedPositions(files, Array.from(files.keys()), compare));
}

// `kept` (ordered, from a neighbour's order) and `extra` (ordered) merged into one order, the
// path of a number given by `pathOf`: each extra path is placed by binary search from where
// the last one went, so the cost grows with the paths that changed, not with the list.
export function mergeOrder(kept: Int32Array, extra: number[], pathOf: (n: number) => string, compare: PathCompare): Int32Array {
  const out = new Int32Array(kept.length + extra.length);
  let k = 0;
  let o = 0;
  for (const e of extra) {
    const path = pathOf(e);
    let lo = k;
    let hi = kept.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (compare(pathOf(kept[mid]), path) < 0) lo = mid + 1;
      else hi = mid;
    }
    out.set(kept.subarray(k, lo), o);
    o += lo - k;
    k = lo;
    out[o++] = e;
  }
  out.set(kept.subarray(k), o);
  return out;
}

// The order of `to` from the order of its neighbour `from`: `toPosition[i]` is where the file
// `from[i]` stands in `to` (-1 when `to` lacks it); `extra` are the positions in `to` that
// `from` lacks, already ordered.
function carryOrder(fromOrder: PathOrder, toPosition: Int32Array, to: SnapshotFileEntry[], extra: number[], compare: PathCompare): PathOrder {
  const kept = new Int32Array(fromOrder.length);
  let n = 0;
  for (let i = 0; i < fromOrder.length; i += 1) {
    const position = toPosition[fromOrder[i]];
    if (position >= 0) kept[n++] = position;
  }
  return mergeOrder(kept.subarray(0, n), extra, (i) => to[i].relative_path, compare);
}

// Where each path stands in a list; a holder of the list may keep it for the next comparison.
export function pathIndex(files: SnapshotFileEntry[]): Map<string, number> {
  const at = new Map<string, number>();
  for (let i = 0; i < files.length; i += 1) at.set(files[i].relative_path, i);
  return at;
}

const item = (f: SnapshotFileEntry, status: FileStatus): ComparedFile => ({
  relative_path: f.relative_path,
  size_bytes: f.size_bytes,
  modified_at: f.modified_at,
  status,
});

// `orders` may hold the locale order of either list from an earlier comparison; the answer
// carries both (for the first version, only the current one). `previousAt` is the previous
// list's pathIndex, when its holder has it.
export function compareVersions(
  current: SnapshotFileEntry[] | null,
  previous: SnapshotFileEntry[] | null,
  compare: PathCompare,
  orders: KnownOrders = {},
  previousAt: Map<string, number> = previous ? pathIndex(previous) : new Map(),
): ComparisonWithOrders {
  if (!current) return { items: [], counts: { ...noChanges }, orders: {} };
  if (!previous) {
    // The first version: its files as they come, nothing to compare with.
    return { items: current.map((f) => item(f, "unchanged")), counts: { ...noChanges }, orders: { current: orders.current } };
  }

  const currentToPrevious = new Int32Array(current.length).fill(-1);
  const previousToCurrent = new Int32Array(previous.length).fill(-1);
  const status = new Array<FileStatus>(current.length);
  const added: number[] = [];
  for (let i = 0; i < current.length; i += 1) {
    const f = current[i];
    const p = previousAt.get(f.relative_path);
    if (p === undefined) {
      status[i] = "added";
      added.push(i);
      continue;
    }
    currentToPrevious[i] = p;
    previousToCurrent[p] = i;
    const before = previous[p];
    status[i] = before.size_bytes === f.size_bytes && before.modified_at === f.modified_at ? "unchanged" : "modified";
  }
  const deleted: number[] = [];
  for (let p = 0; p < previous.length; p += 1) if (previousToCurrent[p] < 0) deleted.push(p);
  sortedPositions(previous, deleted, compare);

  let currentOrder = orders.current;
  let previousOrder = orders.previous;
  if (!currentOrder) {
    currentOrder = previousOrder
      ? carryOrder(previousOrder, previousToCurrent, current, sortedPositions(current, added, compare), compare)
      : fullOrder(current, compare);
  }
  previousOrder ??= carryOrder(currentOrder, currentToPrevious, previous, deleted, compare);

  const groups: Record<Exclude<FileStatus, "deleted">, ComparedFile[]> = { added: [], modified: [], unchanged: [] };
  for (let k = 0; k < currentOrder.length; k += 1) {
    const i = currentOrder[k];
    const s = status[i] as Exclude<FileStatus, "deleted">;
    const f = current[i];
    const compared = item(f, s);
    if (s === "modified") compared.previous_size = previous[currentToPrevious[i]].size_bytes;
    groups[s].push(compared);
  }
  const gone: ComparedFile[] = deleted.map((p) => item(previous[p], "deleted"));
  return {
    items: [...groups.added, ...groups.modified, ...gone, ...groups.unchanged],
    counts: { added: groups.added.length, modified: groups.modified.length, deleted: gone.length },
    orders: { current: currentOrder, previous: previousOrder },
  };
}

export type FileFilter = { changedOnly: boolean; search: string };

// Unchanged files go while only changes are wanted; a search keeps the paths that contain it,
// ignoring case and the spaces around it.
export function filterItems<T extends { status: FileStatus; relative_path: string }>(items: T[], filter: FileFilter, lowered?: string[]): T[] {
  const needle = filter.search.trim().toLowerCase();
  if (!filter.changedOnly && needle === "") return items;
  const out: T[] = [];
  for (let i = 0; i < items.length; i += 1) {
    const item = items[i];
    if (filter.changedOnly && item.status === "unchanged") continue;
    if (needle !== "" && !(lowered ? lowered[i] : item.relative_path.toLowerCase()).includes(needle)) continue;
    out.push(item);
  }
  return out;
}
