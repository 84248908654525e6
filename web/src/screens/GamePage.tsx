import { useEffect, useState } from 'preact/hooks';
import { api, isNever, type Game } from '../api';
import { formatSize, storeNames } from '../library';
import { navigate } from '../router';
import { useApp } from '../state';
import { ErrorBox, Spinner, errorText, relTime } from '../ui/bits';
import { ArtPlaceholder } from '../ui/GameTile';

export function GamePage({ id }: { id: number }) {
  const { me, notify } = useApp();
  const admin = me?.user.role === 'admin';
  const [game, setGame] = useState<Game | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const load = () => {
    setError('');
    api.get<Game>(`/api/games/${id}`).then(setGame, (e) => setError(errorText(e)));
  };
  useEffect(load, [id]);

  const setHidden = async (hidden: boolean) => {
    setBusy(true);
    try {
      setGame(await api.put<Game>(`/api/admin/games/${id}`, { hidden }));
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
            {game.art.logo ? <img class="game-logo" src={game.art.logo} alt={game.title} /> : <h1 class="game-title">{game.title}</h1>}
            {m.genres?.length ? <div class="chips">{m.genres.map((g) => <span class="chip" key={g}>{g}</span>)}</div> : null}
            <div class="row actions">
              <button class="btn primary play" data-autofocus onClick={() => navigate(`/play/${game.id}`)}>
                <span aria-hidden="true">▶</span> Play
              </button>
              {admin && (
                <button class="btn ghost" disabled={busy} onClick={() => setHidden(!game.hidden)}>
                  {game.hidden ? 'Show in library' : 'Hide'}
                </button>
              )}
            </div>
            <p class="muted small">Starts with {game.launchVia || 'the game itself'} on the PC.</p>
            {m.description && <p class="description">{m.description}</p>}
            <dl class="facts">
              {facts.map(([k, v]) => <div key={k}><dt>{k}</dt><dd>{v}</dd></div>)}
            </dl>
          </div>
        </div>
      </div>
    </div>
  );
}
