import type { CSSProperties, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { restingPad, type PadState } from './input';
import {
  type GroupName, type Layout, type Orientation, MaxScale, MinScale, clampPlace, clearGameLayout,
  defaultLayout, groupNames, loadLayout, orientationOf, saveLayout,
} from './layout';
import { TapPressMs, dpadBits, isStickTap, stickValue } from './touch';

const BitLB = 0x0100, BitRB = 0x0200, BitBack = 0x0020, BitStart = 0x0010;
const BitLS = 0x0040, BitRS = 0x0080;
const BitA = 0x1000, BitB = 0x2000, BitX = 0x4000, BitY = 0x8000;

function buzz() { try { navigator.vibrate?.(8); } catch { /* not allowed */ } }

/** The on-screen pad writes into `pad`; the player's poll loop sends it. */
export function TouchControls({ pad, gameId, editing, onEditDone, onMenu }: {
  pad: { current: PadState };
  gameId: number;
  editing: boolean;
  onEditDone: () => void;
  onMenu: () => void;
}) {
  const [orient, setOrient] = useState<Orientation>(() => orientationOf(innerWidth, innerHeight));
  const [layout, setLayout] = useState<Layout>(() => loadLayout(localStorage, orient, gameId));
  const [selected, setSelected] = useState<GroupName | null>(null);
  const saved = useRef(layout);

  useEffect(() => {
    const onResize = () => {
      const o = orientationOf(innerWidth, innerHeight);
      if (o !== orient) { setOrient(o); const l = loadLayout(localStorage, o, gameId); setLayout(l); saved.current = l; }
    };
    addEventListener('resize', onResize);
    return () => removeEventListener('resize', onResize);
  }, [orient, gameId]);
  useEffect(() => () => { pad.current = { ...restingPad }; }, []);

  // Held bits by source, so two fingers on different buttons combine correctly.
  const held = useRef(new Map<string, number>());
  const axes = useRef({ lx: 0, ly: 0, rx: 0, ry: 0, lt: 0, rt: 0 });
  const publish = () => {
    let buttons = 0;
    held.current.forEach((b) => { buttons |= b; });
    pad.current = { buttons, ...axes.current };
  };
  const hold = (key: string, bits: number) => {
    const before = held.current.get(key) ?? 0;
    if (bits) held.current.set(key, bits); else held.current.delete(key);
    if (bits & ~before) buzz();
    publish();
  };

  const btn = (key: string, bits: number, label: string, cls = '', trigger?: 'lt' | 'rt') => {
    const down = (e: PointerEvent) => {
      if (editing) return;
      e.preventDefault();
      (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
      if (trigger) { axes.current[trigger] = 255; buzz(); publish(); } else hold(key, bits);
    };
    const up = () => { if (trigger) { axes.current[trigger] = 0; publish(); } else hold(key, 0); };
    return (
      <button class={`tc-btn ${cls}`} onPointerDown={down} onPointerUp={up} onPointerCancel={up} onLostPointerCapture={up} tabIndex={-1} aria-label={label}>
        <span>{label}</span>
      </button>
    );
  };

  const stick = (side: 'L' | 'R') => {
    const ref = useRef<HTMLDivElement>(null);
    const knob = useRef<HTMLDivElement>(null);
    const st = useRef<{ id: number; cx: number; cy: number; half: number; t0: number; x0: number; y0: number; maxMove: number } | null>(null);
    const set = (x: number, y: number, kx: number, ky: number) => {
      if (side === 'L') { axes.current.lx = x; axes.current.ly = y; } else { axes.current.rx = x; axes.current.ry = y; }
      if (knob.current) knob.current.style.transform = `translate(${kx}px, ${ky}px)`;
      publish();
    };
    const down = (e: PointerEvent) => {
      if (editing || st.current) return;
      e.preventDefault();
      const r = ref.current!.getBoundingClientRect();
      (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
      st.current = {
        id: e.pointerId, cx: r.left + r.width / 2, cy: r.top + r.height / 2, half: r.width / 2,
        t0: performance.now(), x0: e.clientX, y0: e.clientY, maxMove: 0,
      };
      move(e);
    };
    const move = (e: PointerEvent) => {
      const s = st.current;
      if (!s || s.id !== e.pointerId) return;
      const dx = e.clientX - s.cx, dy = e.clientY - s.cy;
      s.maxMove = Math.max(s.maxMove, Math.hypot(e.clientX - s.x0, e.clientY - s.y0));
      const v = stickValue(dx, dy, s.half);
      set(v.x, v.y, v.knobX, v.knobY);
    };
    const up = (e: PointerEvent) => {
      const s = st.current;
      if (!s || s.id !== e.pointerId) return;
      st.current = null;
      set(0, 0, 0, 0);
      // Movement counts from where the finger landed, not from the stick's centre.
      if (isStickTap(performance.now() - s.t0, s.maxMove)) {
        const key = `tap${side}`;
        hold(key, side === 'L' ? BitLS : BitRS);
        window.setTimeout(() => hold(key, 0), TapPressMs);
      }
    };
    return (
      <div class="tc-stick" ref={ref} onPointerDown={down} onPointerMove={move} onPointerUp={up} onPointerCancel={up}>
        <div class="tc-knob" ref={knob} />
      </div>
    );
  };

  const dpad = () => {
    const ref = useRef<HTMLDivElement>(null);
    const [bits, setBits] = useState(0);
    const update = (e: PointerEvent) => {
      const r = ref.current!.getBoundingClientRect();
      const b = dpadBits(e.clientX - (r.left + r.width / 2), e.clientY - (r.top + r.height / 2), r.width / 2);
      setBits(b);
      hold('dpad', b);
    };
    const down = (e: PointerEvent) => {
      if (editing) return;
      e.preventDefault();
      (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
      update(e);
    };
    const up = () => { setBits(0); hold('dpad', 0); };
    return (
      <div class="tc-dpad" ref={ref} onPointerDown={down} onPointerMove={(e) => { if (held.current.has('dpad') || bits) update(e); }} onPointerUp={up} onPointerCancel={up}>
        {(['up', 'right', 'down', 'left'] as const).map((d, i) => <span class={`d ${d} ${bits & [1, 8, 2, 4][i] ? 'on' : ''}`} />)}
      </div>
    );
  };

  const groups: Record<GroupName, JSX.Element> = {
    lt: <div class="tc-shoulder">{btn('lt', 0, 'LT', 'trigger', 'lt')}{btn('lb', BitLB, 'LB', 'bumper')}</div>,
    rt: <div class="tc-shoulder">{btn('rt', 0, 'RT', 'trigger', 'rt')}{btn('rb', BitRB, 'RB', 'bumper')}</div>,
    center: (
      <div class="tc-center">
        {btn('back', BitBack, 'View', 'small')}
        <button class="tc-btn small menu" tabIndex={-1} aria-label="Stream menu" onClick={() => { if (!editing) onMenu(); }}><span>⋯</span></button>
        {btn('start', BitStart, 'Menu', 'small')}
      </div>
    ),
    stickL: stick('L'),
    stickR: stick('R'),
    dpad: dpad(),
    face: (
      <div class="tc-face">
        {btn('y', BitY, 'Y', 'y')}{btn('x', BitX, 'X', 'x')}{btn('b', BitB, 'B', 'b')}{btn('a', BitA, 'A', 'a')}
      </div>
    ),
  };

  // ---- layout editing: drag to move, pinch or the buttons to resize ----------------
  const drag = useRef(new Map<number, { g: GroupName; x: number; y: number }>());
  const pinch = useRef<{ g: GroupName; d0: number; s0: number } | null>(null);
  const editDown = (g: GroupName) => (e: PointerEvent) => {
    if (!editing) return;
    e.preventDefault();
    e.stopPropagation();
    setSelected(g);
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    drag.current.set(e.pointerId, { g, x: e.clientX, y: e.clientY });
    const same = [...drag.current.values()].filter((p) => p.g === g);
    if (same.length === 2) pinch.current = { g, d0: Math.hypot(same[0].x - same[1].x, same[0].y - same[1].y) || 1, s0: layout[g].s };
  };
  const editMove = (e: PointerEvent) => {
    const p = drag.current.get(e.pointerId);
    if (!p) return;
    const dx = e.clientX - p.x, dy = e.clientY - p.y;
    p.x = e.clientX; p.y = e.clientY;
    setLayout((l) => {
      const cur = l[p.g];
      if (pinch.current && pinch.current.g === p.g) {
        const pts = [...drag.current.values()].filter((q) => q.g === p.g);
        if (pts.length === 2) {
          const d = Math.hypot(pts[0].x - pts[1].x, pts[0].y - pts[1].y);
          return { ...l, [p.g]: clampPlace({ ...cur, s: pinch.current.s0 * (d / pinch.current.d0) }) };
        }
      }
      return { ...l, [p.g]: clampPlace({ ...cur, x: cur.x + dx / innerWidth, y: cur.y + dy / innerHeight }) };
    });
  };
  const editUp = (e: PointerEvent) => {
    drag.current.delete(e.pointerId);
    if (pinch.current && [...drag.current.values()].filter((q) => q.g === pinch.current!.g).length < 2) pinch.current = null;
  };
  const scaleBy = (d: number) => {
    if (!selected) return;
    setLayout((l) => ({ ...l, [selected]: clampPlace({ ...l[selected], s: Math.round((l[selected].s + d) * 10) / 10 }) }));
  };
  const finish = (how: 'cancel' | 'reset' | 'all' | 'done') => {
    if (how === 'cancel') { setLayout(saved.current); onEditDone(); return; }
    if (how === 'reset') { setLayout(defaultLayout()); return; }
    if (how === 'all') {
      saveLayout(localStorage, orient, layout);
      clearGameLayout(localStorage, orient, gameId);
    } else {
      saveLayout(localStorage, orient, layout, gameId);
    }
    saved.current = layout;
    setSelected(null);
    onEditDone();
  };

  return (
    <div class={`touch-controls ${editing ? 'editing' : ''}`} onPointerMove={editing ? editMove : undefined} onPointerUp={editing ? editUp : undefined}>
      {groupNames.map((g) => {
        const p = layout[g];
        return (
          <div key={g} class={`tc-group g-${g} ${selected === g && editing ? 'selected' : ''}`}
            style={{ '--ox': `${p.x * 100}vw`, '--oy': `${p.y * 100}vh`, '--s': p.s } as CSSProperties}
            onPointerDownCapture={editing ? editDown(g) : undefined}>
            {groups[g]}
          </div>
        );
      })}
      {editing && (
        <div class="tc-editbar" data-nav-scope>
          <span class="muted small">{selected ? `Size ${Math.round(layout[selected].s * 100)}%` : 'Drag a control to move it; pinch to resize.'}</span>
          <button class="btn small" disabled={!selected || layout[selected].s <= MinScale} onClick={() => scaleBy(-0.1)} aria-label="Smaller">−</button>
          <button class="btn small" disabled={!selected || layout[selected].s >= MaxScale} onClick={() => scaleBy(0.1)} aria-label="Bigger">+</button>
          <button class="btn small ghost" onClick={() => finish('cancel')}>Cancel</button>
          <button class="btn small ghost" onClick={() => finish('reset')}>Reset</button>
          <button class="btn small" onClick={() => finish('all')}>Use for all games</button>
          <button class="btn small primary" onClick={() => finish('done')}>Done</button>
        </div>
      )}
    </div>
  );
}
