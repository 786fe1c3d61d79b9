// The comparison off the page's thread: the worker fetches (or is sent) the file lists as the
// core's JSON text, parses them, keeps them until told to drop them, and answers each view with
// its rows packed into transferable buffers.
import type { SnapshotFileEntry } from "../../lib/types";
import type { ChangeCounts } from "./compare";
import { ComparisonSession, type ViewRequest } from "./session";
import { packRows, transferablesOf, type PackedRows } from "./view";

// Where a list comes from: its text, or the address the worker fetches it from.
export type ListSource = { text: string } | { address: string };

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
const session = new ComparisonSession();
// Lists on their way in, so that a view waits for a load already under way.
const loading = new Map<string, Promise<void>>();

async function parsed(source: ListSource): Promise<SnapshotFileEntry[]> {
  if ("text" in source) return JSON.parse(source.text) as SnapshotFileEntry[];
  const response = await fetch(source.address);
  if (!response.ok) throw await response.text();
  return (await response.json()) as SnapshotFileEntry[];
}

function load(key: string, source: ListSource): Promise<void> {
  let pending = loading.get(key);
  if (!pending) {
    pending = parsed(source)
      .then((files) => {
        if (loading.get(key) === pending) session.put(key, files);
      })
      .finally(() => {
        if (loading.get(key) === pending) loading.delete(key);
      });
    loading.set(key, pending);
  }
  return pending;
}

async function view(data: Extract<WorkerRequest, { type: "view" }>) {
  const keys = [data.request.current, ...(data.request.previous === null ? [] : [data.request.previous])];
  try {
    await Promise.all(keys.map((key) => loading.get(key) ?? (session.has(key) ? undefined : load(key, data.lists[key] ?? missing(key)))));
    const { counts, items } = session.view(data.request);
    const packed = packRows(items);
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
      () => session.prepare(data.key),
      () => scope.postMessage({ type: "load-failed", key: data.key }),
    );
  } else {
    void view(data);
  }
};
