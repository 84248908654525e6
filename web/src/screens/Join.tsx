import { useEffect, useState } from 'preact/hooks';
import { api, type InviteInfo } from '../api';
import { navigate } from '../router';
import { useApp } from '../state';
import { ErrorBox, Field, Logo, Spinner, errorText, useAction } from '../ui/bits';

const roleWords: Record<string, string> = { admin: 'an admin', member: 'a member', restricted: 'a child profile' };

export function Join({ token }: { token: string }) {
  const { refreshMe } = useApp();
  const [info, setInfo] = useState<InviteInfo | null>(null);
  const [loadError, setLoadError] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(true);
  const { busy, error, run } = useAction();

  useEffect(() => {
    api.invite(token)
      .then(setInfo, (e) => setLoadError(errorText(e)));
  }, [token]);

  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      await api.acceptInvite(token, { username, password, remember });
      await refreshMe();
      navigate('/', true);
    });
  };

  return (
    <div class="center-screen hero-bg">
      <div class="card narrow">
        <div class="brand big"><Logo /> Hearthplay</div>
        {!info && !loadError && <Spinner label="Opening your invite…" />}
        {loadError && (<><h1>This invite can't be used</h1><ErrorBox text={loadError} /><a class="btn" href="/signin">Go to sign-in</a></>)}
        {info && (
          <form onSubmit={submit}>
            <h1>Join {info.serverName}</h1>
            <p class="muted">You've been invited as {roleWords[info.role] ?? info.role}. Pick a name and a password.</p>
            <Field label="Your name"><input autoComplete="username" value={username} onInput={(e) => setUsername(e.currentTarget.value)} required data-autofocus /></Field>
            <Field label="Password"><input type="password" autoComplete="new-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} required /></Field>
            <label class="check"><input type="checkbox" checked={remember} onChange={(e) => setRemember(e.currentTarget.checked)} /> Keep me signed in on this device</label>
            {error && <ErrorBox text={error} />}
            <button class="btn primary block" disabled={busy}>{busy ? 'Joining…' : 'Join'}</button>
          </form>
        )}
      </div>
    </div>
  );
}
