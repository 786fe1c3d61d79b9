// Step 1 of the add flow: the three kinds of source and, under them, the home folder, the
// drives or the folder field of the chosen kind.
import { Check, FolderOpen, HardDrive, ShieldCheck } from "lucide-react";

import { Chip } from "../../components/Chip";
import { IconBadge } from "../../components/IconBadge";
import { useText } from "../../lib/i18n";
import { useMain, useMainStore } from "../../state/context";
import { browseSourceFolder, chooseDisk, chooseSourceKind } from "./actions";
import { Choice, fieldClass, sideButton } from "./controls";
import { isProtected, sourceKinds } from "./rules";
import { texts } from "./texts";

export function SourceStep() {
  const t = useText();
  const store = useMainStore();
  const kind = useMain((s) => s.sourceKind);
  return (
    <>
      <div role="group" aria-label={t(texts.titleSource)} className="grid grid-cols-3 gap-3">
        {sourceKinds.map(({ id, title, sub, icon: Icon }) => (
          <Choice key={id} chosen={kind === id} onClick={() => chooseSourceKind(store, id)} className="flex flex-col items-center px-2 py-4 text-center">
            <Icon className={`h-7 w-7 ${kind === id ? "text-sky-600 dark:text-sky-400" : "text-zinc-500 dark:text-zinc-400"}`} aria-hidden />
            <span className="mt-2.5 text-sm font-semibold text-zinc-900 dark:text-zinc-100">{t(title)}</span>
            <span className="mt-0.5 text-xs text-zinc-600 dark:text-zinc-400">{t(sub)}</span>
          </Choice>
        ))}
      </div>
      <div className="mt-5">
        {kind === "personal" ? <HomePanel /> : kind === "disk" ? <DiskList /> : <FolderFields />}
      </div>
    </>
  );
}

function HomePanel() {
  const t = useText();
  const home = useMain((s) => s.homeInfo);
  const profiles = useMain((s) => s.profiles);
  if (!home) {
    return <p className="rounded-2xl bg-amber-50 p-4 text-sm text-amber-800 ring-1 ring-inset ring-amber-600/20 dark:bg-amber-400/10 dark:text-amber-200 dark:ring-amber-400/20">{t(texts.noHome)}</p>;
  }
  return (
    <div className="flex gap-3.5 rounded-2xl bg-emerald-50/60 p-4 ring-1 ring-inset ring-emerald-600/15 dark:bg-emerald-400/5 dark:ring-emerald-400/15">
      <IconBadge icon={ShieldCheck} tone="green" size={40} />
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-2">
          <span className="min-w-0 break-words font-semibold text-zinc-900 dark:text-zinc-100">{home.label}</span>
          {isProtected(profiles, home.path) && (
            <Chip tone="green" icon={Check}>
              {t(texts.protected)}
            </Chip>
          )}
        </div>
        <p className="mt-1 text-sm leading-relaxed text-zinc-600 dark:text-zinc-300">{t(texts.homeSummary, { summary: home.included_summary })}</p>
        <p className="mt-2 break-all font-mono text-xs text-zinc-600 dark:text-zinc-400">{home.path}</p>
      </div>
    </div>
  );
}

function DiskList() {
  const t = useText();
  const store = useMainStore();
  const disks = useMain((s) => s.disks);
  const sourcePath = useMain((s) => s.sourcePath);
  return (
    <div>
      <p id="editor-disks" className="mb-2.5 text-sm text-zinc-600 dark:text-zinc-300">
        {t(texts.diskIntro)}
      </p>
      {disks.length === 0 ? (
        <p className="rounded-2xl bg-zinc-50 p-4 text-center text-sm text-zinc-600 ring-1 ring-inset ring-zinc-900/5 dark:bg-zinc-800/50 dark:text-zinc-400 dark:ring-white/5">
          {t(texts.noDisks)}
        </p>
      ) : (
        <ul aria-labelledby="editor-disks" className="grid max-h-52 gap-2 overflow-y-auto p-0.5 sm:grid-cols-2">
          {disks.map((disk) => (
            <li key={disk.path} className="min-w-0">
              <Choice chosen={disk.path === sourcePath} onClick={() => chooseDisk(store, disk)} className="flex w-full items-center gap-3 px-3.5 py-3">
                <HardDrive className={`h-5 w-5 shrink-0 ${disk.path === sourcePath ? "text-sky-600 dark:text-sky-400" : "text-zinc-500 dark:text-zinc-400"}`} aria-hidden />
                <span className="min-w-0" title={`${disk.name}\n${disk.path}`}>
                  <span className="block truncate text-sm font-semibold text-zinc-900 dark:text-zinc-100">{disk.name}</span>
                  <span className="block truncate font-mono text-xs text-zinc-600 dark:text-zinc-400">{disk.path}</span>
                </span>
              </Choice>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function FolderFields() {
  const t = useText();
  const store = useMainStore();
  const sourcePath = useMain((s) => s.sourcePath);
  const name = useMain((s) => s.editorName);
  const set = useMain((s) => s.setEditorFields);
  return (
    <div className="space-y-3">
      <div className="flex gap-2">
        <input
          type="text"
          value={sourcePath}
          onChange={(e) => set({ sourcePath: e.target.value })}
          placeholder={t(texts.folderPlaceholder)}
          aria-label={t(texts.sourceFolder)}
          spellCheck={false}
          className={`${fieldClass} font-mono`}
        />
        <button type="button" onClick={() => void browseSourceFolder(store)} className={sideButton}>
          <FolderOpen className="h-4 w-4" aria-hidden />
          {t(texts.browse)}
        </button>
      </div>
      <input
        type="text"
        value={name}
        onChange={(e) => set({ editorName: e.target.value })}
        placeholder={t(texts.namePlaceholderOptional)}
        aria-label={t(texts.namePlaceholderOptional)}
        className={fieldClass}
      />
    </div>
  );
}
