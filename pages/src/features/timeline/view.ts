// What the file list shows: the counts of changes and the filtered rows, read one at a time
// by the virtual list. A worker hands its rows over packed into a few flat buffers (one text
// of all paths, typed arrays of the numbers), which cross to the page almost for free where
// 100,000 row objects would take longer to copy than to compare.
import type { ChangeCounts, ComparedFile, FileStatus } from "./compare";

export type FileRow = { relative_path: string; size_bytes: number; status: FileStatus; previous_size?: number };

export type ComparedView = { counts: ChangeCounts; length: number; row: (index: number) => FileRow };

export type PackedRows = {
  paths: string;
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
  const parts = new Array<string>(n);
  let at = 0;
  for (let i = 0; i < n; i += 1) {
    const item = items[i];
    offsets[i] = at;
    at += item.relative_path.length;
    parts[i] = item.relative_path;
    sizes[i] = item.size_bytes;
    previousSizes[i] = item.previous_size ?? Number.NaN;
    codes[i] = statusCode[item.status];
  }
  offsets[n] = at;
  return { paths: parts.join(""), offsets, sizes, previousSizes, statuses: codes };
}

export function packedView(counts: ChangeCounts, packed: PackedRows): ComparedView {
  return {
    counts,
    length: packed.statuses.length,
    row: (i) => {
      const previous = packed.previousSizes[i];
      const row: FileRow = {
        relative_path: packed.paths.slice(packed.offsets[i], packed.offsets[i + 1]),
        size_bytes: packed.sizes[i],
        status: statuses[packed.statuses[i]],
      };
      if (!Number.isNaN(previous)) row.previous_size = previous;
      return row;
    },
  };
}

export function transferablesOf(packed: PackedRows): ArrayBuffer[] {
  return [packed.offsets.buffer, packed.sizes.buffer, packed.previousSizes.buffer, packed.statuses.buffer] as ArrayBuffer[];
}
