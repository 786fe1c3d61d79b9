// The files of one profile's versions, fetched from the core when a comparison needs them and
// kept for the last few versions shown (the shown one, the one before it, and the neighbour a
// step back will ask for, fetched ahead). Small profiles are compared in the page; large ones in
// a worker, which then fetches and holds the lists itself while this side keeps their names.
import type { FileFilter } from "./compare";
import type { ListSource, WorkerAnswer, WorkerRequest } from "./compare.worker";
import { ComparisonSession } from "./session";
import { itemsView, packedView, type ComparedView } from "./view";

// The JSON text of a version's file list, as the core answers it.
export type FetchFilesText = (snapshotId: string) => Promise<string>;
// Where a worker can fetch that text itself; null when it cannot.
export type FilesAddress = (snapshotId: string) => string | null;
// Where it can fetch only how a version differs from another (`base`); null when it cannot, or
// when the version must come whole.
export type ChangesAddress = (snapshotId: string, base: string) => string | null;

export type ViewQuery = { current: string; previous: string | null; locale: string; filter: FileFilter };

export const keptVersions = 4;
// A worker holds a version as a few typed arrays (about 2 MB for 100,000 files), so it keeps
// more of them: a walk back towards the newest finds the versions it passed still there instead
// of asking the core for them again.
export const keptInWorker = 8;

// From how many files (in the largest version) comparisons leave the page's thread.
export const workerThreshold = 5000;

export function workersAvailable(): boolean {
  return typeof Worker !== "undefined";
}

function startWorker(): Worker {
  // Vite builds the worker as one classic script beside the page's own.
  return new Worker(new URL("./compare.worker.ts", import.meta.url));
}

type Waiting = { query: ViewQuery; fresh: string[]; resolve: (view: ComparedView) => void; reject: (error: unknown) => void };

export class VersionFiles {
  private readonly fetching = new Map<string, Promise<string>>();
  // Versions held by the session or the worker (or on their way there), least recently used first.
  private held: string[] = [];
  private readonly session = new ComparisonSession();
  private worker: Worker | null = null;
  private nextId = 1;
  private readonly waiting = new Map<number, Waiting>();

  constructor(
    private readonly fetchText: FetchFilesText,
    private inWorker: boolean,
    private readonly addressOf: FilesAddress = () => null,
    private readonly makeWorker: () => Worker = startWorker,
    private readonly changesAddressOf: ChangesAddress = () => null,
  ) {}

  get comparesInWorker(): boolean {
    return this.inWorker;
  }

  async view(query: ViewQuery): Promise<ComparedView> {
    const wanted = query.previous === null ? [query.current] : [query.current, query.previous];
    const missing = wanted.filter((key) => !this.held.includes(key));
    if (this.inWorker) {
      const lists: Record<string, ListSource> = {};
      // Each list may be taken as changes against one held, or one that comes before it here.
      const bases = [...this.held];
      for (const key of missing) {
        lists[key] = await this.source(key, bases);
        bases.push(key);
      }
      this.touch(wanted);
      return this.viewInWorker(query, lists);
    }
    const texts = await Promise.all(missing.map((key) => this.text(key)));
    // Another view may have brought the same version in while this one waited.
    const fresh: Record<string, string> = {};
    missing.forEach((key, i) => {
      if (!this.held.includes(key)) fresh[key] = texts[i];
    });
    this.touch(wanted);
    return this.viewHere(query, fresh);
  }

  // Brings a version in before it is asked for, keeping the versions of `shown` (the pair on
  // screen); a failure stays silent (the view that needs it will ask again and tell).
  async prefetch(key: string, shown: string[]): Promise<void> {
    if (this.held.includes(key)) return;
    if (this.inWorker) {
      const source = await this.source(key, this.held).catch(() => null);
      if (!source || this.held.includes(key)) return;
      this.ensureWorker().postMessage({ type: "load", key, source } satisfies WorkerRequest);
    } else {
      const text = await this.text(key).catch(() => null);
      if (text === null || this.held.includes(key)) return;
      try {
        this.session.put(key, JSON.parse(text));
      } catch {
        return;
      }
    }
    this.held.push(key);
    this.trim(shown);
  }

  dispose(): void {
    this.worker?.terminate();
    this.worker = null;
    for (const { reject } of this.waiting.values()) reject("disposed");
    this.waiting.clear();
  }

  // `bases`: versions the worker holds or will hold first, least recently used first; the most
  // recent is the likeliest neighbour.
  private async source(key: string, bases: string[]): Promise<ListSource> {
    const address = this.addressOf(key);
    if (address === null) return { text: await this.text(key) };
    const base = bases.filter((k) => k !== key).at(-1);
    const changes = base === undefined ? null : this.changesAddressOf(key, base);
    return changes === null || base === undefined ? { address } : { address, changes: { base, address: changes } };
  }

  private text(key: string): Promise<string> {
    let pending = this.fetching.get(key);
    if (!pending) {
      pending = this.fetchText(key).finally(() => this.fetching.delete(key));
      this.fetching.set(key, pending);
    }
    return pending;
  }

  // The wanted versions become the most recent; the oldest beyond the few kept are let go.
  private touch(wanted: string[]): void {
    this.held = [...this.held.filter((key) => !wanted.includes(key)), ...wanted];
    this.trim(wanted);
  }

  private trim(keep: string[]): void {
    while (this.held.length > (this.inWorker ? keptInWorker : keptVersions)) {
      const oldest = this.held.find((key) => !keep.includes(key));
      if (oldest === undefined) return;
      this.release(oldest);
    }
  }

  private release(key: string): void {
    this.held = this.held.filter((k) => k !== key);
    if (this.inWorker) this.worker?.postMessage({ type: "drop", key } satisfies WorkerRequest);
    else this.session.drop(key);
  }

  private viewHere(query: ViewQuery, fresh: Record<string, string>): ComparedView {
    try {
      for (const [key, text] of Object.entries(fresh)) this.session.put(key, JSON.parse(text));
      const { counts, items } = this.session.view(query);
      return itemsView(counts, items);
    } catch (error) {
      Object.keys(fresh).forEach((key) => this.release(key));
      throw error instanceof Error ? error.message : String(error);
    }
  }

  private viewInWorker(query: ViewQuery, lists: Record<string, ListSource>): Promise<ComparedView> {
    const worker = this.ensureWorker();
    const id = this.nextId++;
    return new Promise<ComparedView>((resolve, reject) => {
      this.waiting.set(id, { query, fresh: Object.keys(lists), resolve, reject });
      worker.postMessage({ type: "view", id, request: query, lists } satisfies WorkerRequest);
    });
  }

  private ensureWorker(): Worker {
    if (this.worker) return this.worker;
    const worker = this.makeWorker();
    worker.onmessage = ({ data }: MessageEvent<WorkerAnswer>) => {
      if (data.type === "load-failed") {
        this.held = this.held.filter((key) => key !== data.key);
        return;
      }
      const waiter = this.waiting.get(data.id);
      if (!waiter) return;
      this.waiting.delete(data.id);
      if (data.type === "view") {
        waiter.resolve(packedView(data.counts, data.packed));
        return;
      }
      // The worker dropped what it could not read; so must the list of what it holds.
      this.held = this.held.filter((key) => !waiter.fresh.includes(key));
      waiter.reject(data.message);
    };
    // A worker that cannot start or dies takes its lists with it: from then on the comparisons
    // run in the page, beginning with those that were waiting.
    worker.onerror = (event) => {
      event.preventDefault?.();
      worker.terminate();
      this.worker = null;
      this.inWorker = false;
      this.held = [];
      const waiting = [...this.waiting.values()];
      this.waiting.clear();
      for (const w of waiting) this.view(w.query).then(w.resolve, w.reject);
    };
    this.worker = worker;
    return worker;
  }
}
