// One backup profile: its destination and schedule, the switch, edit and remove, the name and
// source, its figures, and the ways into its timeline and its backup. A click anywhere else on
// the card opens the timeline too.
import { Camera, Clock, EyeOff, History, Settings, Sparkles, Trash2, Unplug } from "lucide-react";
import type { MouseEvent } from "react";

import { Chip } from "../../components/Chip";
import { IconButton } from "../../components/IconButton";
import { Switch } from "../../components/Switch";
import { Tooltip } from "../../components/Tooltip";
import { formatRelativeTime } from "../../lib/format";
import { useLanguage, useText } from "../../lib/i18n";
import { scheduleLabel, targetIcon, targetLabel } from "../../lib/labels";
import type { BackupProfile } from "../../lib/types";
import { useMain, useMainStore } from "../../state/context";
import { exclusionCount, overdueDays } from "../../state/selectors";
import { useNow } from "./useNow";
import { switchProfile } from "./actions";
import { texts } from "./texts";

const stop = (e: MouseEvent) => e.stopPropagation();

export function ProfileCard({ profile }: { profile: BackupProfile }) {
  const t = useText();
  const language = useLanguage();
  const store = useMainStore();
  const running = useMain((s) => s.runningBackupProfileId === profile.id);
  const percent = useMain((s) => (s.runningBackupProfileId === profile.id ? Math.round(s.progress?.percent ?? 0) : 0));
  const offline = profile.target_online === false;
  const excluded = exclusionCount(profile);
  const overdue = overdueDays(profile, useNow());
  const TargetIcon = targetIcon(profile.target_type);
  const openTimeline = () => store.getState().openTimeline(profile.id);

  return (
    <li
      data-profile-id={profile.id}
      onClick={openTimeline}
      className="group flex min-w-0 cursor-pointer flex-col rounded-3xl bg-white p-5 shadow-sm ring-1 ring-zinc-900/5 transition hover:-translate-y-0.5 hover:shadow-md sm:p-6 dark:bg-[#222630] dark:ring-white/10 dark:hover:ring-white/20"
    >
      <div className="flex items-start gap-3">
        <div className="flex min-w-0 flex-1 flex-wrap items-center gap-1.5">
          <Chip tone="grey" icon={TargetIcon}>
            {targetLabel(profile.target_type, language)}
          </Chip>
          <Chip tone={profile.schedule_mode === "smart" ? "indigo" : "grey"} icon={profile.schedule_mode === "smart" ? Sparkles : undefined}>
            {scheduleLabel(profile, language)}
          </Chip>
          {overdue !== null && (
            <Tooltip label={t(texts.overdueTip)}>
              <Chip tone="amber" icon={Clock} tabIndex={0} data-testid="overdue-chip" className="focus-ring">
                {t(texts.overdue, { n: overdue })}
              </Chip>
            </Tooltip>
          )}
          {excluded > 0 && (
            <Tooltip label={<span className="break-all">{(profile.exclusions ?? []).join("  ")}</span>}>
              <Chip tone="grey" icon={EyeOff} tabIndex={0} data-testid="exclusions-chip" className="focus-ring">
                {t(texts.exclusions, { count: excluded })}
              </Chip>
            </Tooltip>
          )}
          {offline && (
            <Tooltip label={t(texts.driveOfflineTip)}>
              <Chip tone="amber" icon={Unplug} tabIndex={0} data-testid="offline-chip" className="focus-ring">
                {t(texts.driveOffline)}
              </Chip>
            </Tooltip>
          )}
        </div>
        <div className="flex shrink-0 items-center gap-1" onClick={stop}>
          <Switch
            checked={profile.enabled}
            label={t(profile.enabled ? texts.autoOn : texts.autoOff)}
            onChange={() => void switchProfile(store, profile.id)}
          />
          <IconButton
            label={t(texts.edit)}
            onClick={() => store.getState().openEditFlow(profile)}
            className="ml-1 inline-flex h-8 w-8 items-center justify-center rounded-full text-zinc-500 transition hover:bg-zinc-100 hover:text-zinc-800 dark:text-zinc-400 dark:hover:bg-zinc-800 dark:hover:text-zinc-100"
          >
            <Settings className="h-4 w-4" aria-hidden />
          </IconButton>
          <IconButton
            label={t(texts.remove)}
            onClick={() => store.getState().askRemoval(profile)}
            className="inline-flex h-8 w-8 items-center justify-center rounded-full text-zinc-500 transition hover:bg-rose-50 hover:text-rose-600 dark:text-zinc-400 dark:hover:bg-rose-500/10 dark:hover:text-rose-400"
          >
            <Trash2 className="h-4 w-4" aria-hidden />
          </IconButton>
        </div>
      </div>

      <h3 className="mt-4 truncate text-xl font-bold tracking-tight text-zinc-900 dark:text-white">{profile.name}</h3>
      <Tooltip label={<span className="break-all">{profile.source_path}</span>}>
        <p className="mt-1 truncate font-mono text-xs text-zinc-600 dark:text-zinc-400">{profile.source_path}</p>
      </Tooltip>

      <dl className="mt-5 grid grid-cols-2 gap-3 rounded-2xl bg-zinc-50 p-4 ring-1 ring-inset ring-zinc-900/5 dark:bg-white/[0.04] dark:ring-white/5">
        <div className="min-w-0">
          <dt className="text-xs font-medium text-zinc-600 dark:text-zinc-400">{t(texts.savedVersions)}</dt>
          <dd className="mt-1 text-2xl font-bold tabular-nums text-zinc-900 dark:text-white" data-testid="snapshot-count">
            {profile.snapshot_count}
            {language !== "en" && <span className="ml-1 text-sm font-semibold text-zinc-600 dark:text-zinc-400">{t(texts.versionsUnit)}</span>}
          </dd>
        </div>
        <div className="min-w-0">
          <dt className="text-xs font-medium text-zinc-600 dark:text-zinc-400">{t(texts.lastBackup)}</dt>
          <dd className="mt-1 truncate text-lg font-semibold leading-8 text-zinc-900 dark:text-white">
            {formatRelativeTime(profile.last_snapshot_at, language)}
          </dd>
        </div>
      </dl>

      <div className="mt-4 flex gap-2" onClick={stop}>
        <button
          type="button"
          onClick={openTimeline}
          className="focus-ring inline-flex flex-1 items-center justify-center gap-2 rounded-2xl bg-zinc-900 px-4 py-2.5 text-sm font-semibold text-white transition hover:bg-zinc-700 dark:bg-zinc-100 dark:text-zinc-900 dark:hover:bg-white"
        >
          <History className="h-4 w-4" aria-hidden />
          {t(texts.openTimeline)}
        </button>
        <button
          type="button"
          disabled={running || offline}
          onClick={() => void store.getState().backUpProfile(profile)}
          className="focus-ring inline-flex min-w-[7.5rem] items-center justify-center gap-2 rounded-2xl bg-sky-50 px-4 py-2.5 text-sm font-semibold text-sky-700 ring-1 ring-inset ring-sky-600/20 transition hover:bg-sky-100 disabled:cursor-default disabled:bg-zinc-100 disabled:text-zinc-600 disabled:ring-zinc-900/5 dark:bg-sky-400/10 dark:text-sky-300 dark:ring-sky-400/25 dark:hover:bg-sky-400/20 dark:disabled:bg-white/5 dark:disabled:text-zinc-400 dark:disabled:ring-white/5"
        >
          <Camera className="h-4 w-4" aria-hidden />
          <span className="tabular-nums">{running ? `${percent}%` : offline ? t(texts.offline) : t(texts.backUp)}</span>
        </button>
      </div>
    </li>
  );
}
