import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type Collection, type Device, type DeviceList, type Game, type Limits, type LimitsList, type User } from '../api';
import { useApp } from '../state';
import { useDraft } from '../ui/draft';
import { Avatar, Dialog, ErrorBox, Field, Spinner, errorText, relTime, useAction } from '../ui/bits';

export function Household() {
  const [data, setData] = useState<LimitsList | null>(null);
  const [users, setUsers] = useState<Map<number, User>>(new Map());
  const [error, setError] = useState('');
  // Answers are numbered by when they were asked: a refresh asked before a later one, or
  // before a person's limits were saved, must not put older values back.
  const asked = useRef(0);
  const applied = useRef(0);
  const savedAt = useRef(new Map<number, number>());
  const load = async () => {
    setError('');
    const mine = ++asked.current;
    try {
      const [l, u] = await Promise.all([api.admin.limits(), api.admin.users()]);
      if (mine < applied.current) return;
      applied.current = mine;
      setData((d) => ({
        ...l,
        people: l.people.map((p) => ((savedAt.current.get(p.userId) ?? 0) > mine ? d?.people.find((x) => x.userId === p.userId) ?? p : p)),
      }));
      setUsers(new Map((u ?? []).map((x) => [x.id, x])));
    } catch (e) { setError(errorText(e)); }
  };
  useEffect(() => { void load(); }, []);
  // What the PC answered to a change is the newest saved state until the next refresh.
  const saved = (l: Limits) => {
    savedAt.current.set(l.userId, ++asked.current);
    setData((d) => d && { ...d, people: d.people.map((x) => (x.userId === l.userId ? l : x)) });
  };

  return (
    <div class="page narrow-page">
      <div class="page-head"><div><h1>Household</h1><p class="muted small">Games, playing time and PINs for child profiles.</p></div></div>
      {error && <ErrorBox text={error} onRetry={load} />}
      {!data && !error && <Spinner />}
      {data && <Collections onChange={load} />}
      {data && data.people.length === 0 && (
        <div class="card section"><p class="muted">There are no child profiles yet. Invite one from <a href="/people">People</a> and choose “Child profile”.</p></div>
      )}
      {data?.people.map((l) => (
        <ProfileLimits key={l.userId} limits={l} user={users.get(l.userId)} collections={data.collections} onSaved={saved} />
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

function ProfileLimits({ limits, user, collections, onSaved }: {
  limits: Limits; user?: User; collections: Array<{ id: number; name: string }>; onSaved: (l: Limits) => void;
}) {
  const { notify } = useApp();
  const draft = useDraft({ allowed: limits.allowedCollections ?? [], minutes: limits.dailyMinutes });
  const { allowed, minutes } = draft.value;
  const hasPin = limits.hasPin;
  const [pin, setPin] = useState('');
  const save = useAction();
  const pinAct = useAction();
  const name = user?.username ?? `Profile ${limits.userId}`;
  const dirty = draft.changed;

  const toggle = (id: number) => draft.set('allowed', (a) => (a.includes(id) ? a.filter((x) => x !== id) : [...a, id]));
  const submit = () => save.run(async () => {
    const sent = { allowed, minutes };
    const r = await api.admin.setLimits(limits.userId, { allowedCollections: sent.allowed, dailyMinutes: sent.minutes });
    onSaved({ ...limits, allowedCollections: r.allowedCollections, dailyMinutes: r.dailyMinutes });
    draft.settle(sent);
    notify(`Saved ${name}'s limits.`);
  });
  const setPinTo = (value: string) => pinAct.run(async () => {
    await api.admin.setPin(limits.userId, value);
    onSaved({ ...limits, hasPin: value !== '' });
    // Digits typed while the PIN was on its way stay in the field.
    setPin((p) => (p === value ? '' : p));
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
            <button type="button" class={minutes === m ? 'on' : ''} aria-checked={minutes === m} role="radio" onClick={() => draft.set('minutes', m)}>{fmtMinutes(m)}</button>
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
  const [data, setData] = useState<DeviceList | null>(null);
  const [error, setError] = useState('');
  const [name, setName] = useState('');
  const act = useAction();
  const load = () => { api.admin.devices().then(setData, (e) => setError(errorText(e))); };
  useEffect(load, []);
  const trust = () => act.run(async () => {
    const sent = name;
    await api.admin.trustDevice(sent.trim());
    notify('This device now offers PIN sign-in.');
    setName((n) => (n === sent ? '' : n));
    load();
  });
  const remove = (d: Device) => act.run(async () => { await api.admin.removeDevice(d.id); load(); });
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

/**
 * Collections group games into shelves of the library, and are what child profiles are
 * allowed to play; so they are made here, next to the profiles that use them.
 */
function Collections({ onChange }: { onChange: () => void }) {
  const { notify } = useApp();
  const [list, setList] = useState<Collection[] | null>(null);
  const [games, setGames] = useState<Game[]>([]);
  const [error, setError] = useState('');
  const [name, setName] = useState('');
  const [editing, setEditing] = useState<Collection | null>(null);
  // The new name is the person's once they type; until then it follows the collection's.
  const [renaming, setRenaming] = useState<{ id: number; name?: string } | null>(null);
  const act = useAction();
  const load = async () => {
    try {
      const [c, g] = await Promise.all([api.collections(), api.games(true)]);
      setList(c ?? []);
      setGames(g ?? []);
    } catch (e) { setError(errorText(e)); }
  };
  useEffect(() => { void load(); }, []);
  const changed = async () => { await load(); onChange(); };

  const create = () => act.run(async () => {
    const sent = name;
    const c = await api.admin.newCollection(sent);
    setName((n) => (n === sent ? '' : n));
    notify(`Made the collection “${c.name}”.`);
    await changed();
    setEditing(c);
  });
  const rename = (current: string) => act.run(async () => {
    if (!renaming) return;
    await api.admin.renameCollection(renaming.id, renaming.name ?? current);
    setRenaming(null);
    await changed();
  });
  const remove = (c: Collection) => act.run(async () => {
    if (!window.confirm(`Delete the collection “${c.name}”? Its games stay in the library.`)) return;
    await api.admin.deleteCollection(c.id);
    notify(`Deleted “${c.name}”.`);
    await changed();
  });

  return (
    <section class="card section">
      <h2>Collections</h2>
      <p class="muted small">Group games into collections: they become shelves in the library, and child profiles see only the collections you pick for them.</p>
      {error && <ErrorBox text={error} onRetry={load} />}
      {!list && !error && <Spinner />}
      {list && (
        <ul class="list">
          {list.length === 0 && <li class="muted">No collections yet.</li>}
          {list.map((c) => (
            <li key={c.id}>
              {renaming?.id === c.id
                ? (
                  <form class="copy-row grow" onSubmit={(e) => { e.preventDefault(); void rename(c.name); }}>
                    <input value={renaming.name ?? c.name} maxLength={40} aria-label={`New name for ${c.name}`} data-autofocus
                      onInput={(e) => setRenaming({ id: c.id, name: e.currentTarget.value })} />
                    <button class="btn primary small" disabled={act.busy}>Save</button>
                    <button type="button" class="btn ghost small" onClick={() => setRenaming(null)}>Cancel</button>
                  </form>
                )
                : (
                  <>
                    <div><strong>{c.name}</strong><div class="muted small">{c.gameIds.length === 1 ? '1 game' : `${c.gameIds.length} games`}</div></div>
                    <div class="row">
                      <button class="btn small" disabled={act.busy} onClick={() => setEditing(c)}>Choose games</button>
                      <button class="btn ghost small" disabled={act.busy} onClick={() => setRenaming({ id: c.id })}>Rename</button>
                      <button class="btn ghost small danger" disabled={act.busy} onClick={() => remove(c)}>Delete</button>
                    </div>
                  </>
                )}
            </li>
          ))}
        </ul>
      )}
      <form class="copy-row" onSubmit={(e) => { e.preventDefault(); void create(); }}>
        <input value={name} maxLength={40} placeholder="Name, e.g. Family games" aria-label="Collection name"
          onInput={(e) => setName(e.currentTarget.value)} />
        <button class="btn primary" disabled={act.busy || name.trim() === ''}>Add collection</button>
      </form>
      {act.error && <ErrorBox text={act.error} />}
      {editing && (
        <CollectionGames collection={editing} games={games} onClose={() => { setEditing(null); void changed(); }} />
      )}
    </section>
  );
}

function CollectionGames({ collection, games, onClose }: { collection: Collection; games: Game[]; onClose: () => void }) {
  const [members, setMembers] = useState<Set<number>>(new Set(collection.gameIds));
  const [filter, setFilter] = useState('');
  const act = useAction();
  const flip = (id: number, on: boolean) => setMembers((m) => { const n = new Set(m); if (on) n.add(id); else n.delete(id); return n; });
  // The box follows the click at once; a refusal from the PC puts it back.
  const toggle = (g: Game) => {
    const on = !members.has(g.id);
    flip(g.id, on);
    void act.run(async () => {
      try {
        if (on) await api.admin.addToCollection(collection.id, g.id); else await api.admin.removeFromCollection(collection.id, g.id);
      } catch (e) {
        flip(g.id, !on);
        throw e;
      }
    });
  };
  const f = filter.trim().toLowerCase();
  const shown = f ? games.filter((g) => g.title.toLowerCase().includes(f)) : games;
  return (
    <Dialog title={`Games in ${collection.name}`} onClose={onClose} wide>
      {games.length > 8 && (
        <input class="grow" value={filter} placeholder="Find a game" aria-label="Find a game" onInput={(e) => setFilter(e.currentTarget.value)} />
      )}
      {games.length === 0 && <p class="muted">The library has no games yet.</p>}
      <ul class="list pick-list">
        {shown.map((g) => (
          <li key={g.id}>
            <label class="check">
              <input type="checkbox" checked={members.has(g.id)} onChange={() => toggle(g)} />
              <span>{g.title}</span>
            </label>
          </li>
        ))}
      </ul>
      {act.error && <ErrorBox text={act.error} />}
      <div class="row end"><button class="btn primary" onClick={onClose}>Done</button></div>
    </Dialog>
  );
}
