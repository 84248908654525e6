import { useState } from 'preact/hooks';
import { api, type SetupRequest } from '../api';
import { useApp } from '../state';
import { ErrorBox, Field, Logo, useAction } from '../ui/bits';

export function Setup() {
  const { status, refreshMe, reloadStatus } = useApp();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const { busy, error, run } = useAction();
  const needCode = !!status?.setupCodeRequired;

  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      const body: SetupRequest = { username, password, remember: true };
      if (needCode) body.code = code;
      await api.setup(body);
      await refreshMe();
      await reloadStatus();
    });
  };

  return (
    <div class="center-screen hero-bg">
      <form class="card narrow" onSubmit={submit}>
        <div class="brand big"><Logo /> Hearthplay</div>
        <h1>Welcome</h1>
        <p class="muted">Create the first account for {status?.serverName || 'this PC'}. It can invite everyone else in the household.</p>
        {needCode && (
          <Field label="Setup code" hint="Six digits shown in the Hearthplay window on your PC.">
            <input inputMode="numeric" autoComplete="one-time-code" value={code} onInput={(e) => setCode(e.currentTarget.value)} required data-autofocus />
          </Field>
        )}
        <Field label="Your name">
          <input autoComplete="username" value={username} onInput={(e) => setUsername(e.currentTarget.value)} required autoFocus={!needCode} />
        </Field>
        <Field label="Password">
          <input type="password" autoComplete="new-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} required />
        </Field>
        {error && <ErrorBox text={error} />}
        <button class="btn primary block" disabled={busy}>{busy ? 'Setting up…' : 'Create account'}</button>
      </form>
    </div>
  );
}
