// The main window's page: the persisted choices (language, theme, notch mode), the header and
// the current view. Later views (timeline, editor, preferences) mount beside the home view.
import { useEffect, useState } from "react";
import { Languages, ShieldCheck } from "lucide-react";

import { HomePage } from "../features/home/HomePage";
import { invoke, listen } from "../lib/bridge";
import { LanguageContext, readLanguage, storeLanguage, text, type Language } from "../lib/i18n";
import { applyTheme, readThemeMode, themeKey } from "../lib/theme";
import { texts } from "./texts";

export const notchModeKey = "tdw_notch_mode";
const shownEvents = ["operation-progress", "notch-update"];
const keptEvents = 20;

function readNotchMode(): string {
  const stored = window.localStorage.getItem(notchModeKey);
  return stored === "smart" || stored === "always" || stored === "off" ? stored : "smart";
}

export function MainPage() {
  const [language, setLanguage] = useState<Language>(readLanguage);
  const [events, setEvents] = useState<string[]>([]);

  useEffect(() => storeLanguage(language), [language]);

  useEffect(() => {
    const mode = readThemeMode();
    window.localStorage.setItem(themeKey, mode);
    const notchMode = readNotchMode();
    window.localStorage.setItem(notchModeKey, notchMode);
    invoke("set_notch_mode", { mode: notchMode }).catch(() => undefined);
    return applyTheme(mode);
  }, []);

  useEffect(() => {
    const ends = shownEvents.map((name) =>
      listen(name, (message) =>
        setEvents((list) => [`${message.event} ${JSON.stringify(message.payload)}`, ...list].slice(0, keptEvents)),
      ),
    );
    return () => ends.forEach((end) => void end.then((stop) => stop()));
  }, []);

  return (
    <LanguageContext.Provider value={language}>
      <div className="min-h-screen">
        <header className="sticky top-0 z-10 flex items-center gap-3 border-b border-zinc-200 bg-white/80 px-6 py-3 backdrop-blur dark:border-zinc-700 dark:bg-zinc-900/80">
          <ShieldCheck className="h-6 w-6 text-sky-500" aria-hidden />
          <div className="flex-1">
            <h1 className="text-lg font-bold">Harborkeep</h1>
            <p className="text-xs text-zinc-500">{text(texts.tagline, language)}</p>
          </div>
          <button
            type="button"
            onClick={() => setLanguage(language === "en" ? "zh-Hant" : "en")}
            className="flex items-center gap-1 rounded-lg px-3 py-1.5 text-sm hover:bg-zinc-100 dark:hover:bg-zinc-800"
          >
            <Languages className="h-4 w-4" aria-hidden />
            {text(texts.language, language)}
          </button>
        </header>
        <main>
          <HomePage />
          <section className="mx-auto max-w-4xl px-6 pb-6">
            <h2 className="mb-2 text-sm font-semibold text-zinc-500">{text(texts.events, language)}</h2>
            <ol data-testid="received-events" className="space-y-1 font-mono text-xs text-zinc-500">
              {events.length === 0 ? <li>{text(texts.noEvents, language)}</li> : events.map((line, i) => <li key={i}>{line}</li>)}
            </ol>
          </section>
        </main>
      </div>
    </LanguageContext.Provider>
  );
}
