import { useEffect, useState } from 'preact/hooks';
import { api, type Device, type Limits, type User } from '../api';
import { useApp } from '../state';
import { Avatar, ErrorBox, Field, Spinner, errorText, relTime, useAction } from '../ui/bits';

interface LimitsList { collections: Array<{ id: number; name: string }>; people: Limits[] }

export function Household() {
  const [data, setData] = useState<LimitsList | null>(null);
  const [users, setUsers] = useState<Map<number, User>>(new Map());
  const [error, setError] = useState('');
  const load = async () => {
    setError('');
    try {
      const [l, u] = await Promise.all([api.get<LimitsList>('/api/admin/limits'), api.get<User[]>('/api/admin/users')]);
      setData(l);
      setUsers(new Map((u ?? []).map((x) => [x.id, x])));
    } catch (e) { setError(errorText(e)); }
  };
  useEffect(() => { void load(); }, []);

  return (
    <div class="page narrow-page">
      <div class="page-head"><div><h1>Household</h1><p class="muted small">Games, playing time and PINs for child profiles.</p></div></div>
      {error && <ErrorBox text={error} onRetry={load} />}
      {!data && !error && <Spinner />}
      {data && data.people.length === 0 && (
        <div class="card section"><p class="muted">There are no child profiles yet. Invite one from <a href="/people">People</a> and choose “Child profile”.</p></div>
      )}
      {data?.people.map((l) => (
        <ProfileLimits key={l.userId} limits={l} user={users.get(l.userId)} collections={data.collections} />
      ))}
      <Devices />
    </div>
  );
}

const minuteChoices = [0, 30, 60, 90, 120, 180, 240];

function fmtMinutes(m: number) {
  if (m === 0) return 'No limit';
  const h = Math.floor(m / 60);
  const r = m % 60;
  return h ? `${h} h${r ? ` ${r} min` : ''}` : `${r} min`;
}

function ProfileLimits({ limits, user, collections }: { limits: Limits; user?: User; collections: Array<{ id: number; name: string }> }) {
  const { notify } = useApp();
  const [allowed, setAllowed] = useState<number[]>(limits.allowedCollections ?? []);
  const [minutes, setMinutes] = useState(limits.dailyMinutes);
  const [hasPin, setHasPin] = useState(limits.hasPin);
  const [pin, setPin] = useState('');
  const save = useAction();
  const pinAct = useAction();
  const name = user?.username ?? `Profile ${limits.userId}`;
  const dirty = minutes !== limits.dailyMinutes || allowed.join(',') !== (limits.allowedCollections ?? []).join(',');

  const toggle = (id: number) => setAllowed((a) => (a.includes(id) ? a.filter((x) => x !== id) : [...a, id]));
  const submit = () => save.run(async () => {
    const r = await api.put<Limits>(`/api/admin/users/${limits.userId}/limits`, { allowedCollections: allowed, dailyMinutes: minutes });
    limits.allowedCollections = r.allowedCollections;
    limits.dailyMinutes = r.dailyMinutes;
    setAllowed(r.allowedCollections);
    setMinutes(r.dailyMinutes);
    notify(`Saved ${name}'s limits.`);
  });
  const setPinTo = (value: string) => pinAct.run(async () => {
    await api.put(`/api/admin/users/${limits.userId}/pin`, { pin: value });
    setHasPin(value !== '');
    setPin('');
    notify(value ? `PIN set for ${name}.` : `PIN removed for ${name}.`);
  });
  const used = Math.round(limits.usedSeconds / 60);
  const pct = minutes > 0 ? Math.min(100, (100 * limits.usedSeconds) / (minutes * 60)) : 0;

  return (
    <section class="card section">
      <div class="row between">
        <div class="who inline"><Avatar name={name} color={user?.color ?? ''} /><div><h2>{name}</h2>
          <div class="muted small">Played {used} min today{minutes > 0 ? ` of ${fmtMinutes(minutes)}` : ''}</div></div></div>
        {allowed.length === 0 && <span class="chip warn">Can see no games yet</span>}
      </div>
      {minutes > 0 && <div class="meter"><span style={{ width: `${pct}%` }} /></div>}
      <Field label="Collections they can play" group>
        {collections.length === 0
          ? <p class="muted small">Make a collection of games first; child profiles see only the collections you pick.</p>
          : <div class="chips pick">{collections.map((c) => (
              <button type="button" class={`chip ${allowed.includes(c.id) ? 'on' : ''}`} aria-pressed={allowed.includes(c.id)} onClick={() => toggle(c.id)}>{c.name}</button>
            ))}</div>}
      </Field>
      <Field label="Playing time per day" group>
        <div class="seg wrap">
          {(minuteChoices.includes(minutes) ? minuteChoices : [...minuteChoices, minutes].sort((a, b) => a - b)).map((m) => (
            <button type="button" class={minutes === m ? 'on' : ''} aria-checked={minutes === m} role="radio" onClick={() => setMinutes(m)}>{fmtMinutes(m)}</button>
          ))}
        </div>
      </Field>
      {save.error && <ErrorBox text={save.error} />}
      <div class="row end"><button class="btn primary" disabled={!dirty || save.busy} onClick={submit}>Save limits</button></div>
      <hr />
      <Field label={hasPin ? 'PIN (set)' : 'PIN'} hint="4 to 6 digits, for signing in on trusted devices.">
        <div class="copy-row">
          <input inputMode="numeric" pattern="[0-9]*" maxLength={6} value={pin} placeholder={hasPin ? '••••' : ''}
            onInput={(e) => setPin(e.currentTarget.value.replace(/[^0-9]/g, ''))} aria-label={`New PIN for ${name}`} />
          <button class="btn" disabled={pinAct.busy || pin.length < 4} onClick={() => setPinTo(pin)}>{hasPin ? 'Change PIN' : 'Set PIN'}</button>
          {hasPin && <button class="btn ghost" disabled={pinAct.busy} onClick={() => setPinTo('')}>Remove</button>}
        </div>
      </Field>
      {pinAct.error && <ErrorBox text={pinAct.error} />}
    </section>
  );
}

function Devices() {
  const { notify } = useApp();
  const [data, setData] = useState<{ devices: Device[]; thisDevice: boolean } | null>(null);
  const [error, setError] = useState('');
  const [name, setName] = useState('');
  const act = useAction();
  const load = () => { api.get<{ devices: Device[]; thisDevice: boolean }>('/api/admin/devices').then(setData, (e) => setError(errorText(e))); };
  useEffect(load, []);
  const trust = () => act.run(async () => {
    await api.post('/api/admin/devices', { name: name.trim() });
    notify('This device now offers PIN sign-in.');
    setName('');
    load();
  });
  const remove = (d: Device) => act.run(async () => { await api.del(`/api/admin/devices/${d.id}`); load(); });
  return (
    <section class="card section">
      <h2>Trusted devices</h2>
      <p class="muted small">Child profiles with a PIN can sign in with it on these devices, like the living-room TV.</p>
      {error && <ErrorBox text={error} onRetry={load} />}
      {!data && !error && <Spinner />}
      {data && (
        <>
          <ul class="list">
            {data.devices.length === 0 && <li class="muted">No trusted devices yet.</li>}
            {data.devices.map((d) => (
              <li key={d.id}><div><strong>{d.name}</strong><div class="muted small">Trusted {relTime(d.createdAt)}</div></div>
                <button class="btn ghost small danger" disabled={act.busy} onClick={() => remove(d)}>Remove</button></li>
            ))}
          </ul>
          {data.thisDevice
            ? <p class="chip accent">This device is trusted</p>
            : (
              <div class="copy-row">
                <input value={name} maxLength={80} placeholder="Name, e.g. Living-room TV" onInput={(e) => setName(e.currentTarget.value)} aria-label="Device name" />
                <button class="btn primary" disabled={act.busy} onClick={trust}>Trust this device</button>
              </div>
            )}
          {act.error && <ErrorBox text={act.error} />}
        </>
      )}
    </section>
  );
}
