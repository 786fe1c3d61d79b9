// The release manifest on the product web site.
import { fetchText, type FetchedText } from "./http";

export const releaseManifestPath = "/releases/harborkeep/latest.json";

export function fetchReleaseManifest(webSite: string, timeoutMs: number): Promise<FetchedText> {
  return fetchText(`${webSite}${releaseManifestPath}`, { method: "GET", headers: { Accept: "application/json" } }, timeoutMs);
}
