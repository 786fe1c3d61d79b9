// Requests the page sends itself to the maker's online services. No cookies, no referrer and
// no cache: the answers are small and must be current.
export type FetchedText = { status: number; ok: boolean; text: string };

// Resolves with any answer of the server, whatever its status; rejects on a network failure,
// a refused certificate, or when `timeoutMs` passes first (so a dead network never leaves a
// button spinning).
export async function fetchText(url: string, init: RequestInit, timeoutMs: number): Promise<FetchedText> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await fetch(url, { ...init, cache: "no-store", credentials: "omit", referrerPolicy: "no-referrer", signal: controller.signal });
    return { status: response.status, ok: response.ok, text: await response.text() };
  } finally {
    clearTimeout(timer);
  }
}
