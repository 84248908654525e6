import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, isNever, type ArtKind, type Game, type OverrideInfo } from '../api';
import { formatSize, storeNames } from '../library';
import { navigate } from '../router';
import { useApp } from '../state';
import { useDraft, useLatest } from '../ui/draft';
import { Dialog, ErrorBox, Field, Spinner, errorText, relTime, useAction } from '../ui/bits';
import { ArtPlaceholder } from '../ui/GameTile';
import { playAdvice, videoSupport } from '../player/codecs';

export function GamePage({ id }: { id: number }) {
  const { me, notify } = useApp();
  const admin = me?.user.role === 'admin';
  const [game, setGame] = useState<Game | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [customising, setCustomising] = useState(false);
  // Asked once: a browser that can't show the picture hears why before it tries.
  const advice = useMemo(() => playAdvice(videoSupport()), []);
  const adviceRef = useRef<HTMLParagraphElement>(null);
  const play = () => {
    if (!advice) { navigate(`/play/${id}`); return; }
    adviceRef.current?.focus();
    adviceRef.current?.scrollIntoView({ block: 'nearest' });
  };

  const load = () => {
    setError('');
    api.game(id).then(setGame, (e) => setError(errorText(e)));
  };
  useEffect(load, [id]);

  const setHidden = async (hidden: boolean) => {
    setBusy(true);
    try {
      setGame(await api.admin.setHidden(id, hidden));
      notify(hidden ? 'Hidden from the library.' : 'Shown in the library again.');
    } catch (e) { notify(errorText(e), 'error'); } finally { setBusy(false); }
  };

  if (error) return <div class="page"><a class="back" href="/">← Library</a><ErrorBox text={error} onRetry={load} /></div>;
  if (!game) return <div class="page"><Spinner /></div>;

  const bg = game.art.hero ?? game.art.wide;
  const m = game.meta ?? {};
  const facts: Array<[string, string]> = [];
  if (m.developer) facts.push(['Developer', m.developer]);
  if (m.publisher && m.publisher !== m.developer) facts.push(['Publisher', m.publisher]);
  if (m.released) facts.push(['Released', m.released]);
  facts.push(['Store', storeNames[game.store] ?? game.store]);
  if (game.sizeBytes > 0) facts.push(['Size', formatSize(game.sizeBytes)]);
  if (!isNever(game.lastPlayed)) facts.push(['Last played', relTime(game.lastPlayed)]);

  return (
    <div class="game-page">
      <div class="game-hero" aria-hidden="true">
        {bg ? <img src={bg} alt="" /> : <div class="hero-fallback" />}
      </div>
      <div class="game-body page">
        <a class="back" href="/">← Library</a>
        <div class="game-main">
          <div class="game-cover">
            {game.art.cover ? <img src={game.art.cover} alt="" /> : <ArtPlaceholder title={game.title} />}
          </div>
          <div class="game-info">
            {/* The logo stands in for the title text; inside the heading, it still names the page. */}
            {game.art.logo
              ? <h1 class="game-title has-logo"><img class="game-logo" src={game.art.logo} alt={game.title} /></h1>
              : <h1 class="game-title">{game.title}</h1>}
            {m.genres?.length ? <div class="chips">{m.genres.map((g) => <span class="chip" key={g}>{g}</span>)}</div> : null}
            <div class="row actions">
              <button class="btn primary play" data-autofocus onClick={play} aria-describedby={advice ? 'play-advice' : undefined}>
                <span aria-hidden="true">▶</span> Play
              </button>
              {admin && (
                <button class="btn ghost" disabled={busy} onClick={() => setHidden(!game.hidden)}>
                  {game.hidden ? 'Show in library' : 'Hide'}
                </button>
              )}
              {admin && <button class="btn ghost" onClick={() => setCustomising(true)}>Customise</button>}
            </div>
            {advice && <p id="play-advice" class="advice" role="alert" tabIndex={-1} ref={adviceRef}>{advice}</p>}
            <p class="muted small">Starts with {game.launchVia || 'the game itself'} on the PC.</p>
            {m.description && <p class="description">{m.description}</p>}
            <dl class="facts">
              {facts.map(([k, v]) => <div key={k}><dt>{k}</dt><dd>{v}</dd></div>)}
            </dl>
          </div>
        </div>
      </div>
      {customising && <Customise game={game} onGame={setGame} onClose={() => setCustomising(false)} />}
    </div>
  );
}

const kindNames: Array<[ArtKind, string, string]> = [
  ['cover', 'Cover', 'Portrait, like a box: 600 × 900'],
  ['wide', 'Wide picture', 'Landscape tiles: 960 × 540'],
  ['hero', 'Background', 'Behind the game page: 1920 × 1080'],
  ['logo', 'Logo', 'Shown instead of the title; a PNG with a transparent background looks best'],
];

/** An admin's own title and pictures for a game, over what the store provides. */
function Customise({ game, onGame, onClose }: { game: Game; onGame: (g: Game) => void; onClose: () => void }) {
  const { notify } = useApp();
  const [info, setInfo] = useState<OverrideInfo | null>(null);
  const draft = useDraft({ title: info?.title ?? '' });
  const title = draft.value.title;
  const [error, setError] = useState('');
  const act = useAction();
  const latest = useLatest();
  // Each change is followed by a refresh; only the newest one asked for is shown.
  const load = async (): Promise<boolean> => {
    const newest = latest();
    try {
      const o = await api.admin.overrides(game.id);
      if (newest()) setInfo(o);
      return true;
    } catch (e) {
      if (newest()) setError(errorText(e));
      return false;
    }
  };
  useEffect(() => { void load(); }, [game.id]);

  const saveTitle = () => act.run(async () => {
    const sent = title;
    onGame(await api.admin.setTitle(game.id, sent));
    notify(sent.trim() ? 'Title changed.' : 'The store\'s title is back.');
    // The field stays the person's until the refresh shows what was saved.
    void load().then((ok) => { if (ok) draft.settle({ title: sent }); });
  });
  const upload = (kind: ArtKind, file: File | undefined) => {
    if (!file) return;
    void act.run(async () => {
      const form = new FormData();
      form.append('file', file);
      onGame(await api.admin.uploadArt(game.id, kind, form));
      notify('Picture changed.');
      void load();
    });
  };
  const reset = (kind: ArtKind) => act.run(async () => {
    onGame(await api.admin.resetArt(game.id, kind));
    notify('The store\'s picture is back.');
    void load();
  });

  return (
    <Dialog title={`Customise ${game.title}`} onClose={onClose} wide>
      {error && <ErrorBox text={error} onRetry={() => void load()} />}
      {!info && !error && <Spinner />}
      {info && (
        <>
          <form onSubmit={(e) => { e.preventDefault(); void saveTitle(); }}>
            <Field label="Title" hint={`From the store: ${info.baseTitle}. Leave empty to use it.`}>
              <div class="copy-row">
                <input value={title} maxLength={100} placeholder={info.baseTitle} onInput={(e) => draft.set('title', e.currentTarget.value)} />
                <button class="btn" disabled={act.busy || !draft.changed}>Save title</button>
              </div>
            </Field>
          </form>
          <ul class="list">
            {kindNames.map(([kind, name, hint]) => (
              <li key={kind}>
                <div class="row">
                  <div class={`art-thumb ${kind}`}>{game.art[kind] ? <img src={game.art[kind]} alt="" /> : <span class="muted small">None</span>}</div>
                  <div><strong>{name}</strong><div class="muted small">{hint}</div>
                    {info.art.includes(kind) && <div class="chip accent small">Your picture</div>}</div>
                </div>
                <div class="row">
                  <label class={`btn small ${act.busy ? 'disabled' : ''}`}>
                    Upload…
                    <input type="file" class="visually-hidden" accept="image/jpeg,image/png,image/webp" disabled={act.busy}
                      aria-label={`Upload a ${name.toLowerCase()}`}
                      onChange={(e) => { upload(kind, e.currentTarget.files?.[0]); e.currentTarget.value = ''; }} />
                  </label>
                  {info.art.includes(kind) && (
                    <button class="btn ghost small" disabled={act.busy} onClick={() => reset(kind)}>Use the store's</button>
                  )}
                </div>
              </li>
            ))}
          </ul>
          {act.error && <ErrorBox text={act.error} />}
          <div class="row end"><button class="btn primary" onClick={onClose}>Done</button></div>
        </>
      )}
    </Dialog>
  );
}
