// The check for a newer release: the 24 h throttle, the manifest's statuses and keys, the
// version compare and the download address for this machine. Pure but for what it is handed
// (the clock, the last-check store and the fetch), so every rule is a table of cases.
import type { TextPair, TextValues } from "../../lib/i18n";
import type { AvailableUpdate, DeviceIdentity } from "../../lib/types";
import { texts } from "./texts";

export const checkIntervalMilliseconds = 86_400_000;

export type Message = { pair: TextPair; values?: TextValues };

export type UpdateOutcome =
  | { kind: "skipped" }
  | { kind: "available"; update: AvailableUpdate }
  | { kind: "upToDate"; message: Message }
  | { kind: "error"; message: Message };

export type ManifestAnswer = { status: number; ok: boolean; text: string };

export type UpdateCheckDeps = {
  // "https://host[:port]" without a trailing slash; empty when the build names no web site.
  webSite: string;
  now: () => number;
  lastCheck: () => number;
  recordCheck: (milliseconds: number) => void;
  // Rejects on a network failure.
  fetchManifest: (webSite: string) => Promise<ManifestAnswer>;
};

const unreachable: UpdateOutcome = { kind: "error", message: { pair: texts.unreachable } };

export async function checkForUpdate(identity: DeviceIdentity, forced: boolean, deps: UpdateCheckDeps): Promise<UpdateOutcome> {
  if (!forced) {
    // A last check "in the future" (the clock was set back since) does not hold the check
    // off until that moment comes round.
    const elapsed = deps.now() - deps.lastCheck();
    if (elapsed >= 0 && elapsed < checkIntervalMilliseconds) return { kind: "skipped" };
  }
  if (!deps.webSite) return unreachable;

  let answer: ManifestAnswer;
  try {
    answer = await deps.fetchManifest(deps.webSite);
  } catch {
    return unreachable;
  }
  if (!answer.ok) {
    if (answer.status === 404) return { kind: "error", message: { pair: texts.noManifest } };
    return { kind: "error", message: { pair: texts.httpFailed, values: { status: answer.status } } };
  }
  const manifest = parseManifest(answer.text);
  if (!manifest) return unreachable;
  deps.recordCheck(deps.now());
  return outcomeOf(manifest, identity, deps.webSite);
}

export type Manifest = Record<string, unknown>;

// A manifest is a JSON object; any other body is no manifest.
export function parseManifest(body: string): Manifest | null {
  try {
    const value: unknown = JSON.parse(body);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Manifest) : null;
  } catch {
    return null;
  }
}

// The first of `keys` whose value is a text that is not blank, trimmed.
function firstText(record: Record<string, unknown>, ...keys: string[]): string | undefined {
  for (const key of keys) {
    const value = record[key];
    if (typeof value === "string" && value.trim() !== "") return value.trim();
  }
  return undefined;
}

export function outcomeOf(manifest: Manifest, identity: DeviceIdentity, webSite: string): UpdateOutcome {
  const newest = firstText(manifest, "version", "tag_name") ?? "";
  if (newest === "") return { kind: "upToDate", message: { pair: texts.upToDate } };
  if (!isNewer(newest, identity.app_version))
    return { kind: "upToDate", message: { pair: texts.upToDateVersion, values: { version: identity.app_version } } };
  const version = withoutV(newest);
  return {
    kind: "available",
    update: {
      version,
      tagName: firstText(manifest, "tag_name") ?? `v${version}`,
      releaseNotes: firstText(manifest, "release_notes", "body") ?? "",
      downloadUrl: downloadAddress(manifest, identity, webSite),
      publishedAt: firstText(manifest, "published_at") ?? null,
    },
  };
}

export function withoutV(version: string): string {
  return /^[vV]/.test(version) ? version.slice(1) : version;
}

// "v1.2.3" → [1, 2, 3]; a part that is not a plain decimal number counts as 0.
export function versionParts(version: string): number[] {
  return withoutV(version.trim())
    .split(".")
    .map((part) => (/^\d+$/.test(part) ? Number(part) : 0));
}

// Negative, zero or positive as `a` is older than, the same as or newer than `b`; missing parts
// count as 0, so 1.2 and 1.2.0 are the same version.
export function compareVersions(a: string, b: string): number {
  const left = versionParts(a);
  const right = versionParts(b);
  for (let i = 0; i < Math.max(left.length, right.length); i += 1) {
    const difference = (left[i] ?? 0) - (right[i] ?? 0);
    if (difference !== 0) return Math.sign(difference);
  }
  return 0;
}

export const isNewer = (newest: string, current: string): boolean => compareVersions(newest, current) > 0;

// The manifest's page for everyone, unless `downloads` has this machine's own installer. A Mac
// on Apple silicon runs the Intel build too; a Linux machine gets only its own architecture.
export function downloadAddress(manifest: Manifest, identity: DeviceIdentity, webSite: string): string {
  let address = firstText(manifest, "download_url", "html_url") ?? `${webSite}/`;
  const downloads = manifest.downloads;
  if (downloads === null || typeof downloads !== "object" || Array.isArray(downloads)) return address;
  const entries = downloads as Record<string, unknown>;
  const arm = identity.arch === "aarch64";
  const candidates =
    identity.os === "windows"
      ? ["windows_x64"]
      : identity.os === "macos"
        ? arm ? ["macos_arm64", "macos_x64"] : ["macos_x64"]
        : identity.os === "linux"
          ? arm ? ["linux_arm64"] : identity.arch === "x86_64" ? ["linux_x64"] : []
          : [];
  address = firstText(entries, ...candidates) ?? address;
  return address;
}
