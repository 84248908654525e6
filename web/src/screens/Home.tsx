import { useEffect, useState } from 'preact/hooks';
import { api, isNever, type Collection, type Game, type LibraryStatus } from '../api';
import { buildShelves } from '../library';
import { useApp } from '../state';
import { ErrorBox, Spinner, errorText, relTime } from '../ui/bits';
import { GameTile } from '../ui/GameTile';
import { StreamReady } from '../ui/StreamReady';

export function Home() {
  const { me, notify } = useApp();
  const admin = me?.user.role === 'admin';
  const [games, setGames] = useState<Game[] | null>(null);
  const [cols, setCols] = useState<Collection[]>([]);
  const [lib, setLib] = useState<LibraryStatus | null>(null);
  const [error, setError] = useState('');
  const [showHidden, setShowHidden] = useState(false);
  const [scanning, setScanning] = useState(false);

  const load = async () => {
    setError('');
    try {
      const [g, c, s] = await Promise.all([
        api.games(admin && showHidden),
        api.collections().catch(() => [] as Collection[]),
        api.libraryStatus().catch(() => null),
      ]);
      setGames(g ?? []);
      setCols(c ?? []);
      setLib(s);
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => { void load(); }, [showHidden]);

  // While the PC scans, look again now and then so new games show up by themselves.
  useEffect(() => {
    if (!lib?.scanning && !(lib && (lib.artPending > 0))) return;
    const t = window.setTimeout(() => void load(), 4000);
    return () => window.clearTimeout(t);
  }, [lib]);

  const rescan = async () => {
    setScanning(true);
    try {
      const r = await api.admin.scanLibrary();
      notify(r.added ? `Found ${r.added} new ${r.added === 1 ? 'game' : 'games'}.` : `Library is up to date (${r.total} games).`);
      await load();
    } catch (e) {
      notify(errorText(e), 'error');
    } finally {
      setScanning(false);
    }
  };

  if (error) return <div class="page"><ErrorBox text={error} onRetry={load} /></div>;
  if (!games) return <div class="page"><Spinner label="Loading your games…" /></div>;

  const shape = me?.prefs.tile ?? 'square';
  const shelves = buildShelves(games, cols, me?.prefs.shelves ?? null);
  const restricted = me?.user.role === 'restricted';

  return (
    <div class="page home">
      <div class="page-head">
        <div>
          <h1>Library</h1>
          {lib && (
            <p class="muted small">
              {lib.scanning ? 'Looking for games…' : admin ? `${lib.total} ${lib.total === 1 ? 'game' : 'games'}` : `${games.length} ${games.length === 1 ? 'game' : 'games'}`}
              {admin && (['steam', 'epic', 'gog'] as const).filter((k) => lib.counts?.[k]).map((k) => ` · ${k === 'gog' ? 'GOG' : k === 'epic' ? 'Epic' : 'Steam'} ${lib.counts[k]}`).join('')}
              {admin && lib.hidden > 0 ? ` · ${lib.hidden} hidden` : ''}
              {!lib.scanning && !isNever(lib.lastScan) ? ` · checked ${relTime(lib.lastScan)}` : ''}
            </p>
          )}
        </div>
        {admin && (
          <div class="row">
            <label class="check small"><input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.currentTarget.checked)} /> Show hidden</label>
            <button class="btn" onClick={rescan} disabled={scanning || lib?.scanning}>{scanning || lib?.scanning ? 'Scanning…' : 'Rescan'}</button>
          </div>
        )}
      </div>
      {admin && <StreamReady admin compact />}
      {admin && lib && Object.entries(lib.stores ?? {}).filter(([, s]) => s.error).map(([name, s]) => (
        <ErrorBox key={name} text={`${name}: ${s.error}`} />
      ))}
      {shelves.length === 0 && (
        <div class="empty">
          <h2>{restricted ? 'No games here yet' : 'No games found'}</h2>
          <p class="muted">{restricted
            ? 'Ask a grown-up to choose which games you can play.'
            : 'Hearthplay looks for games installed with Steam, the Epic Games Launcher and GOG Galaxy on this PC.'}</p>
        </div>
      )}
      {shelves.map((s, si) => (
        <section class={`shelf ${s.grid ? 'grid' : ''}`} key={s.key} aria-label={s.title}>
          <h2 class="shelf-title">{s.title}{s.grid && <span class="count">{s.games.length}</span>}</h2>
          <div class="shelf-row">
            {s.games.map((g, i) => <GameTile key={g.id} game={g} shape={shape} autofocus={si === 0 && i === 0} />)}
          </div>
        </section>
      ))}
    </div>
  );
}
