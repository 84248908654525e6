import { useEffect, useState } from 'preact/hooks';
import { api, type Invite, type Role, type User } from '../api';
import { useApp } from '../state';
import { Avatar, Dialog, ErrorBox, Field, Spinner, errorText, useAction } from '../ui/bits';
import { roleLabel } from './Account';

export function People() {
  const { me, notify } = useApp();
  const [users, setUsers] = useState<User[] | null>(null);
  const [error, setError] = useState('');
  const [inviting, setInviting] = useState(false);
  const [removing, setRemoving] = useState<User | null>(null);
  const load = () => { api.admin.users().then((u) => setUsers(u ?? []), (e) => setError(errorText(e))); };
  useEffect(load, []);

  return (
    <div class="page narrow-page">
      <div class="page-head">
        <div><h1>People</h1><p class="muted small">Everyone who can sign in to this PC.</p></div>
        <button class="btn primary" onClick={() => setInviting(true)}>Invite someone</button>
      </div>
      {error && <ErrorBox text={error} onRetry={load} />}
      {!users && !error && <Spinner />}
      <ul class="list card">
        {users?.map((u) => (
          <li key={u.id}>
            <div class="who inline"><Avatar name={u.username} color={u.color} />
              <div><strong>{u.username}</strong>{u.id === me?.user.id && <span class="chip accent">You</span>}<div class="muted small">{roleLabel(u.role)}</div></div>
            </div>
            {u.id !== me?.user.id && <button class="btn ghost small danger" onClick={() => setRemoving(u)}>Remove</button>}
          </li>
        ))}
      </ul>
      {inviting && <InviteDialog onClose={() => setInviting(false)} />}
      {removing && (
        <ConfirmRemove user={removing} onClose={() => setRemoving(null)} onDone={() => { setRemoving(null); notify(`${removing.username} was removed.`); load(); }} />
      )}
    </div>
  );
}

function ConfirmRemove({ user, onClose, onDone }: { user: User; onClose: () => void; onDone: () => void }) {
  const { busy, error, run } = useAction();
  return (
    <Dialog title={`Remove ${user.username}?`} onClose={onClose}>
      <p>Their account, sessions and settings are deleted. This can't be undone.</p>
      {error && <ErrorBox text={error} />}
      <div class="row end">
        <button class="btn ghost" onClick={onClose} data-autofocus>Cancel</button>
        <button class="btn danger" disabled={busy} onClick={() => run(async () => { await api.admin.removeUser(user.id); onDone(); })}>Remove</button>
      </div>
    </Dialog>
  );
}

function InviteDialog({ onClose }: { onClose: () => void }) {
  const [role, setRole] = useState<Role>('member');
  const [invite, setInvite] = useState<Invite | null>(null);
  const [copied, setCopied] = useState(false);
  const { busy, error, run } = useAction();
  const link = invite ? new URL(invite.path, location.origin).toString() : '';
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(link);
    } catch {
      // Plain HTTP pages have no clipboard API: select the text for a manual copy.
      const el = document.getElementById('invite-link') as HTMLInputElement | null;
      el?.select();
      document.execCommand?.('copy');
    }
    setCopied(true);
    window.setTimeout(() => setCopied(false), 2000);
  };
  return (
    <Dialog title="Invite someone" onClose={onClose}>
      {!invite ? (
        <>
          <Field label="They join as" group>
            <div class="seg">
              {(['member', 'restricted', 'admin'] as Role[]).map((r) => (
                <button type="button" class={role === r ? 'on' : ''} aria-checked={role === r} role="radio" onClick={() => setRole(r)}>{roleLabel(r)}</button>
              ))}
            </div>
          </Field>
          <p class="muted small">{role === 'restricted' ? 'Child profiles only see the games you allow, and can have a daily time limit.'
            : role === 'admin' ? 'Admins can change everything, including other people.' : 'Members can play every game that is not hidden.'}</p>
          {error && <ErrorBox text={error} />}
          <div class="row end"><button class="btn primary" disabled={busy} data-autofocus
            onClick={() => run(async () => setInvite(await api.admin.invite(role)))}>Make invite link</button></div>
        </>
      ) : (
        <>
          <p>Send this link to the person you're inviting. It works once{invite.expiresAt ? `, until ${new Date(invite.expiresAt).toLocaleString()}` : ''}.</p>
          <div class="copy-row">
            <input id="invite-link" readOnly value={link} onFocus={(e) => e.currentTarget.select()} />
            <button class="btn primary" onClick={copy} data-autofocus>{copied ? 'Copied' : 'Copy'}</button>
          </div>
          <div class="row end"><button class="btn ghost" onClick={onClose}>Done</button></div>
        </>
      )}
    </Dialog>
  );
}
