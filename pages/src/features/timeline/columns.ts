// The worker's lean form of the versions' file lists. Neighbouring versions share almost every
// path, so each distinct path is kept once, numbered, in one table; a version is then three
// typed arrays (path numbers, sizes, time numbers), and a comparison walks numbers instead of
// objects. The locale order is kept per table, not per version: a path is placed once, when it
// first comes in, and every comparison reads its rows off that one order.
//
// The rows and their order are those of compareVersions and filterItems (compare.ts), which
// the page uses for small profiles.
import type { SnapshotFileEntry } from "../../lib/types";
import { mergeOrder, pathCompare, type ChangeCounts, type FileFilter, type PathCompare } from "./compare";
import { codeUnits, type PackedRows } from "./view";

// One version's files as the core's `list_snapshot_file_columns` answers them.
export type FileColumns = {
  folders: string[];
  folder_of: number[];
  names: string[];
  sizes: number[];
  times: string[];
  time_of: number[];
};

// A list of entries in the columns' shape, as the core makes it.
export function columnsOf(files: SnapshotFileEntry[]): FileColumns {
  const c: FileColumns = { folders: [], folder_of: [], names: [], sizes: [], times: [], time_of: [] };
  const folderAt = new Map<string, number>();
  const timeAt = new Map<string, number>();
  const number = (table: string[], at: Map<string, number>, text: string) => {
    let i = at.get(text);
    if (i === undefined) at.set(text, (i = table.push(text) - 1));
    return i;
  };
  for (const f of files) {
    const cut = f.relative_path.lastIndexOf("/") + 1;
    c.folder_of.push(number(c.folders, folderAt, f.relative_path.slice(0, cut)));
    c.names.push(f.relative_path.slice(cut));
    c.sizes.push(f.size_bytes);
    c.time_of.push(number(c.times, timeAt, f.modified_at));
  }
  return c;
}

// What a version holds that a base version does not, as `list_snapshot_file_changes` answers.
export type FileChanges = { base: string; changed: FileColumns; removed: string[] };

export type LeanVersion = { paths: Int32Array; sizes: Float64Array; times: Int32Array };

const added = 0;
const modified = 1;
const deleted = 2;
const unchanged = 3;

type LocaleOrder = { compare: PathCompare; order: Int32Array; placed: number };

// The comparison of two versions before any filter: per row its path, its status, and where it
// stands in the current version and in the previous one (-1 where it is not).
type Compared = { counts: ChangeCounts; paths: Int32Array; statuses: Uint8Array; inCurrent: Int32Array; inPrevious: Int32Array; current: LeanVersion; previous: LeanVersion | null };

export class PathTable {
  private readonly byFolder = new Map<string, Map<string, number>>();
  readonly paths: string[] = [];
  private readonly timeNumbers = new Map<string, number>();
  private lowered: (string | undefined)[] = [];
  private readonly orders = new Map<string, LocaleOrder>();

  // Numbers a version's paths and times; paths it has not seen go to the end of the table.
  fromColumns(c: FileColumns): LeanVersion {
    const n = c.names.length;
    if (c.folder_of.length !== n || c.sizes.length !== n || c.time_of.length !== n) throw new Error("file columns of unequal length");
    const folders = c.folders.map((folder) => {
      let names = this.byFolder.get(folder);
      if (!names) this.byFolder.set(folder, (names = new Map()));
      return names;
    });
    const times = c.times.map((time) => this.timeNumber(time));
    const version: LeanVersion = { paths: new Int32Array(n), sizes: Float64Array.from(c.sizes), times: new Int32Array(n) };
    for (let i = 0; i < n; i += 1) {
      const f = c.folder_of[i];
      const names = folders[f];
      const name = c.names[i];
      if (names === undefined || typeof name !== "string") throw new Error("file columns out of range");
      let id = names.get(name);
      if (id === undefined) {
        id = this.paths.length;
        this.paths.push(c.folders[f] + name);
        names.set(name, id);
      }
      version.paths[i] = id;
      const t = times[c.time_of[i]];
      if (t === undefined) throw new Error("file columns out of range");
      version.times[i] = t;
    }
    return version;
  }

  // The same from a list of entries (the core's other answer).
  fromEntries(files: SnapshotFileEntry[]): LeanVersion {
    return this.fromColumns(columnsOf(files));
  }

  // Places every path of the table in the locale's order; the paths placed before stay as they
  // were, so after the first list only those that came in since are sorted.
  order(locale: string): Int32Array {
    let o = this.orders.get(locale);
    if (!o) this.orders.set(locale, (o = { compare: pathCompare(locale), order: new Int32Array(0), placed: 0 }));
    if (o.placed < this.paths.length) {
      const compare = o.compare;
      const paths = this.paths;
      const extra = Array.from({ length: paths.length - o.placed }, (_, k) => o.placed + k).sort((a, b) => compare(paths[a], paths[b]));
      o.order = mergeOrder(o.order, extra, (n) => paths[n], compare);
      o.placed = paths.length;
    }
    return o.order;
  }

  // The number of a path already in the table, if any.
  idOf(path: string): number | undefined {
    const cut = path.lastIndexOf("/") + 1;
    return this.byFolder.get(path.slice(0, cut))?.get(path.slice(cut));
  }

  // A version from the base version it differs from: the base's files less those removed,
  // with those changed or new taken from `changes`. The order of files differs from the
  // core's list; only a version shown with nothing before it needs that order, and it is
  // never made from changes.
  withChanges(base: LeanVersion, changes: FileChanges): LeanVersion {
    const changed = this.fromColumns(changes.changed);
    const at = positions(base, this.paths.length);
    const paths = Int32Array.from(base.paths);
    const sizes = Float64Array.from(base.sizes);
    const times = Int32Array.from(base.times);
    const keep = new Uint8Array(paths.length).fill(1);
    for (const path of changes.removed) {
      const id = this.idOf(path);
      const p = id === undefined ? -1 : at[id];
      if (p < 0) throw new Error(`the base holds no ${path}`);
      keep[p] = 0;
    }
    const extra: number[] = [];
    for (let k = 0; k < changed.paths.length; k += 1) {
      const p = changed.paths[k] < at.length ? at[changed.paths[k]] : -1;
      if (p >= 0) {
        sizes[p] = changed.sizes[k];
        times[p] = changed.times[k];
      } else extra.push(k);
    }
    let n = 0;
    for (let p = 0; p < keep.length; p += 1) n += keep[p];
    const out: LeanVersion = { paths: new Int32Array(n + extra.length), sizes: new Float64Array(n + extra.length), times: new Int32Array(n + extra.length) };
    let o = 0;
    for (let p = 0; p < keep.length; p += 1) {
      if (!keep[p]) continue;
      out.paths[o] = paths[p];
      out.sizes[o] = sizes[p];
      out.times[o++] = times[p];
    }
    for (const k of extra) {
      out.paths[o] = changed.paths[k];
      out.sizes[o] = changed.sizes[k];
      out.times[o++] = changed.times[k];
    }
    return out;
  }

  loweredPath(id: number): string {
    return (this.lowered[id] ??= this.paths[id].toLowerCase());
  }

  private timeNumber(time: string): number {
    let t = this.timeNumbers.get(time);
    if (t === undefined) this.timeNumbers.set(time, (t = this.timeNumbers.size));
    return t;
  }
}

// Where each path of `version` stands in it, by path number (-1: not in it).
function positions(version: LeanVersion, size: number): Int32Array {
  const at = new Int32Array(size).fill(-1);
  for (let i = 0; i < version.paths.length; i += 1) at[version.paths[i]] = i;
  return at;
}

export function compareLean(table: PathTable, current: LeanVersion, previous: LeanVersion | null, locale: string): Compared {
  const n = current.paths.length;
  if (!previous) {
    // The first version: its files as they come, nothing to compare with.
    const counts = { added: 0, modified: 0, deleted: 0 };
    const inCurrent = Int32Array.from({ length: n }, (_, i) => i);
    return { counts, paths: current.paths, statuses: new Uint8Array(n).fill(unchanged), inCurrent, inPrevious: new Int32Array(n).fill(-1), current, previous };
  }
  const order = table.order(locale);
  const size = table.paths.length;
  const currentAt = positions(current, size);
  const previousAt = positions(previous, size);
  const statusOf = (i: number, p: number) =>
    i >= 0 ? (p < 0 ? added : current.sizes[i] !== previous.sizes[p] || current.times[i] !== previous.times[p] ? modified : unchanged) : p >= 0 ? deleted : -1;
  // First pass: how many rows of each status, so that each group's rows go straight to place.
  const count = [0, 0, 0, 0];
  for (let k = 0; k < order.length; k += 1) {
    const status = statusOf(currentAt[order[k]], previousAt[order[k]]);
    if (status >= 0) count[status] += 1;
  }
  const total = count[0] + count[1] + count[2] + count[3];
  const paths = new Int32Array(total);
  const statuses = new Uint8Array(total);
  const inCurrent = new Int32Array(total);
  const inPrevious = new Int32Array(total);
  const next = [0, count[0], count[0] + count[1], count[0] + count[1] + count[2]];
  for (let k = 0; k < order.length; k += 1) {
    const id = order[k];
    const i = currentAt[id];
    const p = previousAt[id];
    const status = statusOf(i, p);
    if (status < 0) continue;
    const r = next[status]++;
    paths[r] = id;
    statuses[r] = status;
    inCurrent[r] = i;
    inPrevious[r] = p;
  }
  return { counts: { added: count[added], modified: count[modified], deleted: count[deleted] }, paths, statuses, inCurrent, inPrevious, current, previous };
}

// The filtered rows of a comparison, packed for the page (see view.ts).
export function packLean(table: PathTable, compared: Compared, filter: FileFilter): PackedRows {
  const needle = filter.search.trim().toLowerCase();
  const { paths, statuses, inCurrent, inPrevious, current, previous } = compared;
  const kept: number[] = [];
  for (let r = 0; r < paths.length; r += 1) {
    if (filter.changedOnly && statuses[r] === unchanged) continue;
    if (needle !== "" && !table.loweredPath(paths[r]).includes(needle)) continue;
    kept.push(r);
  }
  const n = kept.length;
  const offsets = new Uint32Array(n + 1);
  const sizes = new Float64Array(n);
  const previousSizes = new Float64Array(n).fill(Number.NaN);
  const codes = new Uint8Array(n);
  const parts = new Array<string>(n);
  let length = 0;
  for (let j = 0; j < n; j += 1) {
    const r = kept[j];
    const path = table.paths[paths[r]];
    offsets[j] = length;
    length += path.length;
    parts[j] = path;
    const status = statuses[r];
    codes[j] = status;
    sizes[j] = status === deleted ? previous!.sizes[inPrevious[r]] : current.sizes[inCurrent[r]];
    if (status === modified) previousSizes[j] = previous!.sizes[inPrevious[r]];
  }
  offsets[n] = length;
  return { paths: codeUnits(parts, offsets), offsets, sizes, previousSizes, statuses: codes };
}

export type LeanViewRequest = { current: string; previous: string | null; locale: string; filter: FileFilter };

// The worker's versions by key, on one path table, and the last comparison made of them (a
// filter change repacks it without comparing again). Which versions it holds is its owner's
// choice (put and drop).
export class LeanSession {
  private readonly table = new PathTable();
  private readonly versions = new Map<string, LeanVersion>();
  private last: { current: string; previous: string | null; locale: string; compared: Compared } | null = null;
  private locale: string | null = null;

  has(key: string): boolean {
    return this.versions.has(key);
  }

  // A list as the core answers it: columns, or (the other answer) a list of entries.
  put(key: string, answer: FileColumns | SnapshotFileEntry[]): void {
    this.drop(key);
    const version = Array.isArray(answer) ? this.table.fromEntries(answer) : this.table.fromColumns(answer);
    this.versions.set(key, version);
  }

  // The same from the changes against a version held (or held when the load began).
  putChanges(key: string, base: LeanVersion, changes: FileChanges): void {
    const version = this.table.withChanges(base, changes);
    this.drop(key);
    this.versions.set(key, version);
  }

  get(key: string): LeanVersion | undefined {
    return this.versions.get(key);
  }

  // Places a list's new paths ahead of its comparison, in the locale last asked for.
  prepare(): void {
    if (this.locale !== null) this.table.order(this.locale);
  }

  drop(key: string): void {
    this.versions.delete(key);
    if (this.last && (this.last.current === key || this.last.previous === key)) this.last = null;
    // Paths of versions gone stay numbered: a load under way may build on a version dropped
    // meanwhile, and the few paths a history adds per version cost little.
  }

  // Fails when a list it names was never put, or has been dropped.
  view({ current, previous, locale, filter }: LeanViewRequest): { counts: ChangeCounts; packed: PackedRows } {
    this.locale = locale;
    let l = this.last;
    if (!l || l.current !== current || l.previous !== previous || l.locale !== locale) {
      const compared = compareLean(this.table, this.version(current), previous === null ? null : this.version(previous), locale);
      l = this.last = { current, previous, locale, compared };
    }
    return { counts: l.compared.counts, packed: packLean(this.table, l.compared, filter) };
  }

  private version(key: string): LeanVersion {
    const version = this.versions.get(key);
    if (!version) throw new Error(`no file list for ${key}`);
    return version;
  }
}
