// Preferences' own flows: the update check (automatic and manual), the download, the launch at
// login switch and the problem report. Each reports its outcome as the banner of its own words.
import { fetchReleaseManifest } from "../../api/releases";
import { getOnlineServices, type OnlineServices } from "../../api/services";
import { postSupportTicket } from "../../api/support";
import { openExternalUrl, setAutostartEnabled } from "../../api/system";
import { readLastUpdateCheck, storeLastUpdateCheck } from "../../lib/storage";
import type { AvailableUpdate, DeviceIdentity } from "../../lib/types";
import type { MainStoreApi } from "../../state/store";
import { descriptionLongEnough, refusalMessage, reportBody } from "./report";
import { texts } from "./texts";
import { checkForUpdate, type Message, type UpdateOutcome } from "./updateCheck";

// Longer than any healthy answer takes; after it a request counts as a network failure.
export const requestTimeoutMilliseconds = 20_000;

const noServices: OnlineServices = { web_site: "", support_service: "", support_key: "" };

// A core that cannot say counts as one whose build names no service.
async function onlineServices(): Promise<OnlineServices> {
  try {
    return { ...noServices, ...(await getOnlineServices()) };
  } catch {
    return noServices;
  }
}

export async function runUpdateCheck(identity: DeviceIdentity, forced: boolean): Promise<UpdateOutcome> {
  const { web_site } = await onlineServices();
  return checkForUpdate(identity, forced, {
    webSite: web_site,
    now: () => Date.now(),
    lastCheck: readLastUpdateCheck,
    recordCheck: storeLastUpdateCheck,
    fetchManifest: (site) => fetchReleaseManifest(site, requestTimeoutMilliseconds),
  });
}

// The check of every page load: only a found update counts; every other outcome is silent.
export async function automaticUpdateCheck(identity: DeviceIdentity): Promise<AvailableUpdate | null> {
  const outcome = await runUpdateCheck(identity, false);
  return outcome.kind === "available" ? outcome.update : null;
}

const say = (store: MainStoreApi, kind: "success" | "error" | "info", message: Message) =>
  store.getState().showBanner(kind, store.getState().t(message.pair, message.values));

// From Preferences: always fetches. A found update opens its dialog, unless the user has moved
// on to another overlay meanwhile (the header's pill still offers it then).
export async function manualUpdateCheck(store: MainStoreApi): Promise<void> {
  const { deviceIdentity: identity, updateChecking } = store.getState();
  if (!identity || updateChecking) return;
  store.getState().setSettingsFields({ updateChecking: true });
  let outcome: UpdateOutcome;
  try {
    outcome = await runUpdateCheck(identity, true);
  } finally {
    store.getState().setSettingsFields({ updateChecking: false });
  }
  const state = store.getState();
  if (outcome.kind === "available") {
    state.setSettingsFields({ availableUpdate: outcome.update });
    if (state.overlay === null || state.overlay === "preferences") state.openOverlay("update");
  } else if (outcome.kind === "upToDate") {
    say(store, "success", outcome.message);
  } else if (outcome.kind === "error") {
    say(store, "info", outcome.message);
  }
}

export async function openDownload(store: MainStoreApi): Promise<void> {
  const update = store.getState().availableUpdate;
  if (!update) return;
  store.getState().closeOverlay();
  try {
    await openExternalUrl(update.downloadUrl);
  } catch (error) {
    say(store, "error", { pair: texts.openFailed, values: { error: String(error) } });
  }
}

// Asks for the opposite of what the switch shows; the switch then shows what the core answers.
export async function switchLaunchAtLogin(store: MainStoreApi): Promise<void> {
  const shown = store.getState().autostartEnabled;
  try {
    const enabled = (await setAutostartEnabled(!shown)) === true;
    store.setState({ autostartEnabled: enabled });
    void store.getState().reloadLogs();
    say(store, "success", { pair: enabled ? texts.launchOn : texts.launchOff });
  } catch (error) {
    say(store, "error", { pair: texts.launchFailed, values: { error: String(error) } });
  }
}

// On any failure the form stays open with its text.
export async function submitReport(store: MainStoreApi): Promise<void> {
  const { deviceIdentity: identity, reportSending, reportText, reportCategory, language } = store.getState();
  if (!identity || reportSending) return;
  if (!descriptionLongEnough(reportText)) {
    say(store, "error", { pair: texts.tooShort });
    return;
  }
  store.getState().setSettingsFields({ reportSending: true });
  try {
    const { support_service, support_key } = await onlineServices();
    if (!support_service || !support_key) {
      say(store, "error", { pair: texts.submitFailed, values: { reason: store.getState().t(texts.noSupportService) } });
      return;
    }
    const body = reportBody({ category: reportCategory, text: reportText, language }, identity, store.getState().logs);
    let answer;
    try {
      answer = await postSupportTicket(support_service, support_key, body, requestTimeoutMilliseconds);
    } catch {
      say(store, "error", { pair: texts.supportUnreachable });
      return;
    }
    if (!answer.ok) {
      say(store, "error", refusalMessage(answer.status, answer.text));
      return;
    }
    const state = store.getState();
    state.setSettingsFields({ reportText: "" });
    if (state.overlay === "report") state.closeOverlay();
    say(store, "success", { pair: texts.submitted });
  } finally {
    store.getState().setSettingsFields({ reportSending: false });
  }
}
