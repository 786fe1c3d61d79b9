import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { columnsOf } from "./columns";
import type { WorkerAnswer, WorkerRequest } from "./compare.worker";

// The worker's handler runs here on the test's own `self`, its answers caught on the way out.
const answers: WorkerAnswer[] = [];
const send = (data: WorkerRequest) => (self as unknown as { onmessage: (e: { data: WorkerRequest }) => void }).onmessage({ data });
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const entries = (...paths: string[]) => paths.map((relative_path) => ({ relative_path, size_bytes: 1, modified_at: "t" }));
const list = (...paths: string[]) => JSON.stringify(entries(...paths));
const request = (current: string, previous: string | null) => ({ current, previous, locale: "en-US", filter: { changedOnly: false, search: "" } });

beforeAll(async () => {
  await import("./compare.worker");
});
beforeEach(() => {
  vi.spyOn(self, "postMessage").mockImplementation(((message: WorkerAnswer) => answers.push(message)) as typeof self.postMessage);
});
afterEach(() => {
  answers.length = 0;
  vi.unstubAllGlobals();
});

describe("the comparison worker", () => {
  it("fetches its lists (columns or entries), and a view waits for a list that is still on its way", async () => {
    let release: (r: Response) => void = () => undefined;
    const fetch = vi.fn((address: string) =>
      address === "/v1" ? new Promise<Response>((resolve) => (release = resolve)) : Promise.resolve(new Response(JSON.stringify(columnsOf(entries("d/a", "b"))))),
    );
    vi.stubGlobal("fetch", fetch);
    send({ type: "load", key: "v1", source: { address: "/v1" } });
    send({ type: "view", id: 1, request: request("v2", "v1"), lists: { v2: { address: "/v2" } } });
    await settle();
    expect(answers).toEqual([]);
    release(new Response(list("d/a")));
    await settle();
    await settle();
    expect(answers).toMatchObject([{ type: "view", id: 1, counts: { added: 1, modified: 0, deleted: 0 } }]);
    expect(fetch).toHaveBeenCalledTimes(2);
  });

  it("takes a list as changes against one it holds, and whole when the changes cannot be had", async () => {
    const fetch = vi.fn(async (address: string) =>
      address === "/v1"
        ? new Response(list("a", "gone"))
        : address === "/v2-from-v1"
          ? new Response(JSON.stringify({ base: "w1", changed: columnsOf(entries("new")), removed: ["gone"] }))
          : address === "/v3"
            ? new Response(list("a", "new", "w3"))
            : new Response("找不到指定的快照版本：v1", { status: 422 }),
    );
    vi.stubGlobal("fetch", fetch);
    send({ type: "view", id: 4, request: request("w2", "w1"), lists: { w1: { address: "/v1" }, w2: { address: "/v2", changes: { base: "w1", address: "/v2-from-v1" } } } });
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    expect(answers[0]).toMatchObject({ type: "view", counts: { added: 1, modified: 0, deleted: 1 } });
    send({ type: "view", id: 5, request: request("w3", "w2"), lists: { w3: { address: "/v3", changes: { base: "w2", address: "/v3-from-v2" } } } });
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    expect(answers[1]).toMatchObject({ type: "view", counts: { added: 1, modified: 0, deleted: 0 } });
    expect(fetch.mock.calls.map(([address]) => address)).toEqual(["/v2-from-v1", "/v1", "/v3-from-v2", "/v3"]);
    for (const key of ["w1", "w2", "w3"]) send({ type: "drop", key });
  });

  it("asks for the changes while the base they are against is still on its way", async () => {
    let release: (r: Response) => void = () => undefined;
    const fetch = vi.fn((address: string) =>
      address === "/x1"
        ? new Promise<Response>((resolve) => (release = resolve))
        : Promise.resolve(new Response(JSON.stringify({ base: "x1", changed: columnsOf(entries("new")), removed: [] }))),
    );
    vi.stubGlobal("fetch", fetch);
    send({ type: "view", id: 6, request: request("x1", "x2"), lists: { x1: { address: "/x1" }, x2: { address: "/x2", changes: { base: "x1", address: "/x2-from-x1" } } } });
    await settle();
    expect(fetch.mock.calls.map(([address]) => address)).toEqual(["/x1", "/x2-from-x1"]);
    expect(answers).toEqual([]);
    release(new Response(list("a")));
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    expect(answers[0]).toMatchObject({ type: "view", counts: { added: 0, modified: 0, deleted: 1 } });
    for (const key of ["x1", "x2"]) send({ type: "drop", key });
  });

  it("answers the core's error text when a fetch is refused, and drops what it could not read", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("找不到指定的快照版本：v9", { status: 422 })));
    send({ type: "view", id: 2, request: request("v9", null), lists: { v9: { address: "/v9" } } });
    await settle();
    await settle();
    expect(answers).toEqual([{ type: "error", id: 2, message: "找不到指定的快照版本：v9" }]);
    send({ type: "view", id: 3, request: request("v9", null), lists: {} });
    await settle();
    expect(answers[1]).toMatchObject({ type: "error", id: 3 });
  });
});
