import { describe, expect, it } from "vitest";

import type { SnapshotFileEntry } from "../../lib/types";
import type { WorkerAnswer, WorkerRequest } from "./compare.worker";
import { ComparisonSession } from "./session";
import { packRows } from "./view";
import { keptInWorker, keptVersions, VersionFiles } from "./versionFiles";

const list = (id: string): SnapshotFileEntry[] => [
  { relative_path: "same.txt", size_bytes: 1, modified_at: "t" },
  { relative_path: `${id}.txt`, size_bytes: 2, modified_at: "t" },
];
const filter = { changedOnly: false, search: "" };
const query = (current: string, previous: string | null) => ({ current, previous, locale: "en-US", filter });

function fetcher() {
  const fetched: string[] = [];
  const fetch = async (id: string) => {
    fetched.push(id);
    return JSON.stringify(list(id));
  };
  return { fetched, fetch };
}

// Stands in for the worker: the same session behind messages, answering on a later turn.
class FakeWorker {
  onmessage: ((event: MessageEvent<WorkerAnswer>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  readonly received: WorkerRequest[] = [];
  private readonly session = new ComparisonSession();
  crash = false;
  postMessage(message: WorkerRequest) {
    this.received.push(message);
    if (message.type === "drop") return this.session.drop(message.key);
    if (message.type === "load") return this.session.put(message.key, JSON.parse((message.source as { text: string }).text));
    queueMicrotask(() => {
      if (this.crash) return this.onerror?.({ message: "out of memory", preventDefault() {} } as ErrorEvent);
      for (const [key, source] of Object.entries(message.lists)) this.session.put(key, JSON.parse((source as { text: string }).text));
      const { counts, items } = this.session.view(message.request);
      this.onmessage?.({ data: { type: "view", id: message.id, counts, packed: packRows(items) } } as MessageEvent<WorkerAnswer>);
    });
  }
  terminate() {}
}

describe("the versions' file lists", () => {
  it("fetches each version once while it is among the last few shown", async () => {
    const { fetched, fetch } = fetcher();
    const files = new VersionFiles(fetch, false);
    await files.view(query("v5", "v4"));
    await files.view(query("v4", "v3"));
    await files.view(query("v5", "v4"));
    expect(fetched).toEqual(["v5", "v4", "v3"]);
    await files.view(query("v2", "v1")); // five versions seen: the least recently shown goes
    await files.view(query("v5", "v4"));
    await files.view(query("v3", "v2"));
    expect(fetched.slice(3)).toEqual(["v2", "v1", "v3"]);
    expect(keptVersions).toBe(4);
  });

  it("sends a worker each list once, tells it what to drop, and compares in the page when it dies", async () => {
    const { fetched, fetch } = fetcher();
    const worker = new FakeWorker();
    const files = new VersionFiles(fetch, true, () => null, () => worker as unknown as Worker);
    const view = await files.view(query("v3", "v2"));
    expect([view.counts, view.row(0)]).toEqual([{ added: 1, modified: 0, deleted: 1 }, { relative_path: "v3.txt", size_bytes: 2, status: "added" }]);
    await files.view(query("v2", "v1"));
    const sent = worker.received.flatMap((m) => (m.type === "view" ? Object.keys(m.lists) : []));
    expect(sent).toEqual(["v3", "v2", "v1"]);
    await files.view(query("v9", "v8"));
    await files.view(query("v7", "v6"));
    expect(worker.received.filter((m) => m.type === "drop")).toEqual([]); // seven held
    await files.view(query("v5", "v4"));
    expect(worker.received.filter((m) => m.type === "drop")).toEqual([{ type: "drop", key: "v3" }]);
    expect(keptInWorker).toBe(8);

    worker.crash = true;
    const after = await files.view(query("v2", "v1"));
    expect(files.comparesInWorker).toBe(false);
    expect(after.length).toBe(3);
    expect(fetched.slice(-2)).toEqual(["v2", "v1"]); // the worker's lists went with it
  });

  it("asks the worker for a version as changes against the likeliest neighbour it holds", async () => {
    const received: WorkerRequest[] = [];
    const worker = {
      onmessage: null as ((event: MessageEvent<WorkerAnswer>) => void) | null,
      postMessage(message: WorkerRequest) {
        received.push(message);
        if (message.type === "view")
          queueMicrotask(() => this.onmessage?.({ data: { type: "view", id: message.id, counts: { added: 0, modified: 0, deleted: 0 }, packed: packRows([]) } } as MessageEvent<WorkerAnswer>));
      },
      terminate() {},
    };
    const changes = (id: string, base: string) => (id === "v1" ? null : `/${id}-from-${base}`);
    const files = new VersionFiles(async () => "[]", true, (id) => `/${id}`, () => worker as unknown as Worker, changes);
    await files.view(query("v4", "v3"));
    await files.prefetch("v2", ["v4", "v3"]);
    await files.view(query("v2", "v1"));
    const sources = received.flatMap((m) => (m.type === "view" ? Object.entries(m.lists) : m.type === "load" ? [[m.key, m.source] as const] : []));
    expect(sources).toEqual([
      ["v4", { address: "/v4" }], // nothing held yet
      ["v3", { address: "/v3", changes: { base: "v4", address: "/v3-from-v4" } }],
      ["v2", { address: "/v2", changes: { base: "v3", address: "/v2-from-v3" } }],
      ["v1", { address: "/v1" }], // the caller wants it whole
    ]);
  });

  it("fetches the version a step back will want ahead, never letting the shown pair go", async () => {
    const { fetched, fetch } = fetcher();
    const files = new VersionFiles(fetch, false);
    await files.view(query("v9", "v8"));
    await files.view(query("v8", "v7"));
    await files.view(query("v7", "v6"));
    await files.prefetch("v5", ["v7", "v6"]);
    await files.prefetch("v4", ["v7", "v6"]); // a fifth version: v8 goes, not the pair shown
    expect(fetched).toEqual(["v9", "v8", "v7", "v6", "v5", "v4"]);
    await files.view(query("v6", "v5"));
    await files.view(query("v7", "v6"));
    expect(fetched).toHaveLength(6);
  });

  it("fails a view whose list cannot be read, and fetches it again next time", async () => {
    let broken = true;
    const files = new VersionFiles(async (id) => (broken && id === "v1" ? "{not json" : JSON.stringify(list(id))), false);
    await expect(files.view(query("v2", "v1"))).rejects.toBeTypeOf("string");
    broken = false;
    await expect(files.view(query("v2", "v1"))).resolves.toMatchObject({ length: 3 });
  });
});
