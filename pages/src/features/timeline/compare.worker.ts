// The comparison off the page's thread: the worker fetches (or is sent) the file lists as the
// core's JSON text (columns, or a list of entries), keeps them in their lean form (columns.ts)
// until told to drop them, and answers each view with its rows packed into transferable
// buffers.
import type { SnapshotFileEntry } from "../../lib/types";
import { LeanSession, type FileChanges, type FileColumns, type LeanViewRequest as ViewRequest } from "./columns";
import type { ChangeCounts } from "./compare";
import { transferablesOf, type PackedRows } from "./view";

// Where a list comes from: its text, or the address the worker fetches it from; and, when the
// worker holds a version near it, where to fetch only how it differs from that one.
export type ListSource = { text: string } | { address: string; changes?: { base: string; address: string } };

export type WorkerRequest =
  | { type: "view"; id: number; request: ViewRequest; lists: Record<string, ListSource> }
  // Brings a list in ahead of its view; a failure only drops it (the view will ask again).
  | { type: "load"; key: string; source: ListSource }
  | { type: "drop"; key: string };

export type WorkerAnswer =
  | { type: "view"; id: number; counts: ChangeCounts; packed: PackedRows }
  | { type: "error"; id: number; message: string }
  | { type: "load-failed"; key: string };

type Scope = {
  onmessage: ((event: MessageEvent<WorkerRequest>) => void) | null;
  postMessage: (message: WorkerAnswer, transfer?: Transferable[]) => void;
};

const scope = self as unknown as Scope;
const session = new LeanSession();
// Lists on their way in, so that a view waits for a load already under way.
const loading = new Map<string, Promise<void>>();

type Answer = FileColumns | SnapshotFileEntry[];

async function fetched<T>(address: string): Promise<T> {
  const response = await fetch(address);
  if (!response.ok) throw await response.text();
  return (await response.json()) as T;
}

// The changes against a base are taken when the base is (or was, when the load began) held;
// any failure of that way falls back to the whole list.
async function loaded(key: string, source: ListSource): Promise<void> {
  if ("text" in source) return session.put(key, JSON.parse(source.text) as Answer);
  if (source.changes) {
    // The changes need only the base's name, not its list: they come in while the base does
    // (on a first view, the core makes both at once).
    const coming = fetched<FileChanges>(source.changes.address);
    coming.catch(() => undefined);
    await loading.get(source.changes.base)?.catch(() => undefined);
    const base = session.get(source.changes.base);
    if (base) {
      try {
        const changes = await coming;
        if (loading.get(key) === undefined) return; // dropped meanwhile
        return session.putChanges(key, base, changes);
      } catch {
        // the whole list, below
      }
    }
  }
  const answer = await fetched<Answer>(source.address);
  if (loading.get(key) !== undefined) session.put(key, answer);
}

function load(key: string, source: ListSource): Promise<void> {
  let pending = loading.get(key);
  if (!pending) {
    const started: Promise<void> = Promise.resolve()
      .then(() => loaded(key, source))
      .finally(() => {
        if (loading.get(key) === started) loading.delete(key);
      });
    pending = started;
    loading.set(key, pending);
  }
  return pending;
}

async function view(data: Extract<WorkerRequest, { type: "view" }>) {
  const keys = [data.request.current, ...(data.request.previous === null ? [] : [data.request.previous])];
  try {
    await Promise.all(keys.map((key) => loading.get(key) ?? (session.has(key) ? undefined : load(key, data.lists[key] ?? missing(key)))));
    const { counts, packed } = session.view(data.request);
    scope.postMessage({ type: "view", id: data.id, counts, packed }, transferablesOf(packed));
  } catch (error) {
    for (const key of Object.keys(data.lists)) session.drop(key);
    scope.postMessage({ type: "error", id: data.id, message: error instanceof Error ? error.message : String(error) });
  }
}

function missing(key: string): never {
  throw new Error(`no file list for ${key}`);
}

scope.onmessage = ({ data }) => {
  if (data.type === "drop") {
    loading.delete(data.key);
    session.drop(data.key);
  } else if (data.type === "load") {
    load(data.key, data.source).then(
      () => session.prepare(),
      () => scope.postMessage({ type: "load-failed", key: data.key }),
    );
  } else {
    void view(data);
  }
};
