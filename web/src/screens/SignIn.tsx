import { useEffect, useState } from 'preact/hooks';
import { api, type LoginAnswer, type Profile } from '../api';
import { useApp } from '../state';
import { cancelled, passkeysHere, usePasskey } from '../passkey';
import { Avatar, ErrorBox, Field, Logo, Spinner, errorText, useAction } from '../ui/bits';

type Step =
  | { kind: 'pick' }
  | { kind: 'password'; username: string; profile?: Profile }
  | { kind: 'pin'; profile: Profile }
  | { kind: 'code'; ticket: string; username: string };

export function SignIn() {
  const { status, refreshMe } = useApp();
  const [profiles, setProfiles] = useState<Profile[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const [step, setStep] = useState<Step>({ kind: 'pick' });

  const load = () => {
    setLoadError('');
    api.profiles().then((p) => setProfiles(p ?? []), (e) => setLoadError(errorText(e)));
  };
  useEffect(load, []);

  const done = async (a: LoginAnswer, username: string) => {
    if (a?.needs2fa && a.ticket) { setStep({ kind: 'code', ticket: a.ticket, username }); return; }
    await refreshMe();
  };

  return (
    <div class="center-screen hero-bg">
      <div class={`card ${step.kind === 'pick' ? 'wide' : 'narrow'}`}>
        <div class="brand big"><Logo /> {status?.serverName || 'Hearthplay'}</div>
        {step.kind === 'pick' && (
          <>
            <h1>Who's playing?</h1>
            {!profiles && !loadError && <Spinner />}
            {loadError && <ErrorBox text={loadError} onRetry={load} />}
            {profiles && (
              <div class="profiles">
                {profiles.map((p, i) => (
                  <button key={p.id} class="profile" data-autofocus={i === 0 ? '' : undefined}
                    onClick={() => setStep(p.pin ? { kind: 'pin', profile: p } : { kind: 'password', username: p.username, profile: p })}>
                    <span class="profile-face">
                      <Avatar name={p.username} color={p.color} size="lg" />
                      {p.pin && <span class="pin-badge" title="PIN sign-in">PIN</span>}
                    </span>
                    <span class="profile-name">{p.username}</span>
                  </button>
                ))}
                <button class="profile other" onClick={() => setStep({ kind: 'password', username: '' })}>
                  <span class="profile-face"><span class="avatar lg ghost" aria-hidden="true">+</span></span>
                  <span class="profile-name">Someone else</span>
                </button>
              </div>
            )}
            {passkeysHere() && <PasskeySignIn onDone={async () => { await refreshMe(); }} />}
          </>
        )}
        {step.kind === 'password' && <PasswordForm step={step} onBack={() => setStep({ kind: 'pick' })} onDone={done} />}
        {step.kind === 'pin' && <PinPad profile={step.profile} onBack={() => setStep({ kind: 'pick' })} onDone={done}
          onPassword={() => setStep({ kind: 'password', username: step.profile.username, profile: step.profile })} />}
        {step.kind === 'code' && <CodeForm step={step} onBack={() => setStep({ kind: 'pick' })} onDone={done} />}
      </div>
    </div>
  );
}

function PasswordForm({ step, onBack, onDone }: {
  step: { username: string; profile?: Profile }; onBack: () => void; onDone: (a: LoginAnswer, u: string) => Promise<void>;
}) {
  const [username, setUsername] = useState(step.username);
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(true);
  const { busy, error, run } = useAction();
  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => onDone(await api.login({ username, password, remember }), username));
  };
  return (
    <form onSubmit={submit}>
      {step.profile ? (
        <div class="who"><Avatar name={step.profile.username} color={step.profile.color} size="lg" /><h1>Hi, {step.profile.username}</h1></div>
      ) : <h1>Sign in</h1>}
      {!step.profile && (
        <Field label="Name"><input autoComplete="username" value={username} onInput={(e) => setUsername(e.currentTarget.value)} required data-autofocus /></Field>
      )}
      <Field label="Password">
        <input type="password" autoComplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} required
          data-autofocus={step.profile ? '' : undefined} autoFocus={!!step.profile} />
      </Field>
      <label class="check"><input type="checkbox" checked={remember} onChange={(e) => setRemember(e.currentTarget.checked)} /> Keep me signed in on this device</label>
      {error && <ErrorBox text={error} />}
      <div class="row">
        <button type="button" class="btn ghost" onClick={onBack}>Back</button>
        <button class="btn primary grow" disabled={busy}>{busy ? 'Signing in…' : 'Sign in'}</button>
      </div>
    </form>
  );
}

function CodeForm({ step, onBack, onDone }: {
  step: { ticket: string; username: string }; onBack: () => void; onDone: (a: LoginAnswer, u: string) => Promise<void>;
}) {
  const [code, setCode] = useState('');
  const [recovery, setRecovery] = useState(false);
  const { busy, error, run, setError } = useAction();
  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => onDone(await api.login2fa(step.ticket, code), step.username));
  };
  const toggle = () => { setRecovery(!recovery); setCode(''); setError(''); };
  return (
    <form onSubmit={submit}>
      <h1>{recovery ? 'Enter a recovery code' : 'Enter your code'}</h1>
      <p class="muted">{recovery
        ? 'One of the ten codes you saved when you turned on two-step sign-in, like abcde-fghij. Each works once.'
        : 'Open your authenticator app and type the six-digit code it shows for Hearthplay.'}</p>
      <Field label={recovery ? 'Recovery code' : 'Code'}>
        <input key={recovery ? 'r' : 'c'} inputMode={recovery ? 'text' : 'numeric'} autoComplete={recovery ? 'off' : 'one-time-code'}
          autoCapitalize="off" spellcheck={false} value={code} onInput={(e) => setCode(e.currentTarget.value)} required autoFocus />
      </Field>
      {error && <ErrorBox text={error} />}
      <div class="row">
        <button type="button" class="btn ghost" onClick={onBack}>Back</button>
        <button class="btn primary grow" disabled={busy}>Continue</button>
      </div>
      <div class="row center">
        <button type="button" class="btn ghost small" onClick={toggle}>
          {recovery ? 'Use a code from the app' : 'Use a recovery code instead'}
        </button>
      </div>
    </form>
  );
}

function PasskeySignIn({ onDone }: { onDone: () => Promise<void> }) {
  const { busy, error, run } = useAction();
  const [quiet, setQuiet] = useState('');
  const go = () => {
    setQuiet('');
    void run(async () => {
      const { ceremony, options } = await api.loginPasskeyBegin();
      let credential;
      try { credential = await usePasskey(options); } catch (e) {
        if (cancelled(e)) { setQuiet('No passkey was used.'); return; }
        throw e;
      }
      await api.loginPasskeyFinish(ceremony, credential);
      await onDone();
    });
  };
  return (
    <div class="passkey-signin">
      <button class="btn grow" onClick={go} disabled={busy}>{busy ? 'Waiting for your passkey…' : 'Sign in with a passkey'}</button>
      {quiet && <p class="muted small center">{quiet}</p>}
      {error && <ErrorBox text={error} />}
    </div>
  );
}

export function PinPad({ profile, onBack, onDone, onPassword }: {
  profile: Profile; onBack: () => void; onDone: (a: LoginAnswer, u: string) => Promise<void>; onPassword: () => void;
}) {
  const [pin, setPin] = useState('');
  const { busy, error, run, setError } = useAction();
  const submit = (p: string) => {
    if (p.length < 4 || busy) return;
    void run(async () => {
      try {
        await onDone(await api.loginPin({ username: profile.username, pin: p, remember: true }), profile.username);
      } catch (e) { setPin(''); throw e; }
    });
  };
  const press = (d: string) => {
    setError('');
    setPin((p) => {
      const next = p.length < 6 ? p + d : p;
      return next;
    });
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (/^[0-9]$/.test(e.key)) { press(e.key); e.preventDefault(); }
      else if (e.key === 'Backspace') { setPin((p) => p.slice(0, -1)); e.preventDefault(); }
      else if (e.key === 'Enter' && (document.activeElement === document.body || !document.activeElement)) submit(pin);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
  const keys = ['1', '2', '3', '4', '5', '6', '7', '8', '9', 'del', '0', 'ok'];
  return (
    <div class="pin">
      <div class="who"><Avatar name={profile.username} color={profile.color} size="lg" /><h1>{profile.username}</h1></div>
      <div class={`pin-dots ${error ? 'shake' : ''}`} aria-label={`${pin.length} digits entered`}>
        {Array.from({ length: Math.max(4, pin.length) }, (_, i) => <span class={i < pin.length ? 'on' : ''} />)}
      </div>
      {error ? <ErrorBox text={error} /> : <p class="muted center">Enter your PIN</p>}
      <div class="pin-grid">
        {keys.map((k, i) => k === 'del'
          ? <button key={k} class="pin-key fn" onClick={() => setPin((p) => p.slice(0, -1))} aria-label="Delete">⌫</button>
          : k === 'ok'
            ? <button key={k} class="pin-key ok" disabled={pin.length < 4 || busy} onClick={() => submit(pin)} aria-label="Sign in">➜</button>
            : <button key={k} class="pin-key" onClick={() => press(k)} data-autofocus={i === 0 ? '' : undefined}>{k}</button>)}
      </div>
      <div class="row">
        <button class="btn ghost" onClick={onBack}>Back</button>
        <button class="btn ghost grow" onClick={onPassword}>Use the password</button>
      </div>
    </div>
  );
}
