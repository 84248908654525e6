import { useState } from 'preact/hooks';
import type { Game } from '../api';
import { artFor } from '../library';

function hue(s: string): number {
  let h = 0;
  for (let i = 0; i < s.length; i++) h = (h * 31 + s.charCodeAt(i)) % 360;
  return h;
}

/** The game's title on a calm colour when it has no picture, or the picture fails to load. */
export function ArtPlaceholder({ title }: { title: string }) {
  const h = hue(title);
  return (
    <div class="art-ph" style={{ background: `linear-gradient(150deg, hsl(${h} 45% 32%), hsl(${(h + 40) % 360} 50% 14%))` }}>
      <span>{title}</span>
    </div>
  );
}

export function GameTile({ game, shape, autofocus }: { game: Game; shape: string; autofocus?: boolean }) {
  const src = artFor(game, shape);
  const [failed, setFailed] = useState(false);
  return (
    <a class="tile" href={`/games/${game.id}`} data-autofocus={autofocus ? '' : undefined} aria-label={game.title}>
      <div class="tile-art">
        {src && !failed
          ? <img src={src} alt="" loading="lazy" decoding="async" onError={() => setFailed(true)} />
          : <ArtPlaceholder title={game.title} />}
        {game.hidden && <span class="tile-badge">Hidden</span>}
      </div>
      <span class="tile-title">{game.title}</span>
    </a>
  );
}
