// The question for a profile's own passphrase: when the keyring cannot give it for a backup,
// and when the add flow carries on a repository that its built-in password cannot open. The
// passphrase lives only in this dialog's field until it is sent.
import { KeyRound, Loader2 } from "lucide-react";
import { useState } from "react";

import { Dialog, DialogTitle } from "../../components/Dialog";
import { useText } from "../../lib/i18n";
import { useMain, useMainStore } from "../../state/context";
import { submitPassphrase } from "./actions";
import { fieldClass, primaryButton, quietButton } from "./controls";
import { texts } from "./texts";

// How the core words a passphrase the repository refused: the one failure worth saying in
// the page's own language, since the user can mend it here.
const kWrongPassphrase = "加密密碼不正確";

export function PassphraseDialog() {
  const t = useText();
  const store = useMainStore();
  const ask = useMain((s) => s.passphraseAsk);
  const close = useMain((s) => s.closePassphraseAsk);
  const [passphrase, setPassphrase] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!ask) return null;

  const submit = async () => {
    if (passphrase === "" || busy) return;
    setBusy(true);
    setError(null);
    const failed = await submitPassphrase(store, passphrase);
    setBusy(false);
    if (failed) setError(failed);
    setPassphrase("");
  };

  return (
    <Dialog onClose={close} widthClass="max-w-md" describedBy="passphrase-ask-text">
      <div className="flex items-center gap-3 pr-8">
        <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-sky-100 text-sky-700 dark:bg-sky-400/15 dark:text-sky-300">
          <KeyRound className="h-5 w-5" aria-hidden />
        </span>
        <DialogTitle className="text-lg font-bold tracking-tight">{t(texts.askTitle)}</DialogTitle>
      </div>
      <p id="passphrase-ask-text" className="mt-3 text-sm leading-relaxed text-zinc-700 dark:text-zinc-300">
        {t(ask.purpose === "unlock" ? texts.askUnlock : texts.askCarryOn, { name: ask.name })}
      </p>
      <form
        className="mt-4"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <label className="block">
          <span className="mb-1.5 block text-xs font-medium text-zinc-600 dark:text-zinc-400">{t(texts.passphrase)}</span>
          <input
            type="password"
            autoFocus
            autoComplete="current-password"
            value={passphrase}
            aria-invalid={error !== null}
            aria-describedby={error ? "passphrase-ask-error" : undefined}
            onChange={(e) => setPassphrase(e.target.value)}
            className={fieldClass}
          />
        </label>
        {error && (
          <p id="passphrase-ask-error" role="alert" className="mt-2 text-sm font-medium text-red-600 dark:text-red-400">
            {error.startsWith(kWrongPassphrase)
              ? t(texts.wrongPassphrase)
              : ask.purpose === "unlock"
                ? t(texts.unlockFailed, { error })
                : error}
          </p>
        )}
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" onClick={close} className={quietButton}>
            {t(texts.cancel)}
          </button>
          <button type="submit" disabled={busy || passphrase === ""} className={primaryButton}>
            {busy && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
            {t(busy ? texts.unlocking : texts.unlock)}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
