// Preferences: language, appearance, the notch pill, launch at login, the conditions automatic
// backups wait for, the update check and the problem report, the way to the activity log, and
// what Harborkeep is built on.
import { BatteryLow, ChevronDown, ChevronRight, MessageSquare, Monitor, Moon, Power, RefreshCw, Sun, SquareTerminal, Wifi, type LucideIcon } from "lucide-react";
import { useEffect, useId, useRef, useState, type ReactNode } from "react";

import { getBackupConditions, setBackupConditions } from "../../api/system";
import { Dialog, DialogTitle } from "../../components/Dialog";
import { IconBadge } from "../../components/IconBadge";
import { Switch } from "../../components/Switch";
import { useText } from "../../lib/i18n";
import type { Language, NotchMode, ThemeMode } from "../../lib/storage";
import type { BackupConditions } from "../../lib/types";
import { useMain, useMainStore } from "../../state/context";
import { manualUpdateCheck, switchLaunchAtLogin } from "./actions";
import { CloseButton } from "./CloseButton";
import { foundations } from "./licences";
import { texts } from "./texts";

type Choice<T> = { value: T; label: string; icon?: LucideIcon };

export function Preferences() {
  const t = useText();
  const store = useMainStore();
  const close = useMain((s) => s.closeOverlay);
  const language = useMain((s) => s.language);
  const themeMode = useMain((s) => s.themeMode);
  const notchMode = useMain((s) => s.notchMode);

  return (
    <Dialog onClose={close} widthClass="max-w-[34rem]" describedBy={null} className="p-0">
      <DialogTitle className="px-6 pb-2 pt-6 pr-16 text-xl font-bold tracking-tight">{t(texts.preferences)}</DialogTitle>
      <div className="space-y-6 px-6 pb-6 pt-3">
        <Section label={t(texts.language)}>
          <Segmented<Language>
            value={language}
            tone="dark"
            onChange={(value) => store.getState().setLanguage(value)}
            choices={[
              { value: "zh-Hant", label: "繁體中文" },
              { value: "en", label: "English" },
            ]}
          />
        </Section>

        <Section label={t(texts.appearance)}>
          <Segmented<ThemeMode>
            value={themeMode}
            tone="dark"
            onChange={(value) => store.getState().setThemeMode(value)}
            choices={[
              { value: "system", label: t(texts.themeSystem), icon: Monitor },
              { value: "light", label: t(texts.themeLight), icon: Sun },
              { value: "dark", label: t(texts.themeDark), icon: Moon },
            ]}
          />
        </Section>

        <Section label={t(texts.notch)}>
          <Segmented<NotchMode>
            value={notchMode}
            tone="sky"
            onChange={(value) => store.getState().setNotchMode(value)}
            choices={[
              { value: "smart", label: t(texts.notchSmart) },
              { value: "always", label: t(texts.notchAlways) },
              { value: "off", label: t(texts.notchOff) },
            ]}
          />
          <p className="mt-2 text-xs leading-relaxed text-zinc-500 dark:text-zinc-400">{t(texts.notchHint)}</p>
        </Section>

        <LaunchAtLoginRow />
        <ConditionRows />
        <ServiceButtons />
        <LogsButton />
        <About />
      </div>
      {/* Last in the document, so that focus starts on the first choice rather than here. */}
      <CloseButton label={t(texts.close)} onClick={close} className="absolute right-5 top-5" />
    </Dialog>
  );
}

function Section({ label, children }: { label: string; children: ReactNode }) {
  const id = useId();
  return (
    <section aria-labelledby={id}>
      <h3 id={id} className="mb-2 text-[13px] font-semibold text-zinc-500 dark:text-zinc-400">
        {label}
      </h3>
      {children}
    </section>
  );
}

const pressedTones = {
  dark: "bg-zinc-900 text-white shadow-sm dark:bg-zinc-100 dark:text-zinc-900",
  sky: "bg-sky-600 text-white shadow-sm shadow-sky-600/20 dark:bg-sky-500 dark:text-sky-950",
};

function Segmented<T extends string>({ value, choices, tone, onChange }: { value: T; choices: Choice<T>[]; tone: keyof typeof pressedTones; onChange: (value: T) => void }) {
  return (
    <div className="grid gap-1 rounded-2xl bg-zinc-100 p-1 dark:bg-zinc-800/70" style={{ gridTemplateColumns: `repeat(${choices.length}, minmax(0, 1fr))` }}>
      {choices.map(({ value: choice, label, icon: Icon }) => {
        const pressed = choice === value;
        return (
          <button
            key={choice}
            type="button"
            aria-pressed={pressed}
            onClick={() => onChange(choice)}
            className={`focus-ring inline-flex min-w-0 items-center justify-center gap-1.5 rounded-xl px-3 py-2 text-sm font-semibold transition ${
              pressed ? pressedTones[tone] : "text-zinc-600 hover:bg-white/70 hover:text-zinc-900 dark:text-zinc-300 dark:hover:bg-zinc-700/60 dark:hover:text-white"
            }`}
          >
            {Icon && <Icon className="h-4 w-4 shrink-0" aria-hidden />}
            <span className="truncate">{label}</span>
          </button>
        );
      })}
    </div>
  );
}

// The two conditions automatic backups wait for, read from the core when Preferences opens;
// until it answers they are not shown.
function ConditionRows() {
  const t = useText();
  const store = useMainStore();
  const [conditions, setConditions] = useState<BackupConditions | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    getBackupConditions().then(
      (read) => live && setConditions(read),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  if (conditions === null) return null;
  const change = async (next: BackupConditions) => {
    setBusy(true);
    try {
      setConditions(await setBackupConditions(next));
      void store.getState().reloadLogs();
    } catch (error) {
      store.getState().showBanner("error", t(texts.conditionsFailed, { error: String(error) }));
    } finally {
      setBusy(false);
    }
  };
  const rows = [
    { key: "wait_on_low_battery", icon: BatteryLow, label: texts.waitOnLowBattery, hint: texts.waitOnLowBatteryHint },
    { key: "wait_on_metered", icon: Wifi, label: texts.waitOnMetered, hint: texts.waitOnMeteredHint },
  ] as const;
  return (
    <>
      {rows.map((row) => (
        <div key={row.key} className="flex items-center gap-3 rounded-2xl bg-zinc-50 p-4 ring-1 ring-inset ring-zinc-900/5 dark:bg-zinc-800/50 dark:ring-white/5">
          <IconBadge icon={row.icon} tone="green" size={36} />
          <div className="min-w-0 flex-1">
            <p className="text-sm font-semibold text-zinc-900 dark:text-zinc-100">{t(row.label)}</p>
            <p className="mt-0.5 text-xs leading-relaxed text-zinc-500 dark:text-zinc-400">{t(row.hint)}</p>
          </div>
          <Switch
            checked={conditions[row.key]}
            label={t(row.label)}
            disabled={busy}
            onChange={() => void change({ ...conditions, [row.key]: !conditions[row.key] })}
          />
        </div>
      ))}
    </>
  );
}

function LaunchAtLoginRow() {
  const t = useText();
  const store = useMainStore();
  const enabled = useMain((s) => s.autostartEnabled);
  const [busy, setBusy] = useState(false);
  const change = async () => {
    setBusy(true);
    try {
      await switchLaunchAtLogin(store);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="flex items-center gap-3 rounded-2xl bg-zinc-50 p-4 ring-1 ring-inset ring-zinc-900/5 dark:bg-zinc-800/50 dark:ring-white/5">
      <IconBadge icon={Power} tone="green" size={36} />
      <div className="min-w-0 flex-1">
        <p className="text-sm font-semibold text-zinc-900 dark:text-zinc-100">{t(texts.launchAtLogin)}</p>
        <p className="mt-0.5 text-xs leading-relaxed text-zinc-500 dark:text-zinc-400">{t(texts.launchAtLoginHint)}</p>
      </div>
      <Switch checked={enabled} label={t(texts.launchAtLogin)} disabled={busy} onChange={() => void change()} />
    </div>
  );
}

const secondaryButton =
  "focus-ring inline-flex min-w-0 items-center justify-center gap-2 rounded-2xl bg-white px-4 py-3 text-sm font-semibold text-zinc-800 shadow-sm ring-1 ring-inset ring-zinc-900/10 transition hover:bg-zinc-50 disabled:cursor-default disabled:opacity-70 dark:bg-zinc-800 dark:text-zinc-100 dark:ring-white/10 dark:hover:bg-zinc-700";

function ServiceButtons() {
  const t = useText();
  const store = useMainStore();
  const checking = useMain((s) => s.updateChecking);
  const update = useMain((s) => s.availableUpdate);
  const openOverlay = useMain((s) => s.openOverlay);
  const label = checking ? t(texts.checking) : update ? t(texts.updateTo, { version: update.version }) : t(texts.checkUpdates);
  return (
    <div className="grid grid-cols-2 gap-3">
      <button type="button" disabled={checking} onClick={() => void manualUpdateCheck(store)} className={secondaryButton}>
        <RefreshCw className={`h-4 w-4 shrink-0 ${checking ? "animate-spin" : ""} ${update && !checking ? "text-sky-600 dark:text-sky-400" : ""}`} aria-hidden />
        <span className="truncate">{label}</span>
      </button>
      <button type="button" onClick={() => openOverlay("report")} className={secondaryButton}>
        <MessageSquare className="h-4 w-4 shrink-0" aria-hidden />
        <span className="truncate">{t(texts.supportTicket)}</span>
      </button>
    </div>
  );
}

function LogsButton() {
  const t = useText();
  const count = useMain((s) => s.logs.length);
  const openOverlay = useMain((s) => s.openOverlay);
  return (
    <button
      type="button"
      onClick={() => openOverlay("logs")}
      className="focus-ring flex w-full items-center gap-3 rounded-2xl bg-zinc-900 px-4 py-3.5 text-left text-sm font-semibold text-white shadow-sm transition hover:bg-zinc-800 dark:bg-zinc-800 dark:ring-1 dark:ring-inset dark:ring-white/10 dark:hover:bg-zinc-700"
    >
      <SquareTerminal className="h-5 w-5 shrink-0 text-emerald-400" aria-hidden />
      <span className="min-w-0 flex-1 truncate">{t(texts.activityLogsCount, { count })}</span>
      <ChevronRight className="h-4 w-4 shrink-0 text-zinc-400" aria-hidden />
    </button>
  );
}

function About() {
  const t = useText();
  const version = useMain((s) => s.deviceIdentity?.app_version);
  const [open, setOpen] = useState(false);
  const panel = useId();
  const panelRef = useRef<HTMLDivElement>(null);
  // The list opens below the fold of a small window: bring it into sight.
  useEffect(() => {
    if (open) panelRef.current?.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
  }, [open]);
  return (
    <div className="border-t border-zinc-900/5 pt-4 dark:border-white/10">
      <button
        type="button"
        aria-expanded={open}
        aria-controls={panel}
        onClick={() => setOpen(!open)}
        className="focus-ring flex w-full items-center gap-2 rounded-lg text-left text-xs font-semibold text-zinc-500 transition hover:text-zinc-800 dark:text-zinc-400 dark:hover:text-zinc-100"
      >
        <span className="min-w-0 flex-1">{version ? t(texts.about, { version }) : t(texts.aboutNoVersion)}</span>
        <ChevronDown className={`h-4 w-4 shrink-0 transition-transform ${open ? "rotate-180" : ""}`} aria-hidden />
      </button>
      {open && (
        <div ref={panelRef} id={panel} className="mt-3 rounded-2xl bg-zinc-50 p-4 text-xs leading-relaxed text-zinc-600 dark:bg-zinc-800/50 dark:text-zinc-300">
          <p className="font-semibold text-zinc-700 dark:text-zinc-200">{t(texts.builtWith)}</p>
          <ul className="mt-2 space-y-0.5" data-testid="licences">
            {foundations.map(({ name, licence }) => {
              const shownName = typeof name === "string" ? name : t(name);
              return (
                <li key={shownName} className="pl-3 -indent-3">
                  • {shownName} — {typeof licence === "string" ? licence : t(licence)}
                </li>
              );
            })}
          </ul>
        </div>
      )}
    </div>
  );
}
