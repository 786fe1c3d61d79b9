// The top of the timeline: the profile's name and its back-up button, the version card between
// its two step buttons, the slider and the row of date chips, over an animation that follows
// the slider.
import { Camera, ChevronLeft, ChevronRight, Sparkles } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";

import { IconButton } from "../../components/IconButton";
import { formatLongDateTime, formatShortDateTime, formatSize } from "../../lib/format";
import { useLanguage, useText } from "../../lib/i18n";
import type { BackupProfile, SnapshotSummary } from "../../lib/types";
import { useMain, useMainStore } from "../../state/context";
import { sliderPosition } from "../../state/selectors";
import { changeTotal, type ChangeCounts } from "./compare";
import { texts } from "./texts";

type Props = {
  profile: BackupProfile;
  // False until the profile's versions have arrived.
  loaded: boolean;
  versions: SnapshotSummary[];
  index: number;
  // The changes of the shown version, once compared; null while there is no previous version
  // or the comparison is still under way.
  counts: ChangeCounts | null;
  hasPrevious: boolean;
};

export function TimelinePanel({ profile, loaded, versions, index, counts, hasPrevious }: Props) {
  const t = useText();
  const store = useMainStore();
  const backingUp = useMain((s) => s.runningBackupProfileId === profile.id);
  const anyBackup = useMain((s) => s.runningBackupProfileId !== null);
  const percent = useMain((s) => (s.runningBackupProfileId === profile.id ? Math.round(s.progress?.percent ?? 0) : 0));
  const completed = useMain((s) => s.completedBackups);
  const position = sliderPosition(versions, index);
  const select = (i: number) => store.getState().selectVersion(i);

  return (
    <section
      aria-labelledby="timeline-heading"
      className="relative isolate overflow-hidden rounded-[28px] bg-white px-5 py-7 shadow-sm ring-1 ring-zinc-900/5 sm:px-8 dark:bg-zinc-900 dark:ring-white/10"
    >
      <Backdrop position={position} running={anyBackup} completed={completed} />
      <div className="relative flex flex-wrap items-start justify-between gap-4">
        <div className="min-w-0">
          <p className="inline-flex items-center gap-1.5 text-[11px] font-bold uppercase tracking-[0.14em] text-sky-600 dark:text-sky-400">
            <Sparkles className="h-3.5 w-3.5" aria-hidden />
            {t(texts.label)}
          </p>
          <h2 id="timeline-heading" className="mt-1.5 truncate text-2xl font-bold tracking-tight text-zinc-900 sm:text-3xl dark:text-white">
            {profile.name}
          </h2>
        </div>
        <button
          type="button"
          disabled={backingUp}
          onClick={() => void store.getState().backUpProfile(profile)}
          className="focus-ring inline-flex shrink-0 items-center gap-2 rounded-2xl bg-sky-600 px-5 py-3 text-sm font-bold text-white shadow-lg shadow-sky-600/25 transition hover:bg-sky-700 active:scale-[0.98] disabled:cursor-default disabled:bg-sky-600/80 dark:bg-sky-500 dark:text-sky-950 dark:shadow-sky-500/20 dark:hover:bg-sky-400"
        >
          <Camera className="h-[18px] w-[18px]" aria-hidden />
          {backingUp ? t(texts.backingUp, { percent }) : t(texts.backUpNow)}
        </button>
      </div>

      {!loaded ? null : versions.length === 0 ? (
        <div className="relative mt-7 rounded-3xl border-2 border-dashed border-zinc-300 bg-white/60 px-6 py-12 text-center dark:border-zinc-700 dark:bg-zinc-900/50">
          <p className="text-lg font-bold text-zinc-800 dark:text-zinc-100">{t(texts.noVersions)}</p>
          <p className="mt-2 text-sm text-zinc-600 dark:text-zinc-400">{t(texts.noVersionsHint)}</p>
        </div>
      ) : (
        <>
          <div className="relative mx-auto mt-7 flex max-w-3xl items-center gap-2 sm:gap-5">
            <StepButton label={t(texts.previousVersion)} disabled={index <= 0} onClick={() => select(index - 1)}>
              <ChevronLeft className="h-6 w-6" aria-hidden />
            </StepButton>
            <VersionCard versions={versions} index={index} counts={counts} hasPrevious={hasPrevious} />
            <StepButton label={t(texts.nextVersion)} disabled={index >= versions.length - 1} onClick={() => select(index + 1)}>
              <ChevronRight className="h-6 w-6" aria-hidden />
            </StepButton>
          </div>
          <Slider versions={versions} index={index} position={position} onSelect={select} />
          <Chips versions={versions} index={index} onSelect={select} />
        </>
      )}
    </section>
  );
}

function StepButton({ label, disabled, onClick, children }: { label: string; disabled: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <IconButton
      label={label}
      disabled={disabled}
      onClick={onClick}
      className="inline-flex h-11 w-11 shrink-0 items-center justify-center rounded-full bg-white text-zinc-700 shadow-sm ring-1 ring-zinc-900/10 transition hover:bg-zinc-50 hover:text-sky-600 disabled:cursor-default disabled:opacity-35 disabled:hover:bg-white disabled:hover:text-zinc-700 dark:bg-zinc-800 dark:text-zinc-200 dark:ring-white/10 dark:hover:bg-zinc-700 dark:disabled:hover:bg-zinc-800"
    >
      {children}
    </IconButton>
  );
}

function VersionCard({ versions, index, counts, hasPrevious }: { versions: SnapshotSummary[]; index: number; counts: ChangeCounts | null; hasPrevious: boolean }) {
  const t = useText();
  const language = useLanguage();
  const direction = useMain((s) => s.cardDirection);
  const version = versions[index];
  const { date, time } = formatLongDateTime(version.created_at, language);
  const kopia = version.engine === "kopia";
  const pieces: ReactNode[] = [
    <span key="n">{t(texts.versionOf, { n: index + 1, count: versions.length })}</span>,
    <span key="files">{t(texts.files, { files: version.file_count })}</span>,
    <span key="size">{formatSize(version.total_bytes)}</span>,
    <span key="engine" className={kopia ? "font-semibold text-sky-600 dark:text-sky-400" : "text-zinc-500 dark:text-zinc-400"}>
      {t(kopia ? texts.engineKopia : texts.engineLocal)}
    </span>,
  ];
  if (hasPrevious && counts) {
    if (changeTotal(counts) === 0) pieces.push(<span key="same">{t(texts.sameAsPrevious)}</span>);
    else
      pieces.push(
        <span key="changes" data-testid="change-figures" className="inline-flex gap-2 font-semibold">
          {counts.added > 0 && <span className="text-emerald-600 dark:text-emerald-400">+{counts.added} {t(texts.added)}</span>}
          {counts.modified > 0 && <span className="text-amber-600 dark:text-amber-400">~{counts.modified} {t(texts.modified)}</span>}
          {counts.deleted > 0 && <span className="text-rose-600 dark:text-rose-400">−{counts.deleted} {t(texts.deleted)}</span>}
        </span>,
      );
  }

  return (
    <div className="relative min-w-0 flex-1 pb-5">
      {versions.length > 2 && (
        <div aria-hidden data-testid="card-edge" className="absolute inset-x-12 bottom-0 top-6 rounded-3xl bg-white/50 shadow-sm ring-1 ring-zinc-900/[0.06] dark:bg-zinc-800/40 dark:ring-white/[0.06]" />
      )}
      {versions.length > 1 && (
        <div aria-hidden data-testid="card-edge" className="absolute inset-x-6 bottom-2.5 top-3 rounded-3xl bg-white/75 shadow-sm ring-1 ring-zinc-900/[0.07] dark:bg-zinc-800/65 dark:ring-white/[0.08]" />
      )}
      <div
        key={version.id}
        data-testid="version-card"
        data-direction={direction}
        className={`relative rounded-3xl bg-white/90 px-5 py-6 text-center shadow-xl shadow-zinc-900/[0.06] ring-1 ring-zinc-900/[0.07] backdrop-blur sm:px-8 dark:bg-zinc-800/90 dark:shadow-black/30 dark:ring-white/10 ${
          direction === "prev" ? "animate-card-in-prev" : "animate-card-in-next"
        }`}
      >
        <p className="text-sm font-medium text-zinc-500 dark:text-zinc-400">{date}</p>
        <p className="mt-1 text-5xl font-bold tabular-nums tracking-tight text-zinc-900 sm:text-6xl dark:text-white">{time}</p>
        <p className="mx-auto mt-4 inline-flex max-w-full flex-wrap items-center justify-center gap-x-2 gap-y-1 rounded-full bg-zinc-100/90 px-4 py-1.5 text-xs font-medium text-zinc-600 dark:bg-zinc-900/70 dark:text-zinc-300">
          {pieces.flatMap((piece, i) => (i === 0 ? [piece] : [<span key={`dot${i}`} aria-hidden className="text-zinc-400">·</span>, piece]))}
        </p>
      </div>
    </div>
  );
}

function Slider({ versions, index, position, onSelect }: { versions: SnapshotSummary[]; index: number; position: number; onSelect: (i: number) => void }) {
  const t = useText();
  const language = useLanguage();
  return (
    <div className="relative mt-5 flex items-center gap-3 text-xs font-semibold text-zinc-500 dark:text-zinc-400">
      <span className="shrink-0">{t(texts.oldest)}</span>
      <input
        type="range"
        min={0}
        max={Math.max(0, versions.length - 1)}
        step={1}
        value={index}
        aria-label={t(texts.slider)}
        aria-valuetext={formatShortDateTime(versions[index].created_at, language)}
        onChange={(e) => onSelect(Number(e.target.value))}
        style={{ ["--fill" as string]: `${position * 100}%` }}
        className="focus-ring h-2 min-w-0 flex-1 cursor-pointer appearance-none rounded-full bg-[linear-gradient(to_right,theme(colors.sky.500)_var(--fill),theme(colors.zinc.200)_var(--fill))] dark:bg-[linear-gradient(to_right,theme(colors.sky.400)_var(--fill),theme(colors.zinc.700)_var(--fill))] [&::-moz-range-thumb]:h-5 [&::-moz-range-thumb]:w-5 [&::-moz-range-thumb]:rounded-full [&::-moz-range-thumb]:border-0 [&::-moz-range-thumb]:bg-white [&::-moz-range-thumb]:shadow-md [&::-webkit-slider-thumb]:h-5 [&::-webkit-slider-thumb]:w-5 [&::-webkit-slider-thumb]:appearance-none [&::-webkit-slider-thumb]:rounded-full [&::-webkit-slider-thumb]:bg-white [&::-webkit-slider-thumb]:shadow-md [&::-webkit-slider-thumb]:ring-2 [&::-webkit-slider-thumb]:ring-sky-500"
      />
      <span className="shrink-0">{t(texts.latest)}</span>
    </div>
  );
}

function Chips({ versions, index, onSelect }: { versions: SnapshotSummary[]; index: number; onSelect: (i: number) => void }) {
  const t = useText();
  const language = useLanguage();
  const selected = useRef<HTMLButtonElement>(null);
  // The chosen chip scrolls into sight, however it was chosen.
  useEffect(() => {
    selected.current?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [index]);
  return (
    <div role="group" aria-label={t(texts.versions)} className="relative -mx-1 mt-4 flex gap-2 overflow-x-auto px-1 pb-1.5 pt-0.5">
      {versions.map((version, i) => (
        <button
          key={version.id}
          ref={i === index ? selected : undefined}
          type="button"
          aria-pressed={i === index}
          onClick={() => onSelect(i)}
          className={`focus-ring shrink-0 whitespace-nowrap rounded-full px-3.5 py-1.5 text-xs font-semibold tabular-nums transition ${
            i === index
              ? "bg-sky-500 text-white shadow-md shadow-sky-500/25 dark:bg-sky-400 dark:text-sky-950"
              : "bg-white/80 text-zinc-600 ring-1 ring-inset ring-zinc-900/10 hover:bg-white hover:text-zinc-900 dark:bg-zinc-800/70 dark:text-zinc-300 dark:ring-white/10 dark:hover:bg-zinc-800 dark:hover:text-white"
          }`}
        >
          {formatShortDateTime(version.created_at, language)}
        </button>
      ))}
    </div>
  );
}

// Fixed places (percent of the panel) and start delays of the twinkling dots.
const twinkles = [
  { left: 6, top: 22, delay: 0.4 },
  { left: 19, top: 84, delay: 1.6 },
  { left: 36, top: 10, delay: 2.8 },
  { left: 62, top: 88, delay: 0.9 },
  { left: 77, top: 16, delay: 3.7 },
  { left: 94, top: 58, delay: 2.1 },
];

// Two colour blobs that follow the slider, the centre ring turning backwards (forwards and fast
// while a backup runs), and a ripple from the centre after each completed backup.
function Backdrop({ position, running, completed }: { position: number; running: boolean; completed: number }) {
  // Backups finished before the view opened have had their ripple.
  const [seen] = useState(completed);
  return (
    <div aria-hidden data-testid="timeline-animation" data-running={running} className="pointer-events-none absolute inset-0 -z-10">
      <div
        data-testid="timeline-blob-a"
        className="absolute -top-24 h-72 w-72 rounded-full bg-sky-300/30 blur-3xl transition-[left] duration-700 ease-out dark:bg-sky-500/15"
        style={{ left: `${8 + position * 58}%` }}
      />
      <div
        data-testid="timeline-blob-b"
        className="absolute -bottom-28 h-80 w-80 rounded-full bg-indigo-300/25 blur-3xl transition-[right] duration-700 ease-out dark:bg-indigo-500/15"
        style={{ right: `${8 + (1 - position) * 58}%` }}
      />
      <div className="absolute inset-y-0 left-0 w-1/3 bg-gradient-to-r from-transparent via-white/50 to-transparent animate-beam dark:via-white/[0.04]" />
      {twinkles.map((dot, i) => (
        <span
          key={i}
          className="absolute h-1.5 w-1.5 rounded-full bg-sky-400/80 animate-twinkle dark:bg-sky-300/70"
          style={{ left: `${dot.left}%`, top: `${dot.top}%`, animationDelay: `${dot.delay}s` }}
        />
      ))}
      <div className="absolute left-1/2 top-1/2 h-72 w-72 -translate-x-1/2 -translate-y-1/2">
        <div className={`absolute inset-0 ${running ? "animate-spin-fast" : "animate-spin-back"}`} data-testid="timeline-ring">
          <div className="absolute inset-0 rounded-full border-2 border-dashed border-sky-400/25 dark:border-sky-300/15" />
          <div className="absolute inset-10 rounded-full border border-dashed border-sky-400/30 dark:border-sky-300/20" />
          <span className="absolute left-1/2 top-0 h-2.5 w-2.5 -translate-x-1/2 -translate-y-1/2 rounded-full bg-sky-500/70 shadow-[0_0_12px_2px] shadow-sky-400/50" />
        </div>
        {completed > seen && <span key={completed} data-testid="timeline-ripple" className="absolute inset-0 rounded-full border-2 border-sky-400 animate-ripple" />}
      </div>
    </div>
  );
}
