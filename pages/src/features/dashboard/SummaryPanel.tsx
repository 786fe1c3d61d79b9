// The top of the home view: the protection state in chips, a heading and a line, the main
// button, and the quiet animation behind them.
import { Camera, Clock, Plus, ShieldCheck, Sparkles } from "lucide-react";
import { useEffect, useMemo, useState } from "react";

import { Chip } from "../../components/Chip";
import { formatRelativeTime } from "../../lib/format";
import { useLanguage, useText } from "../../lib/i18n";
import { useMain, useMainStore } from "../../state/context";
import { overdueProfiles, totals } from "../../state/selectors";
import { useNow } from "./useNow";
import { texts } from "./texts";

// Fixed places (percent of the panel) and start delays of the twinkling dots.
const twinkles = [
  { left: 8, top: 18, delay: 0 },
  { left: 22, top: 78, delay: 1.1 },
  { left: 41, top: 12, delay: 2.3 },
  { left: 55, top: 64, delay: 0.6 },
  { left: 68, top: 24, delay: 3.4 },
  { left: 84, top: 82, delay: 1.8 },
  { left: 93, top: 40, delay: 4.2 },
];

export function SummaryPanel() {
  const t = useText();
  const language = useLanguage();
  const store = useMainStore();
  const profiles = useMain((s) => s.profiles);
  const engine = useMain((s) => s.engineStatus);
  const running = useMain((s) => s.runningBackupProfileId !== null);
  const percent = useMain((s) => Math.round(s.progress?.percent ?? 0));
  const completed = useMain((s) => s.completedBackups);
  const loaded = useMain((s) => s.profilesLoaded);
  const sums = useMemo(() => totals(profiles), [profiles]);
  const now = useNow();
  const overdue = useMemo(() => overdueProfiles(profiles, now), [profiles, now]);
  const empty = profiles.length === 0;
  const decorated = useAfterFirstPaint();

  const heading = empty
    ? t(texts.headingEmpty)
    : sums.latestBackupAt
      ? t(texts.headingLast, { time: formatRelativeTime(sums.latestBackupAt, language) })
      : t(texts.headingReady);

  return (
    <section
      aria-labelledby="summary-heading"
      className="relative isolate overflow-hidden rounded-[28px] bg-white px-6 py-7 shadow-sm ring-1 ring-zinc-900/5 sm:px-10 lg:py-10 dark:bg-[#222630] dark:ring-white/10"
    >
      {decorated && <Backdrop running={running} completed={completed} />}

      {loaded ? (
        <div className="relative md:pr-44 lg:pr-56">
          <div className="flex flex-wrap items-center gap-2">
            <Chip tone="green" icon={ShieldCheck}>
              <span aria-hidden className="relative mr-0.5 flex h-2 w-2">
                <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-emerald-400 opacity-60" />
                <span className="relative inline-flex h-2 w-2 rounded-full bg-emerald-500" />
              </span>
              {empty ? t(texts.statusReady) : t(texts.statusActive, { enabled: sums.enabled })}
            </Chip>
            {engine && (
              <Chip tone={engine.engine === "kopia" ? "sky" : "grey"} icon={Sparkles} data-testid="engine-chip">
                {t(engine.engine === "kopia" ? texts.engineKopia : texts.engineFallback)}
              </Chip>
            )}
          </div>
          <h2 id="summary-heading" className="mt-5 text-3xl font-bold tracking-tight text-zinc-900 lg:text-4xl dark:text-white">
            {heading}
          </h2>
          <p className="mt-3 max-w-xl text-[15px] leading-relaxed text-zinc-600 dark:text-zinc-300">
            {empty ? t(texts.subEmpty) : t(texts.subCount, { profiles: profiles.length, versions: sums.versions })}
          </p>
          {overdue.length > 0 && (
            <p data-testid="overdue-line" className="mt-2 flex max-w-xl items-center gap-1.5 text-sm font-medium text-amber-800 dark:text-amber-300">
              <Clock className="h-4 w-4 shrink-0" aria-hidden />
              {t(texts.overdueLine, { count: overdue.length, names: overdue.map((o) => (language === "en" ? `"${o.profile.name}"` : `「${o.profile.name}」`)).join(language === "en" ? ", " : "") })}
            </p>
          )}
          <button
            type="button"
            disabled={running}
            onClick={() => (empty ? store.getState().openAddFlow() : void store.getState().backUpAllEnabled())}
            className="focus-ring mt-6 inline-flex items-center gap-2.5 rounded-2xl bg-sky-700 px-6 py-3.5 text-base font-bold text-white shadow-lg shadow-sky-700/25 transition hover:bg-sky-800 active:scale-[0.98] disabled:cursor-default lg:mt-7 dark:bg-sky-500 dark:text-sky-950 dark:shadow-sky-500/20 dark:hover:bg-sky-400"
          >
            {empty ? <Plus className="h-5 w-5" aria-hidden /> : <Camera className="h-5 w-5" aria-hidden />}
            {empty ? t(texts.addFirst) : running ? t(texts.backingUpAll, { percent }) : t(texts.backUpAll)}
          </button>
        </div>
      ) : (
        <Placeholder />
      )}
    </section>
  );
}

// The panel's shape while the first list of profiles is on its way, so that a start never
// flashes "nothing protected yet" at someone whose folders are protected.
function Placeholder() {
  return (
    <div className="relative md:pr-44 lg:pr-56" aria-busy="true">
      <h2 id="summary-heading" className="sr-only">
        Harborkeep
      </h2>
      <div className="h-7 w-64 max-w-full rounded-full bg-zinc-900/[0.06] dark:bg-white/[0.06]" />
      <div className="mt-5 h-10 w-96 max-w-full rounded-xl bg-zinc-900/[0.06] dark:bg-white/[0.06]" />
      <div className="mt-3 h-5 w-80 max-w-full rounded-lg bg-zinc-900/[0.05] dark:bg-white/[0.05]" />
      <div className="mt-6 h-[52px] w-48 rounded-2xl bg-zinc-900/[0.06] lg:mt-7 dark:bg-white/[0.06]" />
    </div>
  );
}

// The blurred animation is the most expensive thing to draw without a GPU; it joins once the
// window shows its first content, so the first paint does not wait for it.
function useAfterFirstPaint(): boolean {
  const [painted, setPainted] = useState(false);
  useEffect(() => {
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => setPainted(true));
    });
    return () => cancelAnimationFrame(frame);
  }, []);
  return painted;
}

// Drifting blobs, a sweeping beam, twinkling dots and the turning double ring; one ripple
// bursts from the ring after each completed backup.
function Backdrop({ running, completed }: { running: boolean; completed: number }) {
  return (
    <div aria-hidden data-testid="summary-animation" data-running={running} className="pointer-events-none absolute inset-0 -z-10">
      <div
        className={`absolute -left-24 -top-28 h-80 w-80 rounded-full blur-3xl animate-blob-a transition-colors duration-700 ${
          running ? "bg-sky-400/40 dark:bg-sky-500/30" : "bg-sky-300/30 dark:bg-sky-500/15"
        }`}
      />
      <div
        className={`absolute -bottom-32 right-16 h-96 w-96 rounded-full blur-3xl animate-blob-b transition-colors duration-700 ${
          running ? "bg-emerald-300/40 dark:bg-emerald-500/25" : "bg-indigo-300/25 dark:bg-indigo-500/15"
        }`}
      />
      <div className="absolute inset-y-0 left-0 w-1/3 bg-gradient-to-r from-transparent via-white/50 to-transparent animate-beam dark:via-white/[0.04]" />
      {twinkles.map((dot, i) => (
        <span
          key={i}
          className="absolute h-1.5 w-1.5 rounded-full bg-sky-400/80 animate-twinkle dark:bg-sky-300/70"
          style={{ left: `${dot.left}%`, top: `${dot.top}%`, animationDelay: `${dot.delay}s` }}
        />
      ))}
      <div className="absolute right-8 top-1/2 hidden h-36 w-36 -translate-y-1/2 md:block lg:right-10 lg:h-44 lg:w-44">
        <div className={`absolute inset-0 ${running ? "animate-spin-fast" : "animate-spin-slow"}`} data-testid="summary-ring">
          <div className="absolute inset-0 rounded-full border-2 border-dashed border-sky-400/40 dark:border-sky-300/30" />
          <div className="absolute inset-5 rounded-full border border-dashed lg:inset-6 border-sky-400/50 dark:border-sky-300/35" />
          <span className="absolute left-1/2 top-0 h-3 w-3 -translate-x-1/2 -translate-y-1/2 rounded-full bg-sky-500 shadow-[0_0_12px_2px] shadow-sky-400/60" />
        </div>
        <div className="absolute inset-10 rounded-full lg:inset-12 bg-gradient-to-br from-sky-400/20 to-cyan-300/10 dark:from-sky-400/15 dark:to-cyan-300/5" />
        {completed > 0 && (
          <span key={completed} data-testid="summary-ripple" className="absolute inset-0 rounded-full border-2 border-sky-400 animate-ripple" />
        )}
      </div>
    </div>
  );
}
