import { useEffect, useState } from 'preact/hooks';
import { api, isNever, paths, type PasskeyInfo, type PasskeyList, type TwoFactorSetup, type TwoFactorState } from '../api';
import { cancelled, createPasskey } from '../passkey';
import { useApp } from '../state';
import { Dialog, ErrorBox, Field, Spinner, errorText, relTime, useAction } from '../ui/bits';
import { SecureLink } from '../ui/SecureLink';

/** Two-step sign-in with an authenticator app: turning it on (scan, confirm, keep the recovery codes) and off. */
export function TwoStep() {
  const [state, setState] = useState<TwoFactorState | null>(null);
  const [loadError, setLoadError] = useState('');
  const [setup, setSetup] = useState<TwoFactorSetup | null>(null);
  const [codes, setCodes] = useState<string[] | null>(null);
  const [turningOff, setTurningOff] = useState(false);
  const { busy, error, run } = useAction();
  const load = () => { api.twoFactor().then(setState, (e) => setLoadError(errorText(e))); };
  useEffect(load, []);

  const begin = () => void run(async () => { setSetup(await api.twoFactorSetup()); });

  return (
    <section class="card section">
      <h2>Two-step sign-in</h2>
      {loadError && <ErrorBox text={loadError} onRetry={load} />}
      {!state && !loadError && <Spinner />}
      {state && !state.enabled && (
        <>
          <p class="muted">After your password, also ask for a code from an authenticator app on your phone.</p>
          {error && <ErrorBox text={error} />}
          <div class="row end"><button class="btn primary" onClick={begin} disabled={busy}>Turn on</button></div>
        </>
      )}
      {state?.enabled && (
        <>
          <p><span class="chip accent">On</span> {state.recoveryLeft === 1 ? '1 recovery code left.' : `${state.recoveryLeft} recovery codes left.`}</p>
          <div class="row end"><button class="btn ghost" onClick={() => setTurningOff(true)}>Turn off</button></div>
        </>
      )}
      {setup && !codes && (
        <SetupDialog setup={setup} onClose={() => setSetup(null)} onEnabled={(c) => { setCodes(c); load(); }} />
      )}
      {codes && <RecoveryCodes codes={codes} onClose={() => { setCodes(null); setSetup(null); }} />}
      {turningOff && <TurnOffDialog onClose={() => setTurningOff(false)} onDone={() => { setTurningOff(false); load(); }} />}
    </section>
  );
}

/** Groups of four, as authenticator apps show a typed key. */
export function groupSecret(secret: string): string {
  return secret.replace(/(.{4})/g, '$1 ').trim();
}

function SetupDialog({ setup, onClose, onEnabled }: {
  setup: TwoFactorSetup; onClose: () => void; onEnabled: (codes: string[]) => void;
}) {
  const [step, setStep] = useState<'scan' | 'confirm'>('scan');
  const [code, setCode] = useState('');
  const { busy, error, run } = useAction();
  const confirm = (e: Event) => {
    e.preventDefault();
    void run(async () => { onEnabled((await api.twoFactorEnable(code)).recoveryCodes); });
  };
  return (
    <Dialog title="Turn on two-step sign-in" onClose={onClose}>
      {step === 'scan' ? (
        <div class="stack">
          <p>1. Scan this with your authenticator app.</p>
          <img class="qr" src={paths.twoFactorQR} alt="QR code for your authenticator app" width={220} height={220} />
          <Field label="Or type this key"><code class="secret">{groupSecret(setup.secret)}</code></Field>
          <div class="row end"><button class="btn primary" onClick={() => setStep('confirm')} data-autofocus>Next</button></div>
        </div>
      ) : (
        <form class="stack" onSubmit={confirm}>
          <p>2. Type the six-digit code the app shows now.</p>
          <Field label="Code"><input inputMode="numeric" autoComplete="one-time-code" value={code} onInput={(e) => setCode(e.currentTarget.value)} required autoFocus /></Field>
          {error && <ErrorBox text={error} />}
          <div class="row">
            <button type="button" class="btn ghost" onClick={() => setStep('scan')}>Back</button>
            <button class="btn primary grow" disabled={busy}>Turn on</button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

function RecoveryCodes({ codes, onClose }: { codes: string[]; onClose: () => void }) {
  const [copied, setCopied] = useState(false);
  const text = codes.join('\n') + '\n';
  const copy = async () => {
    try { await navigator.clipboard.writeText(text); setCopied(true); } catch { setCopied(false); }
  };
  const download = () => {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
    a.download = 'hearthplay-recovery-codes.txt';
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  };
  return (
    <Dialog title="Save your recovery codes" onClose={onClose}>
      <div class="stack">
        <p>If you lose your phone, each of these codes signs you in once. Keep them somewhere safe: they are shown only now.</p>
        <ul class="recovery-codes">{codes.map((c) => <li key={c}><code>{c}</code></li>)}</ul>
        <div class="row">
          <button class="btn" onClick={copy}>{copied ? 'Copied' : 'Copy'}</button>
          <button class="btn" onClick={download}>Download</button>
          <button class="btn primary grow" onClick={onClose} data-autofocus>I've saved them</button>
        </div>
      </div>
    </Dialog>
  );
}

function TurnOffDialog({ onClose, onDone }: { onClose: () => void; onDone: () => void }) {
  const { notify } = useApp();
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const { busy, error, run } = useAction();
  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      await api.twoFactorDisable(password, password ? '' : code);
      notify('Two-step sign-in is off.');
      onDone();
    });
  };
  return (
    <Dialog title="Turn off two-step sign-in" onClose={onClose}>
      <form class="stack" onSubmit={submit}>
        <p class="muted">Confirm with your password, or with a code from your app or a recovery code.</p>
        <Field label="Password"><input type="password" autoComplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} /></Field>
        <Field label="Or a code"><input autoComplete="one-time-code" value={code} onInput={(e) => setCode(e.currentTarget.value)} disabled={!!password} /></Field>
        {error && <ErrorBox text={error} />}
        <div class="row end"><button class="btn danger" disabled={busy || (!password && !code)}>Turn off</button></div>
      </form>
    </Dialog>
  );
}

/** The person's passkeys: add one on this device, rename, remove. */
export function Passkeys() {
  const { notify } = useApp();
  const [list, setList] = useState<PasskeyList | null>(null);
  const [loadError, setLoadError] = useState('');
  const [name, setName] = useState('');
  const [renaming, setRenaming] = useState<PasskeyInfo | null>(null);
  const { busy, error, run, setError } = useAction();
  const load = () => { api.passkeys().then(setList, (e) => setLoadError(errorText(e))); };
  useEffect(load, []);

  const add = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      const { ceremony, options } = await api.passkeyBegin(name);
      let credential;
      try { credential = await createPasskey(options); } catch (err) {
        if (cancelled(err)) { setError('No passkey was made.'); return; }
        throw err;
      }
      await api.passkeyFinish(ceremony, credential);
      setName('');
      notify('Passkey added.');
      load();
    });
  };
  const remove = async (p: PasskeyInfo) => {
    try { await api.removePasskey(p.id); load(); } catch (e) { notify(errorText(e), 'error'); }
  };

  return (
    <section class="card section">
      <h2>Passkeys</h2>
      {loadError && <ErrorBox text={loadError} onRetry={load} />}
      {!list && !loadError && <Spinner />}
      {list && list.passkeys.length === 0 && <p class="muted">Sign in with your fingerprint, face or screen lock instead of a password.</p>}
      <ul class="list">
        {list?.passkeys.map((p) => (
          <li key={p.id}>
            <div><strong>{p.name}</strong>
              <div class="muted small">Added {relTime(p.createdAt)} · {p.lastUsed && !isNever(p.lastUsed) ? `used ${relTime(p.lastUsed)}` : 'never used'}</div></div>
            <div class="row">
              <button class="btn ghost small" onClick={() => setRenaming(p)}>Rename</button>
              <button class="btn ghost small" onClick={() => remove(p)}>Remove</button>
            </div>
          </li>
        ))}
      </ul>
      {list && !list.available && (
        <>
          <p class="muted small">Passkeys work on the secure address (https). Open Hearthplay from there to add one.</p>
          <SecureLink />
        </>
      )}
      {list?.available && (
        <form class="copy-row" onSubmit={add}>
          <input placeholder="Name, like “My phone”" value={name} maxLength={40} onInput={(e) => { setName(e.currentTarget.value); setError(''); }} required aria-label="Passkey name" />
          <button class="btn primary" disabled={busy}>{busy ? 'Waiting…' : 'Add a passkey'}</button>
        </form>
      )}
      {error && <ErrorBox text={error} />}
      {renaming && <RenameDialog passkey={renaming} onClose={() => setRenaming(null)} onDone={() => { setRenaming(null); load(); }} />}
    </section>
  );
}

function RenameDialog({ passkey, onClose, onDone }: { passkey: PasskeyInfo; onClose: () => void; onDone: () => void }) {
  const [name, setName] = useState(passkey.name);
  const { busy, error, run } = useAction();
  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => { await api.renamePasskey(passkey.id, name); onDone(); });
  };
  return (
    <Dialog title="Rename passkey" onClose={onClose}>
      <form class="stack" onSubmit={submit}>
        <Field label="Name"><input value={name} maxLength={40} onInput={(e) => setName(e.currentTarget.value)} required autoFocus /></Field>
        {error && <ErrorBox text={error} />}
        <div class="row end"><button class="btn primary" disabled={busy}>Save</button></div>
      </form>
    </Dialog>
  );
}
