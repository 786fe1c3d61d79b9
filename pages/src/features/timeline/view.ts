// What the file list shows: the counts of changes and the filtered rows, read one at a time
// by the virtual list. A worker hands its rows over packed into a few flat buffers (the paths'
// UTF-16 code units end to end, typed arrays of the numbers), which cross to the page without
// a copy where 100,000 row objects would take longer to copy than to compare. The paths stay
// code units until a row is shown: as one text of 100,000 paths they were copied on the page's
// thread at every step, and left it megabytes of garbage each time.
import type { ChangeCounts, ComparedFile, FileStatus } from "./compare";

export type FileRow = { relative_path: string; size_bytes: number; status: FileStatus; previous_size?: number };

export type ComparedView = { counts: ChangeCounts; length: number; row: (index: number) => FileRow };

export type PackedRows = {
  paths: Uint16Array;
  // Where each path starts in `paths`; one more entry marks the end of the last.
  offsets: Uint32Array;
  sizes: Float64Array;
  // NaN when the row has no previous size.
  previousSizes: Float64Array;
  statuses: Uint8Array;
};

const statuses: FileStatus[] = ["added", "modified", "deleted", "unchanged"];
const statusCode: Record<FileStatus, number> = { added: 0, modified: 1, deleted: 2, unchanged: 3 };

export function itemsView(counts: ChangeCounts, items: ComparedFile[]): ComparedView {
  return { counts, length: items.length, row: (i) => items[i] };
}

export function packRows(items: ComparedFile[]): PackedRows {
  const n = items.length;
  const offsets = new Uint32Array(n + 1);
  const sizes = new Float64Array(n);
  const previousSizes = new Float64Array(n);
  const codes = new Uint8Array(n);
  let at = 0;
  for (let i = 0; i < n; i += 1) {
    const item = items[i];
    offsets[i] = at;
    at += item.relative_path.length;
    sizes[i] = item.size_bytes;
    previousSizes[i] = item.previous_size ?? Number.NaN;
    codes[i] = statusCode[item.status];
  }
  offsets[n] = at;
  return { paths: codeUnits(items.map((item) => item.relative_path), offsets), offsets, sizes, previousSizes, statuses: codes };
}

// The paths end to end, path i from offsets[i] (as filled in) to offsets[i + 1].
export function codeUnits(paths: string[], offsets: Uint32Array): Uint16Array {
  const units = new Uint16Array(offsets[paths.length] ?? 0);
  for (let i = 0; i < paths.length; i += 1) {
    const path = paths[i];
    const at = offsets[i];
    for (let c = 0; c < path.length; c += 1) units[at + c] = path.charCodeAt(c);
  }
  return units;
}

// Long enough for any path, short enough for one call's arguments.
const chunk = 8192;

function textOf(units: Uint16Array, from: number, to: number): string {
  let text = "";
  for (let at = from; at < to; at += chunk) text += String.fromCharCode(...units.subarray(at, Math.min(to, at + chunk)));
  return text;
}

export function packedView(counts: ChangeCounts, packed: PackedRows): ComparedView {
  // The rows in sight, made once: the same row object lets the list's rows skip re-rendering.
  const made = new Map<number, FileRow>();
  return {
    counts,
    length: packed.statuses.length,
    row: (i) => {
      let row = made.get(i);
      if (row) return row;
      const previous = packed.previousSizes[i];
      row = {
        relative_path: textOf(packed.paths, packed.offsets[i], packed.offsets[i + 1]),
        size_bytes: packed.sizes[i],
        status: statuses[packed.statuses[i]],
      };
      if (!Number.isNaN(previous)) row.previous_size = previous;
      if (made.size >= 1024) made.clear();
      made.set(i, row);
      return row;
    },
  };
}

export function transferablesOf(packed: PackedRows): ArrayBuffer[] {
  return [packed.paths.buffer, packed.offsets.buffer, packed.sizes.buffer, packed.previousSizes.buffer, packed.statuses.buffer] as ArrayBuffer[];
}
