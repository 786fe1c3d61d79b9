// The main window's page: its store and start sequence, the header over the current view, the
// one overlay shown, and the banner and progress panel floating above everything.
import { useState } from "react";

import { Banner } from "../components/Banner";
import { ProgressPanel } from "../components/ProgressPanel";
import { Header } from "../features/dashboard/Header";
import { HomeView } from "../features/dashboard/HomeView";
import { LanguageContext } from "../lib/i18n";
import { MainStoreProvider, useMain } from "../state/context";
import { useMainStart, type AutomaticUpdateCheck } from "../state/start";
import { createMainStore, type MainStoreApi } from "../state/store";
import { Overlays } from "./Overlays";
import { automaticUpdateCheck } from "./slots/settings";
import { TimelineSlot } from "./slots/timeline";

type Props = {
  // Tests hand in their own store and check; the application makes both here.
  store?: MainStoreApi;
  updateCheck?: AutomaticUpdateCheck;
};

export function MainPage({ store: given, updateCheck = automaticUpdateCheck }: Props) {
  const [store] = useState(() => given ?? createMainStore());
  useMainStart(store, updateCheck);
  return (
    <MainStoreProvider store={store}>
      <Page />
    </MainStoreProvider>
  );
}

function Page() {
  const language = useMain((s) => s.language);
  const view = useMain((s) => s.view);
  const banner = useMain((s) => s.banner);
  const progress = useMain((s) => s.progress);
  const pauseOrResume = useMain((s) => s.pauseOrResume);
  const cancelRunning = useMain((s) => s.cancelRunning);
  return (
    <LanguageContext.Provider value={language}>
      <div className="flex min-h-screen flex-col">
        <Header />
        <main className="flex-1">{view === "home" ? <HomeView /> : <TimelineSlot />}</main>
      </div>
      <Overlays />
      {progress && <ProgressPanel progress={progress} onPauseResume={() => void pauseOrResume()} onCancel={() => void cancelRunning()} />}
      <Banner banner={banner} />
    </LanguageContext.Provider>
  );
}
