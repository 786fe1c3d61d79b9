// The file lists of a few versions, with the locale order found for each, and the last
// comparison made of them: the same work whether it runs in the page or in the worker. Which
// lists it holds is its owner's choice (put and drop); it keeps nothing it was not given.
import type { SnapshotFileEntry } from "../../lib/types";
import { compareVersions, filterItems, pathCompare, pathIndex, type ComparedFile, type Comparison, type FileFilter, type PathCompare, type PathOrder } from "./compare";

export type ViewRequest = { current: string; previous: string | null; locale: string; filter: FileFilter };
export type ComparedItems = { counts: Comparison["counts"]; items: ComparedFile[] };

type Last = { current: string; previous: string | null; locale: string; comparison: Comparison; lowered: string[] | null };

export class ComparisonSession {
  private readonly lists = new Map<string, SnapshotFileEntry[]>();
  // Per list, per locale.
  private readonly orders = new Map<string, Map<string, PathOrder>>();
  private readonly compares = new Map<string, PathCompare>();
  // Per list, where each path stands: made once, while the list waits to be compared.
  private readonly indexes = new Map<string, Map<string, number>>();
  private last: Last | null = null;

  has(key: string): boolean {
    return this.lists.has(key);
  }

  put(key: string, files: SnapshotFileEntry[]): void {
    this.lists.set(key, files);
    this.indexes.delete(key);
  }

  // Does ahead what the list's comparison with the next newer version will need.
  prepare(key: string): void {
    const files = this.lists.get(key);
    if (files && !this.indexes.has(key)) this.indexes.set(key, pathIndex(files));
  }

  drop(key: string): void {
    this.lists.delete(key);
    this.orders.delete(key);
    this.indexes.delete(key);
    if (this.last && (this.last.current === key || this.last.previous === key)) this.last = null;
  }

  // Fails when a list it names was never put, or has been dropped.
  view({ current, previous, locale, filter }: ViewRequest): ComparedItems {
    const last = this.compared(current, previous, locale);
    if (filter.search.trim() !== "" && !last.lowered) last.lowered = last.comparison.items.map((i) => i.relative_path.toLowerCase());
    return { counts: last.comparison.counts, items: filterItems(last.comparison.items, filter, last.lowered ?? undefined) };
  }

  private compared(current: string, previous: string | null, locale: string): Last {
    const l = this.last;
    if (l && l.current === current && l.previous === previous && l.locale === locale) return l;
    const currentFiles = this.list(current);
    const previousFiles = previous === null ? null : this.list(previous);
    if (previous !== null) this.prepare(previous);
    const { orders, ...comparison } = compareVersions(
      currentFiles,
      previousFiles,
      this.compareFor(locale),
      { current: this.orders.get(current)?.get(locale), previous: previous === null ? undefined : this.orders.get(previous)?.get(locale) },
      previous === null ? undefined : this.indexes.get(previous),
    );
    if (orders.current) this.keepOrder(current, locale, orders.current);
    if (previous !== null && orders.previous) this.keepOrder(previous, locale, orders.previous);
    this.last = { current, previous, locale, comparison, lowered: null };
    return this.last;
  }

  private list(key: string): SnapshotFileEntry[] {
    const files = this.lists.get(key);
    if (!files) throw new Error(`no file list for ${key}`);
    return files;
  }

  private compareFor(locale: string): PathCompare {
    let compare = this.compares.get(locale);
    if (!compare) this.compares.set(locale, (compare = pathCompare(locale)));
    return compare;
  }

  private keepOrder(key: string, locale: string, order: PathOrder): void {
    let byLocale = this.orders.get(key);
    if (!byLocale) this.orders.set(key, (byLocale = new Map()));
    byLocale.set(locale, order);
  }
}
