import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type Prefs, type SessionInfo } from '../api';
import { applyPrefs, prefsProblem } from '../prefs';
import { navigate } from '../router';
import { useApp } from '../state';
import { useDraft } from '../ui/draft';
import { Avatar, ErrorBox, Field, Spinner, errorText, relTime, useAction } from '../ui/bits';
import { Passkeys, TwoStep } from './Security';

const themes: Array<[Prefs['theme'], string]> = [['dark', 'Dark'], ['oled', 'Black'], ['light', 'Light'], ['gradient', 'Gradient']];
const accents = ['#7C9CFF', '#4FD1C5', '#7BD88F', '#F6C177', '#FF8A65', '#F47FB5', '#B794F6', '#E6E6E6'];

export function Account() {
  const { me } = useApp();
  if (!me) return null;
  return (
    <div class="page narrow-page">
      <div class="page-head">
        <div class="who inline"><Avatar name={me.user.username} color={me.user.color} size="lg" />
          <div><h1>{me.user.username}</h1><p class="muted small">{roleLabel(me.user.role)}</p></div>
        </div>
      </div>
      <Appearance />
      <Password />
      <TwoStep />
      <Passkeys />
      <Sessions />
      <SignOut />
    </div>
  );
}

function SignOut() {
  const { setMe } = useApp();
  const out = async () => {
    try { await api.logout(); } catch { /* signed out either way */ }
    setMe(null);
    navigate('/signin', true);
  };
  return <div class="row center"><button class="btn ghost" onClick={out}>Sign out of this device</button></div>;
}

export function roleLabel(r: string) {
  return r === 'admin' ? 'Admin' : r === 'restricted' ? 'Child profile' : 'Member';
}

function Appearance() {
  const { me, setMe, notify } = useApp();
  const draft = useDraft<Prefs>(me!.prefs);
  const p = draft.value;
  const savedPrefs = useRef(me!.prefs);
  savedPrefs.current = me!.prefs;
  const { busy, error, setError, run } = useAction();
  const set = <K extends keyof Prefs>(k: K, v: Prefs[K]) => {
    draft.set(k, v);
    setError('');
  };
  // Preview as you choose, also over a fresh copy of the saved appearance (which is applied
  // to the page when it arrives).
  const previewKey = JSON.stringify(p);
  useEffect(() => { if (!prefsProblem(p)) applyPrefs(p); }, [previewKey, me!.prefs]);
  useEffect(() => () => applyPrefs(savedPrefs.current), []); // leaving without saving restores
  const save = (e: Event) => {
    e.preventDefault();
    const problem = prefsProblem(p);
    if (problem) { setError(problem); return; }
    const sent = p;
    void run(async () => {
      const saved = await api.savePrefs(sent);
      setMe({ ...me!, prefs: saved ?? sent });
      draft.settle(sent);
      notify('Appearance saved.');
    });
  };
  const choice = <K extends keyof Prefs>(k: K, opts: Array<[Prefs[K], string]>) => (
    <div class="seg" role="radiogroup">
      {opts.map(([v, label]) => (
        <button type="button" role="radio" aria-checked={p[k] === v} class={p[k] === v ? 'on' : ''} onClick={() => set(k, v)}>{label}</button>
      ))}
    </div>
  );
  return (
    <form class="card section" onSubmit={save}>
      <h2>Appearance</h2>
      <Field label="Theme" group>{choice('theme', themes)}</Field>
      <Field label="Accent colour" group>
        <div class="swatches">
          {accents.map((c) => (
            <button type="button" class={`swatch ${p.accent.toUpperCase() === c ? 'on' : ''}`} style={{ background: c }} aria-label={c} onClick={() => set('accent', c)} />
          ))}
          <input class="hex" value={p.accent} onInput={(e) => set('accent', e.currentTarget.value)} aria-label="Accent colour code" maxLength={7} />
        </div>
      </Field>
      {p.theme === 'gradient' && (
        <div class="grid3">
          <Field label="From"><input type="color" value={p.gradientA || '#1b2140'} onInput={(e) => set('gradientA', e.currentTarget.value.toUpperCase())} /></Field>
          <Field label="Middle"><input type="color" value={p.gradientMid || '#3a2a5a'} onInput={(e) => set('gradientMid', e.currentTarget.value.toUpperCase())} /></Field>
          <Field label="To"><input type="color" value={p.gradientB || '#0b0e13'} onInput={(e) => set('gradientB', e.currentTarget.value.toUpperCase())} /></Field>
          <Field label={`Angle ${p.gradientAngle}°`}><input type="range" min={0} max={360} value={p.gradientAngle} onInput={(e) => set('gradientAngle', Number(e.currentTarget.value))} /></Field>
        </div>
      )}
      <Field label="Game tiles" group>{choice('tile', [['square', 'Square'], ['portrait', 'Box art'], ['landscape', 'Wide']])}</Field>
      <Field label="Spacing" group>{choice('density', [['comfortable', 'Comfortable'], ['compact', 'Compact']])}</Field>
      <Field label="Corners" group>{choice('radius', [['square', 'Square'], ['soft', 'Soft'], ['round', 'Round'], ['extra', 'Extra round']])}</Field>
      <label class="check"><input type="checkbox" checked={p.hideTitles} onChange={(e) => set('hideTitles', e.currentTarget.checked)} /> Hide titles under the tiles</label>
      <Field label="Custom CSS" hint="For the adventurous: your own style rules, applied only for you.">
        <textarea rows={3} spellcheck={false} value={p.customCss} onInput={(e) => set('customCss', e.currentTarget.value)} />
      </Field>
      {error && <ErrorBox text={error} />}
      <div class="row end"><button class="btn primary" disabled={busy}>{busy ? 'Saving…' : 'Save appearance'}</button></div>
    </form>
  );
}

function Password() {
  const { notify } = useApp();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const { busy, error, run } = useAction();
  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      await api.changePassword(current, next);
      setCurrent(''); setNext('');
      notify('Password changed. Your other devices were signed out.');
    });
  };
  return (
    <form class="card section" onSubmit={submit}>
      <h2>Password</h2>
      <div class="grid2">
        <Field label="Current password"><input type="password" autoComplete="current-password" value={current} onInput={(e) => setCurrent(e.currentTarget.value)} required /></Field>
        <Field label="New password"><input type="password" autoComplete="new-password" value={next} onInput={(e) => setNext(e.currentTarget.value)} required /></Field>
      </div>
      {error && <ErrorBox text={error} />}
      <div class="row end"><button class="btn" disabled={busy}>Change password</button></div>
    </form>
  );
}

function Sessions() {
  const { notify, setMe } = useApp();
  const [list, setList] = useState<SessionInfo[] | null>(null);
  const [error, setError] = useState('');
  const load = () => { api.sessions().then((l) => setList(l ?? []), (e) => setError(errorText(e))); };
  useEffect(load, []);
  const revoke = async (s: SessionInfo) => {
    try {
      await api.endSession(s.id);
      if (s.current) { setMe(null); navigate('/signin', true); return; }
      load();
    } catch (e) { notify(errorText(e), 'error'); }
  };
  const others = async () => {
    try {
      const r = await api.endOtherSessions();
      notify(r.signedOut === 1 ? 'Signed out 1 other device.' : `Signed out ${r.signedOut} other devices.`);
      load();
    } catch (e) { notify(errorText(e), 'error'); }
  };
  return (
    <section class="card section">
      <div class="row between"><h2>Signed-in devices</h2>
        {list && list.length > 1 && <button class="btn ghost small" onClick={others}>Sign out the others</button>}
      </div>
      {error && <ErrorBox text={error} onRetry={load} />}
      {!list && !error && <Spinner />}
      <ul class="list">
        {list?.map((s) => (
          <li key={s.id}>
            <div><strong>{s.device}</strong>{s.current && <span class="chip accent">This device</span>}
              <div class="muted small">Active {relTime(s.lastSeen)} · signed in {relTime(s.createdAt)}</div></div>
            <button class="btn ghost small" onClick={() => revoke(s)}>{s.current ? 'Sign out' : 'Remove'}</button>
          </li>
        ))}
      </ul>
    </section>
  );
}
