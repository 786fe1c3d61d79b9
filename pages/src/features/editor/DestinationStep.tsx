// Step 2 of the add flow, and the whole edit form: the source, where the versions go (with the
// cloud accounts and the test of the path), how often, and in the edit form how many versions
// are kept.
import { Cloud, FolderOpen, Loader2, Sparkles } from "lucide-react";

import { chipTones } from "../../components/Chip";
import { IconButton } from "../../components/IconButton";
import { useLanguage, useText } from "../../lib/i18n";
import { targetIcon, targetLabel } from "../../lib/labels";
import { defaultTargetPath } from "../../state/editor";
import { useMain, useMainStore } from "../../state/context";
import { browseTargetFolder, chooseRemote, chooseTargetType, signIn, testTarget } from "./actions";
import { Choice, fieldClass, Section, sideButton } from "./controls";
import { cloudProviders, highlightedSchedule, isRetentionChosen, retentionChoices, scheduleChoices, selectedLabel, targetTypes } from "./rules";
import { texts } from "./texts";

export function DestinationStep() {
  const t = useText();
  const mode = useMain((s) => s.editorMode);
  const targetType = useMain((s) => s.targetType);
  return (
    <>
      {mode === "edit" ? <EditSource /> : <AddSource />}
      <Section id="editor-destination" title={t(texts.destination)}>
        <TargetTypes />
        {targetType === "cloud" && <CloudPanel />}
        <PathRow />
      </Section>
      <Schedule />
      <Exclusions />
      {mode === "edit" && <Retention />}
    </>
  );
}

function AddSource() {
  const t = useText();
  const label = useMain(selectedLabel);
  const set = useMain((s) => s.setEditorFields);
  return (
    <div className="mb-6 flex items-center gap-3 rounded-2xl bg-sky-50 px-4 py-3 text-sm text-sky-900 ring-1 ring-inset ring-sky-600/15 dark:bg-sky-400/10 dark:text-sky-100 dark:ring-sky-400/20">
      <span className="min-w-0 flex-1 break-all font-medium">{t(texts.selected, { label })}</span>
      <button
        type="button"
        onClick={() => set({ editorStep: 1 })}
        className="focus-ring shrink-0 rounded-lg px-2 py-1 font-semibold text-sky-700 underline-offset-2 hover:underline dark:text-sky-300"
      >
        {t(texts.change)}
      </button>
    </div>
  );
}

function EditSource() {
  const t = useText();
  const sourcePath = useMain((s) => s.sourcePath);
  const name = useMain((s) => s.editorName);
  const set = useMain((s) => s.setEditorFields);
  return (
    <div className="mb-6 space-y-3">
      <p className="break-all rounded-2xl bg-zinc-100 px-4 py-3 font-mono text-xs text-zinc-700 ring-1 ring-inset ring-zinc-900/5 dark:bg-zinc-800 dark:text-zinc-300 dark:ring-white/5">
        {t(texts.source, { path: sourcePath })}
      </p>
      {/* A filled field shows no placeholder: the label says what the name is for. */}
      <label className="block">
        <span className="mb-1.5 block text-xs font-medium text-zinc-600 dark:text-zinc-400">{t(texts.namePlaceholder)}</span>
        <input
          type="text"
          value={name}
          onChange={(e) => set({ editorName: e.target.value })}
          placeholder={t(texts.namePlaceholder)}
          className={fieldClass}
        />
      </label>
    </div>
  );
}

function TargetTypes() {
  const t = useText();
  const language = useLanguage();
  const store = useMainStore();
  const targetType = useMain((s) => s.targetType);
  return (
    <div role="group" aria-label={t(texts.destination)} className="grid grid-cols-3 gap-3">
      {targetTypes.map((type) => {
        const Icon = targetIcon(type);
        const chosen = targetType === type;
        return (
          <Choice key={type} chosen={chosen} onClick={() => chooseTargetType(store, type)} className="flex items-center justify-center gap-2 px-2 py-3">
            <Icon className={`h-5 w-5 shrink-0 ${chosen ? "text-sky-600 dark:text-sky-400" : "text-zinc-500 dark:text-zinc-400"}`} aria-hidden />
            <span className="text-sm font-semibold text-zinc-900 dark:text-zinc-100">{targetLabel(type, language)}</span>
          </Choice>
        );
      })}
    </div>
  );
}

function CloudPanel() {
  const t = useText();
  const store = useMainStore();
  const remotes = useMain((s) => s.cloudRemotes);
  const authorizing = useMain((s) => s.authorizingProvider);
  return (
    <div className="mt-3 rounded-2xl bg-zinc-50 p-4 ring-1 ring-inset ring-zinc-900/5 dark:bg-zinc-800/40 dark:ring-white/5">
      {remotes.length > 0 && (
        <div className="mb-4">
          <p className="mb-2 text-xs font-medium text-zinc-600 dark:text-zinc-400">{t(texts.remotesIntro)}</p>
          <div className="flex flex-wrap gap-2">
            {remotes.map((remote) => (
              <button
                key={remote.name}
                type="button"
                onClick={() => chooseRemote(store, remote.name)}
                className={`focus-ring inline-flex min-w-0 max-w-full items-center gap-1.5 rounded-full px-3 py-1.5 text-xs font-semibold ring-1 ring-inset transition hover:brightness-95 ${chipTones.sky}`}
              >
                <Cloud className="h-3.5 w-3.5 shrink-0" aria-hidden />
                <span className="truncate">{`${remote.name} (${remote.provider})`}</span>
              </button>
            ))}
          </div>
        </div>
      )}
      <p className="mb-2 text-xs font-medium text-zinc-600 dark:text-zinc-400">{t(texts.providersIntro)}</p>
      <div className="grid grid-cols-3 gap-2">
        {cloudProviders.map((provider) => (
          <button
            key={provider.id}
            type="button"
            disabled={authorizing !== null}
            onClick={() => void signIn(store, provider.id, provider.remote)}
            className="focus-ring inline-flex min-w-0 items-center justify-center gap-1.5 rounded-xl bg-white px-2 py-2.5 text-sm font-semibold text-zinc-800 shadow-sm ring-1 ring-inset ring-zinc-900/10 transition hover:bg-zinc-50 disabled:cursor-default disabled:opacity-60 dark:bg-zinc-800 dark:text-zinc-100 dark:ring-white/10 dark:hover:bg-zinc-700"
          >
            {authorizing === provider.id ? <Loader2 className="h-4 w-4 shrink-0 animate-spin" aria-hidden /> : <Cloud className="h-4 w-4 shrink-0" aria-hidden />}
            <span className="truncate">{authorizing === provider.id ? t(texts.authorizing) : provider.name}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

function PathRow() {
  const t = useText();
  const store = useMainStore();
  const targetType = useMain((s) => s.targetType);
  const targetPath = useMain((s) => s.targetPath);
  const placeholder = useMain((s) => defaultTargetPath(s.targetType, s.homeInfo, s.disks));
  const checking = useMain((s) => s.checking);
  const result = useMain((s) => s.checkResult);
  const set = useMain((s) => s.setEditorFields);
  return (
    <div className="mt-3">
      <div className="flex gap-2">
        <input
          type="text"
          value={targetPath}
          onChange={(e) => set({ targetPath: e.target.value, checkResult: null })}
          placeholder={placeholder}
          aria-label={t(texts.destinationPath)}
          spellCheck={false}
          className={`${fieldClass} font-mono`}
        />
        {targetType === "local" && (
          <IconButton label={t(texts.browseTarget)} onClick={() => void browseTargetFolder(store)} className={`${sideButton} px-3`}>
            <FolderOpen className="h-4 w-4" aria-hidden />
          </IconButton>
        )}
        <button type="button" disabled={checking} onClick={() => void testTarget(store)} className={`${sideButton} min-w-[5.5rem]`}>
          {checking && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
          {t(checking ? texts.testing : texts.test)}
        </button>
      </div>
      <p
        role="status"
        data-testid="check-result"
        data-ok={result ? String(result.ok) : undefined}
        className={`break-words text-sm ${result ? "mt-2" : ""} ${result?.ok ? "text-emerald-600 dark:text-emerald-400" : "text-amber-600 dark:text-amber-400"}`}
      >
        {result?.message}
      </p>
    </div>
  );
}

function Schedule() {
  const t = useText();
  const mode = useMain((s) => s.scheduleMode);
  const minutes = useMain((s) => s.intervalMinutes);
  const set = useMain((s) => s.setEditorFields);
  const highlighted = highlightedSchedule(mode, minutes);
  return (
    <Section id="editor-schedule" title={t(texts.schedule)}>
      <div role="group" aria-labelledby="editor-schedule" className="grid grid-cols-2 gap-3">
        {scheduleChoices.map((choice) => (
          <Choice
            key={choice.id}
            chosen={highlighted === choice.id}
            onClick={() => set({ scheduleMode: choice.mode, intervalMinutes: choice.minutes })}
            className="px-4 py-3"
          >
            <span className="flex items-center gap-1.5 text-sm font-semibold text-zinc-900 dark:text-zinc-100">
              {choice.id === "smart" && <Sparkles className="h-4 w-4 text-indigo-500 dark:text-indigo-400" aria-hidden />}
              {t(choice.label)}
            </span>
            <span className="mt-0.5 block text-xs text-zinc-600 dark:text-zinc-400">{t(choice.sub)}</span>
          </Choice>
        ))}
      </div>
    </Section>
  );
}

function Retention() {
  const t = useText();
  const maxVersions = useMain((s) => s.maxVersions);
  const set = useMain((s) => s.setEditorFields);
  return (
    <Section id="editor-retention" title={t(texts.retention)}>
      <div role="group" aria-labelledby="editor-retention" className="grid grid-cols-4 gap-2">
        {retentionChoices.map((choice) => (
          <Choice
            key={String(choice.value)}
            chosen={isRetentionChosen(choice.value, maxVersions)}
            onClick={() => set({ maxVersions: choice.value })}
            className="px-2 py-2.5 text-center text-sm font-semibold text-zinc-900 dark:text-zinc-100"
          >
            {t(choice.label)}
          </Choice>
        ))}
      </div>
      <p className="mt-2.5 text-xs leading-relaxed text-zinc-600 dark:text-zinc-400">{t(texts.retentionNote)}</p>
    </Section>
  );
}

function Exclusions() {
  const t = useText();
  const text = useMain((s) => s.exclusionsText);
  const set = useMain((s) => s.setEditorFields);
  return (
    <Section id="editor-exclusions" title={t(texts.exclusions)}>
      <textarea
        aria-labelledby="editor-exclusions"
        aria-describedby="editor-exclusions-help"
        value={text}
        onChange={(event) => set({ exclusionsText: event.target.value })}
        rows={3}
        spellCheck={false}
        placeholder={"node_modules/\n*.iso"}
        className="block w-full resize-y rounded-lg border border-zinc-300 bg-white px-3 py-2 font-mono text-xs text-zinc-900 focus:border-indigo-500 focus:outline-none dark:border-zinc-700 dark:bg-zinc-900 dark:text-zinc-100"
      />
      <p id="editor-exclusions-help" className="mt-2 text-xs leading-relaxed text-zinc-600 dark:text-zinc-400">
        {t(texts.exclusionsHelp)}
      </p>
    </Section>
  );
}
