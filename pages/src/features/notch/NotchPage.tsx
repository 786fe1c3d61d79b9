// The notch window's page: a dark status pill over a transparent window, showing the last
// "notch-update" as it came. A click on the pill brings up the main window; its pause button
// only pauses or resumes. The language follows the main window's choice through the storage
// events between the two documents.
import { AlertTriangle, CheckCircle2, History, Pause, Play } from "lucide-react";
import { useEffect, useState, type MouseEvent } from "react";

import { pauseOperation, resumeOperation } from "../../api/operations";
import { showMainWindow } from "../../api/system";
import { IconBadge } from "../../components/IconBadge";
import { useBridgeEvent } from "../../hooks/useBridgeEvent";
import { LanguageContext, text, useText } from "../../lib/i18n";
import { languageKey, readLanguage, type Language } from "../../lib/storage";
import type { NotchPayload } from "../../lib/types";
import { texts } from "./texts";

// A bar that shows it has started: at least 4 % filled.
export function notchBarPercent(percent: number): number {
  return Math.min(100, Math.max(4, percent));
}

export function NotchPage() {
  const [language, setLanguage] = useState<Language>(readLanguage);
  // The placeholder keeps the language of the page's start.
  const [payload, setPayload] = useState<NotchPayload>(() => ({
    status: "working",
    title: "Harborkeep",
    subtitle: text(texts.preparing, readLanguage()),
    percent: 0,
  }));

  useEffect(() => {
    const root = document.documentElement;
    root.classList.add("notch-transparent");
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === languageKey) setLanguage(readLanguage());
    };
    window.addEventListener("storage", onStorage);
    return () => {
      window.removeEventListener("storage", onStorage);
      root.classList.remove("notch-transparent");
    };
  }, []);

  useBridgeEvent("notch-update", setPayload);

  return (
    <LanguageContext.Provider value={language}>
      <Pill payload={payload} onStatus={(status) => setPayload((p) => ({ ...p, status }))} />
    </LanguageContext.Provider>
  );
}

function Pill({ payload, onStatus }: { payload: NotchPayload; onStatus: (status: string) => void }) {
  const t = useText();
  const { status, percent } = payload;
  const active = status === "working" || status === "paused";
  const paused = status === "paused";

  // Whatever crosses this (the core's next event) wins; a refusal changes nothing.
  const pauseOrResume = (e: MouseEvent) => {
    e.stopPropagation();
    (paused ? resumeOperation() : pauseOperation()).then(() => onStatus(paused ? "working" : "paused"), () => undefined);
  };

  return (
    <div className="flex h-screen select-none justify-center pt-1">
      <div
        data-testid="notch-pill"
        data-status={status}
        title={t(texts.openMain)}
        onClick={() => showMainWindow().catch(() => undefined)}
        className="h-fit w-[320px] cursor-pointer rounded-[24px] bg-black/[0.92] px-4 py-2.5 text-white shadow-2xl shadow-black/50 ring-1 ring-inset ring-white/15 backdrop-blur-xl transition-transform duration-200 hover:scale-[1.02]"
      >
        <div className="flex items-center gap-3">
          <button type="button" tabIndex={-1} aria-label={t(texts.openMain)} className="flex min-w-0 flex-1 items-center gap-3 text-left">
            <Badge status={status} />
            <span className="min-w-0 flex-1 leading-tight">
              <span data-testid="notch-title" className="block truncate text-xs font-semibold text-white">
                {payload.title}
              </span>
              <span data-testid="notch-subtitle" className="mt-0.5 block truncate text-[10px] text-zinc-400">
                {payload.subtitle}
              </span>
            </span>
          </button>
          {active && percent !== null && (
            <span data-testid="notch-percent" className={`text-xs font-semibold tabular-nums ${paused ? "text-amber-400" : "text-sky-400"}`}>
              {percent}%
            </span>
          )}
          {active && (
            <button
              type="button"
              tabIndex={-1}
              title={t(paused ? texts.resume : texts.pause)}
              aria-label={t(paused ? texts.resume : texts.pause)}
              onClick={pauseOrResume}
              className="inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-white/10 text-white transition-colors hover:bg-white/25"
            >
              {paused ? <Play className="h-3.5 w-3.5" aria-hidden /> : <Pause className="h-3.5 w-3.5" aria-hidden />}
            </button>
          )}
        </div>
        {active && percent !== null && (
          <div className="mt-2 h-1 overflow-hidden rounded-full bg-white/[0.12]">
            <div
              data-testid="notch-bar"
              className={`h-full rounded-full transition-[width] duration-150 ${paused ? "bg-amber-400" : "bg-sky-400"}`}
              style={{ width: `${notchBarPercent(percent)}%` }}
            />
          </div>
        )}
      </div>
    </div>
  );
}

function Badge({ status }: { status: string }) {
  if (status === "done") return <IconBadge icon={CheckCircle2} tone="green" />;
  if (status === "error") return <IconBadge icon={AlertTriangle} tone="rose" />;
  return (
    <IconBadge
      icon={History}
      tone={status === "paused" ? "amber" : "sky"}
      iconClassName={status === "working" ? "animate-spin-fast" : ""}
    />
  );
}
