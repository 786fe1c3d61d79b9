// The comparison off the page's thread: the worker parses the file lists it is sent (as the
// core's JSON text, so that the page never parses them), keeps them until told to drop them,
// and answers each view with its rows packed into transferable buffers.
import type { SnapshotFileEntry } from "../../lib/types";
import { ComparisonSession, type ViewRequest } from "./session";
import { packRows, transferablesOf, type PackedRows } from "./view";
import type { ChangeCounts } from "./compare";

export type WorkerRequest =
  | { type: "view"; id: number; request: ViewRequest; texts: Record<string, string> }
  | { type: "drop"; key: string };

export type WorkerAnswer =
  | { type: "view"; id: number; counts: ChangeCounts; packed: PackedRows }
  | { type: "error"; id: number; message: string };

type Scope = {
  onmessage: ((event: MessageEvent<WorkerRequest>) => void) | null;
  postMessage: (message: WorkerAnswer, transfer?: Transferable[]) => void;
};

const scope = self as unknown as Scope;
const session = new ComparisonSession();

scope.onmessage = ({ data }) => {
  if (data.type === "drop") {
    session.drop(data.key);
    return;
  }
  try {
    for (const [key, text] of Object.entries(data.texts)) session.put(key, JSON.parse(text) as SnapshotFileEntry[]);
    const { counts, items } = session.view(data.request);
    const packed = packRows(items);
    scope.postMessage({ type: "view", id: data.id, counts, packed }, transferablesOf(packed));
  } catch (error) {
    for (const key of Object.keys(data.texts)) session.drop(key);
    scope.postMessage({ type: "error", id: data.id, message: error instanceof Error ? error.message : String(error) });
  }
};
