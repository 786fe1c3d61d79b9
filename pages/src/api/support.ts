// The problem report, posted to the support service's function with the service's
// publishable client key.
import { fetchText, type FetchedText } from "./http";

export const supportFunctionPath = "/functions/v1/submit-bug-report";

export function postSupportTicket(service: string, key: string, body: unknown, timeoutMs: number): Promise<FetchedText> {
  return fetchText(
    `${service}${supportFunctionPath}`,
    { method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json", apikey: key }, body: JSON.stringify(body) },
    timeoutMs,
  );
}
