import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import type { WorkerAnswer, WorkerRequest } from "./compare.worker";

// The worker's handler runs here on the test's own `self`, its answers caught on the way out.
const answers: WorkerAnswer[] = [];
const send = (data: WorkerRequest) => (self as unknown as { onmessage: (e: { data: WorkerRequest }) => void }).onmessage({ data });
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const list = (...paths: string[]) => JSON.stringify(paths.map((relative_path) => ({ relative_path, size_bytes: 1, modified_at: "t" })));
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
  it("fetches its lists, and a view waits for a list that is still on its way", async () => {
    let release: (r: Response) => void = () => undefined;
    const fetch = vi.fn((address: string) =>
      address === "/v1" ? new Promise<Response>((resolve) => (release = resolve)) : Promise.resolve(new Response(list("a", "b"))),
    );
    vi.stubGlobal("fetch", fetch);
    send({ type: "load", key: "v1", source: { address: "/v1" } });
    send({ type: "view", id: 1, request: request("v2", "v1"), lists: { v2: { address: "/v2" } } });
    await settle();
    expect(answers).toEqual([]);
    release(new Response(list("a")));
    await settle();
    await settle();
    expect(answers).toMatchObject([{ type: "view", id: 1, counts: { added: 1, modified: 0, deleted: 0 } }]);
    expect(fetch).toHaveBeenCalledTimes(2);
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
