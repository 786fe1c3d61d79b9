// The protection list: the profiles from the core, polled every 3 s, with add, switch, remove
// and back up (with the progress panel). The full dashboard replaces this view's body; its
// commands stay in api.ts.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { Camera, FolderOpen, HardDrive, Plus, Trash2 } from "lucide-react";

import { listen, pickFolder } from "../../lib/bridge";
import { formatSize } from "../../lib/format";
import { useText } from "../../lib/i18n";
import type { BackupProfile, ProgressEvent } from "../../lib/types";
import {
  addProfile,
  cancelOperation,
  deleteProfile,
  getProfiles,
  pauseOperation,
  resumeOperation,
  toggleProfile,
  triggerSnapshot,
} from "./api";
import { ProgressPanel } from "./ProgressPanel";
import { texts } from "./texts";

export const pollMilliseconds = 3000;

export function HomePage() {
  const t = useText();
  const [profiles, setProfiles] = useState<BackupProfile[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [pendingRemoval, setPendingRemoval] = useState<string | null>(null);
  const [form, setForm] = useState({ name: "", source_path: "", target_path: "" });
  const [notice, setNotice] = useState<string | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [progress, setProgress] = useState<ProgressEvent | null>(null);
  const runningRef = useRef<string | null>(null);

  // The poll keeps one callback for the page's life; the texts follow the current language.
  const textOf = useRef(t);
  textOf.current = t;
  const reload = useCallback(async () => {
    try {
      setProfiles(await getProfiles());
    } catch (e) {
      setError(textOf.current(texts.loadFailed, { error: String(e) }));
    }
  }, []);

  useEffect(() => {
    void reload();
    const timer = window.setInterval(() => void reload(), pollMilliseconds);
    return () => window.clearInterval(timer);
  }, [reload]);

  // Progress reports reach every window; this page shows them only for the backup it started.
  useEffect(() => {
    let stop: (() => void) | undefined;
    let ended = false;
    void listen<ProgressEvent>("operation-progress", ({ payload }) => {
      if (runningRef.current !== null) setProgress(payload);
    }).then((unlisten) => (ended ? unlisten() : (stop = unlisten)));
    return () => {
      ended = true;
      stop?.();
    };
  }, []);

  const backUp = async (profile: BackupProfile) => {
    runningRef.current = profile.id;
    setRunning(profile.id);
    setProgress({
      phase: "backup", percent: 0, done_files: 0, total_files: 0, done_bytes: 0, total_bytes: 0,
      current_file: t(texts.preparing), paused: false,
    });
    try {
      const record = await triggerSnapshot(profile.id);
      await reload();
      setError(null);
      setNotice(t(texts.backupDone, { files: record.file_count, size: formatSize(record.total_bytes) }));
    } catch (e) {
      setNotice(null);
      setError(t(texts.backupFailed, { error: String(e) }));
    } finally {
      runningRef.current = null;
      setRunning(null);
      window.setTimeout(() => setProgress((p) => (runningRef.current === null ? null : p)), 500);
    }
  };

  const pauseOrResume = async () => {
    const paused = progress?.paused ?? false;
    try {
      await (paused ? resumeOperation() : pauseOperation());
      setProgress((p) => (p ? { ...p, paused: !paused } : p));
    } catch (e) {
      setError(t(texts.actionFailed, { error: String(e) }));
    }
  };

  const cancel = async () => {
    try {
      await cancelOperation();
    } catch (e) {
      setError(t(texts.cancelFailed, { error: String(e) }));
    }
  };

  const run = async (action: () => Promise<unknown>, failure: typeof texts.addFailed) => {
    try {
      await action();
      setError(null);
      await reload();
      return true;
    } catch (e) {
      setError(t(failure, { error: String(e) }));
      return false;
    }
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const added = await run(
      () => addProfile({ ...form, target_type: "local", schedule_mode: "smart", interval_minutes: 60 }),
      texts.addFailed,
    );
    if (added) setForm({ name: "", source_path: "", target_path: "" });
  };

  const choose = async (field: "source_path" | "target_path", title: string) => {
    try {
      const folder = await pickFolder(title);
      if (folder) setForm((f) => ({ ...f, [field]: folder }));
    } catch (e) {
      setError(String(e));
    }
  };

  return (
    <div className="mx-auto flex max-w-4xl flex-col gap-6 p-6">
      {notice && (
        <div role="note" className="rounded-xl bg-emerald-100 px-4 py-3 text-sm text-emerald-800 dark:bg-emerald-900/40 dark:text-emerald-200">
          {notice}
        </div>
      )}
      {error && (
        <div role="alert" className="rounded-xl bg-rose-100 px-4 py-3 text-sm text-rose-800 dark:bg-rose-900/40 dark:text-rose-200">
          {error}
        </div>
      )}

      <section>
        <h2 className="mb-3 text-lg font-semibold">{t(texts.listTitle)}</h2>
        {profiles.length === 0 ? (
          <p className="text-sm text-zinc-500">{t(texts.empty)}</p>
        ) : (
          <ul className="grid gap-3 md:grid-cols-2">
            {profiles.map((p) => (
              <li key={p.id} data-profile-id={p.id} className="rounded-2xl bg-white p-4 shadow-sm dark:bg-zinc-800">
                <div className="flex items-center gap-2">
                  <HardDrive className="h-4 w-4 text-sky-500" aria-hidden />
                  <span className="flex-1 truncate font-semibold" title={p.name}>
                    {p.name}
                  </span>
                  <button
                    type="button"
                    role="switch"
                    aria-checked={p.enabled}
                    title={t(p.enabled ? texts.enabled : texts.paused)}
                    onClick={() => void run(() => toggleProfile(p.id), texts.toggleFailed)}
                    className={`relative h-6 w-11 rounded-full transition ${p.enabled ? "bg-emerald-500" : "bg-zinc-300 dark:bg-zinc-600"}`}
                  >
                    <span className={`absolute top-0.5 h-5 w-5 rounded-full bg-white transition-all ${p.enabled ? "left-5" : "left-0.5"}`} />
                  </button>
                  <button
                    type="button"
                    title={t(texts.remove)}
                    aria-label={t(texts.remove)}
                    onClick={() => setPendingRemoval(p.id)}
                    className="rounded-lg p-1 text-zinc-400 hover:text-rose-500"
                  >
                    <Trash2 className="h-4 w-4" aria-hidden />
                  </button>
                </div>
                <p className="mt-1 truncate text-xs text-zinc-500" title={p.source_path}>
                  {p.source_path}
                </p>
                <div className="mt-2 flex items-center">
                  <p className="flex-1 text-xs text-zinc-500">{t(texts.versions, { count: p.snapshot_count })}</p>
                  <button
                    type="button"
                    disabled={running === p.id || p.target_online === false}
                    onClick={() => void backUp(p)}
                    className="flex items-center gap-1 rounded-lg bg-sky-500 px-3 py-1 text-sm font-semibold text-white disabled:opacity-60"
                  >
                    <Camera className="h-4 w-4" aria-hidden />
                    {running === p.id
                      ? `${progress?.percent ?? 0}%`
                      : p.target_online === false
                        ? t(texts.offline)
                        : t(texts.backUp)}
                  </button>
                </div>
                {pendingRemoval === p.id && (
                  <div className="mt-3 flex gap-2">
                    <button
                      type="button"
                      className="rounded-lg bg-rose-500 px-3 py-1 text-sm text-white"
                      onClick={() =>
                        void run(() => deleteProfile(p.id, false), texts.removeFailed).then((ok) => ok && setPendingRemoval(null))
                      }
                    >
                      {t(texts.confirmRemove)}
                    </button>
                    <button type="button" className="rounded-lg px-3 py-1 text-sm" onClick={() => setPendingRemoval(null)}>
                      {t(texts.keep)}
                    </button>
                  </div>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>

      {progress && (
        <ProgressPanel progress={progress} onPauseResume={() => void pauseOrResume()} onCancel={() => void cancel()} />
      )}

      <form onSubmit={(e) => void submit(e)} className="flex flex-col gap-3 rounded-2xl bg-white p-4 shadow-sm dark:bg-zinc-800">
        <h2 className="font-semibold">{t(texts.addTitle)}</h2>
        <label className="flex flex-col gap-1 text-sm">
          {t(texts.name)}
          <input
            required
            value={form.name}
            onChange={(e) => setForm({ ...form, name: e.target.value })}
            className="rounded-lg border border-zinc-300 bg-transparent px-3 py-1.5 dark:border-zinc-600"
          />
        </label>
        {(["source_path", "target_path"] as const).map((field) => (
          <label key={field} className="flex flex-col gap-1 text-sm">
            {t(field === "source_path" ? texts.source : texts.target)}
            <span className="flex gap-2">
              <input
                required
                value={form[field]}
                onChange={(e) => setForm({ ...form, [field]: e.target.value })}
                className="flex-1 rounded-lg border border-zinc-300 bg-transparent px-3 py-1.5 dark:border-zinc-600"
              />
              <button
                type="button"
                onClick={() => void choose(field, t(field === "source_path" ? texts.chooseSource : texts.chooseTarget))}
                className="flex items-center gap-1 rounded-lg bg-zinc-100 px-3 text-zinc-700 dark:bg-zinc-700 dark:text-zinc-100"
              >
                <FolderOpen className="h-4 w-4" aria-hidden />
                {t(texts.choose)}
              </button>
            </span>
          </label>
        ))}
        <button type="submit" className="flex items-center justify-center gap-2 self-start rounded-xl bg-sky-500 px-4 py-2 font-semibold text-white">
          <Plus className="h-4 w-4" aria-hidden />
          {t(texts.add)}
        </button>
      </form>
    </div>
  );
}
