import { useEffect, useState } from 'preact/hooks';
import {
  api, paths, isNever,
  type FirewallStatus, type PowerInfo, type SecureInfo, type SecureState, type SystemInfo, type UpdateStatus,
  type WakeReadiness,
} from '../api';
import { useApp } from '../state';
import { ErrorBox, Field, Spinner, errorText, relTime, useAction } from '../ui/bits';
import { StreamReady } from '../ui/StreamReady';
import { SecureLink } from '../ui/SecureLink';

/** The admin page about the PC itself, with the first-run checklist while setup isn't finished. */
export function System() {
  const [sys, setSys] = useState<SystemInfo | null>(null);
  const [error, setError] = useState('');
  const load = async () => {
    setError('');
    try { setSys(await api.admin.system()); } catch (e) { setError(errorText(e)); }
  };
  useEffect(() => { void load(); }, []);

  return (
    <div class="page narrow-page">
      <div class="page-head"><div><h1>This PC</h1><p class="muted small">The gaming PC that runs Hearthplay.</p></div></div>
      {error && <ErrorBox text={error} onRetry={load} />}
      {!sys && !error && <Spinner />}
      {sys && !sys.setupDone && <Checklist sys={sys} onDone={load} />}
      {sys && <NameAndHardware sys={sys} onRenamed={(serverName) => setSys({ ...sys, serverName })} />}
      {sys && <Addresses sys={sys} />}
      {sys && <SecureAddress />}
      {sys && (
        <section class="card section" aria-labelledby="streaming-h">
          <h2 id="streaming-h">Streaming</h2>
          {sys.stream?.ready && (
            <p class="muted small" data-testid="stream-ready">
              Ready to stream{sys.stream.encoder ? ` with ${sys.stream.encoder.label}` : ''}.
            </p>
          )}
          <StreamReady admin initial={sys.stream} onReady={load} compact />
        </section>
      )}
      {sys && <Firewall />}
      {sys && <Updates />}
      {sys && <Power />}
    </div>
  );
}

function Checklist({ sys, onDone }: { sys: SystemInfo; onDone: () => void }) {
  const { notify } = useApp();
  const { busy, error, run } = useAction();
  const steps: Array<{ done: boolean; text: string; link?: [string, string] }> = [
    { done: true, text: `The PC is called “${sys.serverName}”. Rename it below if you like.` },
    { done: false, text: 'Invite the people in your household.', link: ['/people', 'People'] },
    { done: false, text: 'Check that your games are in the library.', link: ['/', 'Library'] },
    { done: !!sys.stream?.ready, text: sys.stream?.ready ? 'Streaming is ready.' : 'Get streaming ready (see Streaming below).' },
    { done: false, text: 'Open an address below on a phone or TV, or scan its QR code.' },
  ];
  return (
    <section class="card section checklist" aria-labelledby="checklist-h">
      <h2 id="checklist-h">Finish setting up</h2>
      <ol class="steps">
        {steps.map((s) => (
          <li key={s.text} class={s.done ? 'done' : ''}>
            <span class="step-mark" aria-hidden="true">{s.done ? '✓' : '•'}</span>
            <span>{s.text} {s.link && <a href={s.link[0]}>{s.link[1]}</a>}</span>
          </li>
        ))}
      </ol>
      {error && <ErrorBox text={error} />}
      <button class="btn primary" data-autofocus disabled={busy}
        onClick={() => run(async () => { await api.admin.setupDone(); notify('Setup is finished.'); onDone(); })}>
        Finish setup
      </button>
    </section>
  );
}

function NameAndHardware({ sys, onRenamed }: { sys: SystemInfo; onRenamed: (name: string) => void }) {
  const { notify, reloadStatus } = useApp();
  const [name, setName] = useState(sys.serverName);
  const { busy, error, run } = useAction();
  const save = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      const r = await api.admin.rename(name);
      setName(r.serverName);
      onRenamed(r.serverName);
      notify('The name was saved.');
      await reloadStatus();
    });
  };
  return (
    <section class="card section" aria-labelledby="pc-h">
      <h2 id="pc-h">Name and graphics</h2>
      <form onSubmit={save}>
        <Field label="Name" hint="What people see when they sign in. 1 to 40 characters.">
          <input value={name} maxLength={60} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </Field>
        {error && <ErrorBox text={error} />}
        <button class="btn" type="submit" disabled={busy || name === sys.serverName}>Save name</button>
      </form>
      <h3 class="sub">Graphics</h3>
      {sys.gpus.length === 0
        ? <p class="muted small">No graphics card was found; streams are encoded by the processor.</p>
        : <ul class="plain">{sys.gpus.map((g) => <li key={g.name}>{g.name}</li>)}</ul>}
    </section>
  );
}

function Addresses({ sys }: { sys: SystemInfo }) {
  const urls = sys.secureUrl ? [sys.secureUrl, ...sys.urls] : sys.urls;
  return (
    <section class="card section" aria-labelledby="addr-h">
      <h2 id="addr-h">Addresses</h2>
      {urls.length === 0
        ? <p class="muted small">The PC has no address on the home network right now. Check that it is connected.</p>
        : <p class="muted small">Open one of these on a phone, tablet or TV in the house, or scan its code with the camera.</p>}
      <div class="qr-grid">
        {urls.map((u) => (
          <figure class="qr" key={u}>
            <img src={paths.adminQR(u)} alt={`QR code for ${u}`} width={160} height={160} />
            <figcaption><a href={u}>{u}</a></figcaption>
          </figure>
        ))}
      </div>
    </section>
  );
}

function Firewall() {
  const [fw, setFw] = useState<FirewallStatus | null>(null);
  const [error, setError] = useState('');
  useEffect(() => { api.admin.firewall().then(setFw, (e) => setError(errorText(e))); }, []);
  // The permission prompt waits for the person at the PC; follow it until it has ended.
  useEffect(() => {
    if (!fw?.working) return;
    const t = window.setTimeout(() => { api.admin.firewall().then(setFw, (e) => setError(errorText(e))); }, 1500);
    return () => window.clearTimeout(t);
  }, [fw]);
  if (!fw || !fw.supported) return error ? <ErrorBox text={error} /> : null;
  const allow = async () => {
    setError('');
    try { setFw(await api.admin.allowFirewall()); } catch (e) { setError(errorText(e)); }
  };
  return (
    <section class="card section" aria-labelledby="fw-h">
      <h2 id="fw-h">Firewall</h2>
      {fw.allowed
        ? <p class="muted small">Other devices in the house can reach Hearthplay.</p>
        : <p class="muted small">The firewall may keep other devices out. Allowing Hearthplay asks for permission on the PC's screen.</p>}
      {fw.working && <p class="small">Waiting for permission on the PC…</p>}
      {fw.error && <ErrorBox text={fw.error} />}
      {error && <ErrorBox text={error} />}
      {!fw.allowed && <button class="btn" disabled={fw.working} onClick={allow}>Allow through the firewall</button>}
    </section>
  );
}

const secureStates: Record<Exclude<SecureState, ''>, string> = {
  off: 'The secure address is off.',
  starting: 'Getting the secure address ready…',
  registering: 'Asking for a name for this PC…',
  issuing: 'Getting a certificate for the name…',
  ready: 'The secure address is ready.',
  error: 'The last attempt to get the secure address failed. It is tried again by itself.',
};

/** A date a person reads: "12 March 2027". */
function dayText(t: string): string {
  return new Date(t).toLocaleDateString(undefined, { day: 'numeric', month: 'long', year: 'numeric' });
}

function SecureAddress() {
  const [info, setInfo] = useState<SecureInfo | null>(null);
  const { busy, error, setError, run } = useAction();
  const { reloadStatus } = useApp();
  useEffect(() => { api.secure().then(setInfo, (e) => setError(errorText(e))); }, []);
  // Registration and the certificate take a while; follow them until they have settled.
  const state = info?.status.state ?? '';
  useEffect(() => {
    if (!['starting', 'registering', 'issuing'].includes(state)) return;
    const t = window.setTimeout(() => {
      api.secure().then((next) => {
        setInfo(next);
        if (next.status.state === 'ready') void reloadStatus();
      }, () => {});
    }, 3000);
    return () => window.clearTimeout(t);
  }, [info]);
  if (!info) return error ? <ErrorBox text={error} /> : null;
  const st = info.status;
  return (
    <section class="card section" aria-labelledby="secure-h" data-testid="secure-address">
      <h2 id="secure-h">Secure address</h2>
      <p class="muted small">
        An https address for this PC that works inside your home. Devices need it to install Hearthplay as
        an app and to sign in with passkeys.
      </p>
      {st.state === ''
        ? <p class="small">This PC doesn't offer a secure address: Hearthplay listens on one address only, or the secure address was switched off when it started.</p>
        : (
          <>
            <p class="small" data-testid="secure-state">{secureStates[st.state] ?? st.state}</p>
            {info.url && st.state === 'ready' && <p class="small"><a href={info.url}>{info.url}</a></p>}
            {!info.url && st.name && st.enabled && <p class="muted small">Name: <span class="mono">{st.name}</span></p>}
            {!isNever(st.expires) && <p class="muted small">The certificate is valid until {dayText(st.expires)} and is renewed by itself.</p>}
            {st.error && st.state === 'error' && <ErrorBox text={st.error} />}
            <label class="check">
              <input type="checkbox" checked={st.enabled} disabled={busy}
                onChange={(e) => run(async () => {
                  setInfo(await api.admin.setSecure((e.target as HTMLInputElement).checked));
                  await reloadStatus();
                })} />
              Use a secure address
            </label>
            <SecureLink />
          </>
        )}
      {error && <ErrorBox text={error} />}
    </section>
  );
}

const updateStates: Record<string, string> = {
  idle: 'Up to date as far as we know.',
  checking: 'Checking for updates…',
  downloading: 'Downloading the update…',
  ready: 'The update is downloaded and installs when nobody is playing.',
  updating: 'Installing the update; Hearthplay restarts in a moment.',
  error: 'The last update step failed.',
  'up-to-date': 'Hearthplay is up to date.',
  'not-installed': "This copy of Hearthplay isn't installed, so it doesn't update itself.",
};

function Updates() {
  const [st, setSt] = useState<UpdateStatus | null>(null);
  const { busy, error, setError, run } = useAction();
  useEffect(() => { api.admin.update().then(setSt, (e) => setError(errorText(e))); }, []);
  useEffect(() => {
    if (!st || !['checking', 'downloading', 'updating'].includes(st.state)) return;
    const t = window.setTimeout(() => { api.admin.update().then(setSt, () => {}); }, 1500);
    return () => window.clearTimeout(t);
  }, [st]);
  if (!st) return error ? <ErrorBox text={error} /> : null;
  const installed = st.state !== 'not-installed';
  return (
    <section class="card section" aria-labelledby="upd-h">
      <h2 id="upd-h">Updates</h2>
      <p class="small">Version {st.current}{st.dev ? ' (development build)' : ''}. {updateStates[st.state] ?? st.state}</p>
      {st.available && <p class="small">Version {st.latest} is available.</p>}
      {st.notes && <p class="muted small notes">{st.notes}</p>}
      {!isNever(st.lastCheck) && <p class="muted small">Last checked {relTime(st.lastCheck)}.</p>}
      {st.error && <ErrorBox text={st.error} />}
      {error && <ErrorBox text={error} />}
      <label class="check">
        <input type="checkbox" checked={st.auto} disabled={busy}
          onChange={(e) => run(async () => setSt(await api.admin.setAutoUpdate((e.target as HTMLInputElement).checked)))} />
        Install updates automatically
      </label>
      {installed && (
        <div class="row">
          <button class="btn" disabled={busy} onClick={() => run(async () => setSt(await api.admin.checkUpdate()))}>Check now</button>
          {st.available && <button class="btn primary" disabled={busy} onClick={() => run(async () => setSt(await api.admin.applyUpdate()))}>Update now</button>}
        </div>
      )}
    </section>
  );
}

function sleepLabel(m: number) {
  if (m === 0) return 'Never';
  if (m % 60 === 0) return m === 60 ? 'After 1 hour' : `After ${m / 60} hours`;
  return `After ${m} minutes`;
}

function Power() {
  const [p, setP] = useState<PowerInfo | null>(null);
  const [asked, setAsked] = useState(false);
  const { busy, error, setError, run } = useAction();
  const load = () => api.admin.power().then(setP, (e) => setError(errorText(e)));
  useEffect(() => { void load(); }, []);
  if (!p) return error ? <ErrorBox text={error} /> : null;
  return (
    <section class="card section" aria-labelledby="power-h">
      <h2 id="power-h">Sleep and wake</h2>
      <Field label="Put the PC to sleep when nobody uses it" hint="Nobody streaming, no device with Hearthplay open, no keyboard or mouse use on the PC.">
        <select value={String(p.sleepAfterMinutes)} disabled={busy}
          onChange={(e) => run(async () => setP(await api.admin.setSleep(Number((e.target as HTMLSelectElement).value))))}>
          {p.choices.map((m) => <option key={m} value={String(m)}>{sleepLabel(m)}</option>)}
        </select>
      </Field>
      <Wake wake={p.wake} asked={asked} />
      {error && <ErrorBox text={error} />}
      {p.wake.found && !p.wake.magicOn && (
        <div class="row">
          <button class="btn" disabled={busy} onClick={() => run(async () => { await api.admin.enableWake(); setAsked(true); })}>Turn on wake-on-LAN</button>
          {asked && <button class="btn ghost" onClick={() => { void load(); }}>Check again</button>}
        </div>
      )}
    </section>
  );
}

function Wake({ wake, asked }: { wake: WakeReadiness; asked: boolean }) {
  if (wake.error) return <ErrorBox text={wake.error} />;
  if (!wake.found) return <p class="muted small">No active network connection was found, so the PC can't be woken over the network.</p>;
  return (
    <div class="wake small" data-testid="wake">
      <p>
        Network: <strong>{wake.adapter}</strong>{wake.device ? ` (${wake.device})` : ''}, {wake.wifi ? 'Wi-Fi' : 'wired'}
        {wake.mac ? <>, <span class="mono">{wake.mac}</span></> : null}.
      </p>
      {wake.magicOn
        ? <p>Wake-on-LAN is on: devices in the house can wake the PC before playing.</p>
        : <p class="muted">Wake-on-LAN is off.{asked ? ' The PC asked for permission; check again once it was given.' : ''}</p>}
      {wake.wifi && <p class="muted">Most PCs can only be woken over a cable, not over Wi-Fi.</p>}
    </div>
  );
}
