// A stateful stand-in for the core behind the in-memory bridge: profiles that change with the
// commands, a log, versions per profile, backups that end at once or when the test says, and
// failures a test can put on any command.
import type { OnlineServices } from "../api/services";
import type {
  BackupProfile, CloudRemoteInfo, DeviceIdentity, EngineStatus, LogEntry, ProgressEvent, SnapshotRecord, SystemDiskInfo, UserHomeInfo,
} from "../lib/types";
import { aProgress, aSnapshot, anIdentity } from "./builders";
import { installMemoryBridge, type Handler } from "./memoryBridge";

type PendingBackup = { profileId: string; resolve: (record: SnapshotRecord) => void; reject: (error: Error) => void };

export type FakeCoreOptions = {
  profiles?: BackupProfile[];
  logs?: LogEntry[];
  snapshots?: Record<string, SnapshotRecord[]>;
  engine?: EngineStatus;
  identity?: DeviceIdentity;
  autostart?: boolean;
  // What the folder dialog answers: a folder, or null for a cancel.
  folderChoice?: string | null;
  // The build's online services; none by default, as in a build that names none.
  services?: Partial<OnlineServices>;
  disks?: SystemDiskInfo[];
  // null: the core found no home folder.
  home?: UserHomeInfo | null;
  remotes?: CloudRemoteInfo[];
};

const defaultHome: UserHomeInfo = { path: "/home/amy", label: "amy 的個人資料", os: "linux", included_summary: "桌面、文件、圖片" };

export function createFakeCore(options: FakeCoreOptions = {}) {
  const state = {
    profiles: structuredClone(options.profiles ?? []),
    logs: structuredClone(options.logs ?? []),
    snapshots: structuredClone(options.snapshots ?? {}) as Record<string, SnapshotRecord[]>,
    engine: options.engine ?? { engine: "kopia" },
    identity: options.identity ?? anIdentity(),
    autostart: options.autostart ?? false,
    folderChoice: options.folderChoice ?? null,
    conditions: { wait_on_low_battery: true, wait_on_metered: true },
    services: { web_site: "", support_service: "", support_key: "", ...options.services } as OnlineServices,
    disks: structuredClone(options.disks ?? []),
    home: options.home === undefined ? defaultHome : options.home,
    remotes: structuredClone(options.remotes ?? []),
    paused: false,
    cancelRequested: false,
  };
  // Errors waiting for their command: each call takes the next one, `times` over.
  const failures = new Map<string, string[]>();
  let holding = false;
  const pending: PendingBackup[] = [];

  const log = (level: LogEntry["level"], message: string) => state.logs.push({ timestamp: "10:15:00", level, message });
  const find = (id: unknown) => {
    const profile = state.profiles.find((p) => p.id === id);
    if (!profile) throw new Error("找不到指定的設定檔");
    return profile;
  };
  const recordBackup = (profileId: string, record: SnapshotRecord) => {
    const profile = state.profiles.find((p) => p.id === profileId);
    if (profile) {
      profile.snapshot_count += 1;
      profile.last_snapshot_at = record.created_at;
    }
    (state.snapshots[profileId] ??= []).push(record);
    log("SUCCESS", `備份完成：${profile?.name ?? profileId}`);
    return record;
  };

  const handlers: Record<string, Handler> = {
    set_notch_mode: () => null,
    set_interface_language: ({ language }) => (language === "en" ? "en" : "zh-Hant"),
    get_profiles: () => structuredClone(state.profiles),
    get_logs: () => structuredClone(state.logs),
    get_engine_status: () => state.engine,
    get_autostart_enabled: () => state.autostart,
    get_device_identity: () => state.identity,
    set_autostart_enabled: ({ enabled }) => (state.autostart = enabled === true),
    get_backup_conditions: () => ({ ...state.conditions }),
    set_backup_conditions: ({ waitOnLowBattery, waitOnMetered }) =>
      (state.conditions = { wait_on_low_battery: waitOnLowBattery === true, wait_on_metered: waitOnMetered === true }),
    list_snapshots: ({ profileId }) => structuredClone(state.snapshots[String(profileId)] ?? []),
    list_snapshot_summaries: ({ profileId }) =>
      (state.snapshots[String(profileId)] ?? []).map((record) => {
        const { files: _files, ...summary } = record;
        return structuredClone(summary);
      }),
    list_snapshot_files: ({ profileId, snapshotId }) => {
      const record = (state.snapshots[String(profileId)] ?? []).find((r) => r.id === snapshotId);
      if (!record) throw new Error(`找不到指定的快照版本：${String(snapshotId)}`);
      return structuredClone(record.files ?? []);
    },
    "dialog:open_folder": () => state.folderChoice,
    list_system_disks: () => structuredClone(state.disks),
    get_user_home_info: () => state.home,
    list_rclone_remotes: () => structuredClone(state.remotes),
    check_target: () => ({ ok: true, message: "目的地可以使用" }),
    // Like rclone after a sign-in: the remote is in the configuration from now on.
    connect_cloud_provider: ({ provider, remoteName }) => {
      const name = String(remoteName);
      state.remotes = [...state.remotes.filter((r) => r.name !== name), { name, provider: String(provider) }];
      return name;
    },
    add_profile: ({ input }) => {
      // Like the core: the passphrase becomes a flag, and a carried-on repository keeps its id.
      const { passphrase, repository_id, ...fields } = input as Omit<BackupProfile, "id" | "snapshot_count"> & {
        passphrase?: string;
        repository_id?: string;
      };
      const profile: BackupProfile = {
        ...fields, id: repository_id ?? `prof-${Date.now()}`, snapshot_count: 0, last_snapshot_at: null, target_online: true, max_snapshots: null,
        ...(passphrase !== undefined ? { own_passphrase: true } : {}),
      };
      state.profiles.push(profile);
      return profile;
    },
    update_profile: ({ input }) => {
      const { profile_id, ...fields } = input as { profile_id: string } & Partial<BackupProfile>;
      return Object.assign(find(profile_id), fields);
    },
    change_profile_passphrase: ({ profileId, passphrase }) => {
      const profile = find(profileId);
      if (passphrase === undefined) delete profile.own_passphrase;
      else profile.own_passphrase = true;
      return profile;
    },
    set_profile_passphrase: () => null,
    list_destination_repositories: () => [],
    import_repository_versions: () => ({ imported: 0, known: 0, unlisted: 0 }),
    toggle_profile: ({ profileId }) => {
      const profile = find(profileId);
      profile.enabled = !profile.enabled;
      return profile;
    },
    delete_profile: ({ profileId }) => {
      find(profileId);
      state.profiles = state.profiles.filter((p) => p.id !== profileId);
      return null;
    },
    trigger_snapshot: ({ profileId }) => {
      const profile = find(profileId);
      state.paused = false;
      state.cancelRequested = false;
      if (!holding) return recordBackup(profile.id, aSnapshot({ created_at: new Date().toISOString() }));
      return new Promise<SnapshotRecord>((resolve, reject) => pending.push({ profileId: profile.id, resolve, reject }));
    },
    pause_operation: () => ((state.paused = true), null),
    resume_operation: () => ((state.paused = false), null),
    cancel_operation: () => ((state.cancelRequested = true), null),
    preview_snapshot_file: () => null,
    restore_snapshot: () => ({ restored_files: 3, destination: "/home/amy/還原" }),
    restore_single_file: () => ({ restored_files: 1, destination: "/home/amy/還原" }),
    open_in_folder: () => null,
    open_external_url: () => null,
    show_main_window: () => null,
    get_online_services: () => state.services,
  };

  // Calls of a held command wait for release(); failures come first, whatever the command's
  // own behaviour.
  const held = new Map<string, (() => void)[]>();
  const guarded: Record<string, Handler> = {};
  for (const [cmd, handler] of Object.entries(handlers)) {
    const answer = (args: Record<string, unknown>) => {
      const queued = failures.get(cmd);
      if (queued?.length) throw new Error(queued.shift());
      return handler(args);
    };
    guarded[cmd] = (args) => {
      const waiting = held.get(cmd);
      if (!waiting) return answer(args);
      return new Promise((resolve, reject) =>
        waiting.push(() => {
          try {
            resolve(answer(args));
          } catch (error) {
            reject(error);
          }
        }),
      );
    };
  }
  const bridge = installMemoryBridge(guarded);

  return {
    state,
    bridge,
    calls: bridge.calls,
    callsOf: bridge.callsOf,
    emit: bridge.emit,
    // The next `times` calls of `cmd` fail with `error`.
    fail(cmd: string, error: string, times = 1) {
      failures.set(cmd, [...(failures.get(cmd) ?? []), ...Array<string>(times).fill(error)]);
    },
    // From now on every call of `cmd` waits until release(cmd) answers it (as the command, or a
    // failure queued by fail(), would have answered).
    hold(cmd: string) {
      if (!held.has(cmd)) held.set(cmd, []);
    },
    // Answers the oldest waiting call of `cmd`; the command stays held.
    release(cmd: string) {
      const next = held.get(cmd)?.shift();
      if (!next) throw new Error(`no call of ${cmd} is waiting`);
      next();
    },
    // From now on `cmd` answers with `handler`, which may return a promise the test settles.
    answer(cmd: string, handler: Handler) {
      guarded[cmd] = (args) => {
        const queued = failures.get(cmd);
        if (queued?.length) throw new Error(queued.shift());
        return handler(args);
      };
    },
    // From now on trigger_snapshot waits for finishBackup or failBackup.
    holdBackups() {
      holding = true;
    },
    get pendingBackups() {
      return pending.map((p) => p.profileId);
    },
    finishBackup(record: Partial<SnapshotRecord> = {}) {
      const next = pending.shift();
      if (!next) throw new Error("no backup is running");
      next.resolve(recordBackup(next.profileId, aSnapshot({ created_at: new Date().toISOString(), ...record })));
    },
    failBackup(error: string) {
      const next = pending.shift();
      if (!next) throw new Error("no backup is running");
      log("ERROR", error);
      next.reject(new Error(error));
    },
    progress(fields: Partial<ProgressEvent>) {
      bridge.emit("operation-progress", aProgress(fields));
    },
  };
}

export type FakeCore = ReturnType<typeof createFakeCore>;
