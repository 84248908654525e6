import type { RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { exitPointerLock, requestLock } from './browser';
import type { StreamConnection } from './connection';
import { MenuChord, PadSender, mapGamepad } from './gamepad';
import {
  encodeGamepad, encodeKey, encodeMouseButton, encodeMouseMove, encodePointer, encodeReleaseAll, encodeWheel,
  pointInPicture, scaleWheel, type PadState,
} from './input';
import { touchPadIndex } from './touch';

// The person's input on its way to the game: keys, the mouse (locked or absolute), touch and
// pens on the picture, gamepads and the on-screen pad. Each handler reads the connection at
// the moment it sends, and `live` says whether the game may have the input now.

type Conn = RefObject<StreamConnection | null>;

const MenuCombo = (e: KeyboardEvent) => e.code === 'KeyM' && e.ctrlKey && e.altKey && e.shiftKey;

/** The stream menu; opening it lets go of every held key and button and of the mouse. */
export function useStreamMenu(conn: Conn) {
  const [menu, setMenuRaw] = useState(false);
  const menuRef = useRef(false);
  const setMenu = (open: boolean) => {
    menuRef.current = open;
    setMenuRaw(open);
    if (open) {
      conn.current?.sendEvent(encodeReleaseAll());
      exitPointerLock();
    }
  };
  return { menu, menuRef, setMenu };
}

/** The player's bar shows when playing starts and on pointer movement, then hides after 3 s. */
export function useControlsVisible() {
  const [visible, setVisible] = useState(false);
  const hideTimer = useRef<number | undefined>(undefined);
  const poke = () => {
    setVisible(true);
    window.clearTimeout(hideTimer.current);
    hideTimer.current = window.setTimeout(() => setVisible(false), 3000);
  };
  return { visible, poke };
}

export function useKeyboardInput({ conn, live, menuRef, setMenu, editing }: {
  conn: Conn; live: () => boolean; menuRef: RefObject<boolean>; setMenu: (open: boolean) => void; editing: boolean;
}) {
  useEffect(() => {
    // Keys the player itself used (the menu shortcut, Escape closing the menu) never reach the game,
    // not even their release.
    const swallowed = new Set<string>();
    const onKey = (e: KeyboardEvent) => {
      const down = e.type === 'keydown';
      if (down && !e.repeat && MenuCombo(e)) { e.preventDefault(); swallowed.add(e.code); setMenu(!menuRef.current); return; }
      if (menuRef.current && down && e.key === 'Escape') { e.preventDefault(); swallowed.add(e.code); setMenu(false); return; }
      if (!down && swallowed.delete(e.code)) { e.preventDefault(); return; }
      if (!live() || editing) return;
      e.preventDefault();
      conn.current!.sendEvent(encodeKey(e.code, down));
    };
    const releaseAll = () => conn.current?.sendEvent(encodeReleaseAll());
    const onVis = () => { if (document.visibilityState === 'hidden') releaseAll(); };
    addEventListener('keydown', onKey, true);
    addEventListener('keyup', onKey, true);
    addEventListener('blur', releaseAll);
    document.addEventListener('visibilitychange', onVis);
    return () => {
      removeEventListener('keydown', onKey, true);
      removeEventListener('keyup', onKey, true);
      removeEventListener('blur', releaseAll);
      document.removeEventListener('visibilitychange', onVis);
    };
  }, [editing]);
}

/**
 * The mouse in lock mode (relative motion and buttons), and absolute pointing on the picture:
 * touch without the on-screen pad, pens, and the mouse outside lock mode. Returns the
 * handlers for the stage around the video.
 */
export function usePointerInput({ conn, live, videoRef, lockMode, touchOn, poke }: {
  conn: Conn; live: () => boolean; videoRef: RefObject<HTMLVideoElement | null>; lockMode: boolean; touchOn: boolean; poke: () => void;
}) {
  useEffect(() => {
    const video = videoRef.current!;
    const locked = () => document.pointerLockElement === video;
    const moveEvent = 'onpointerrawupdate' in window ? 'pointerrawupdate' : 'pointermove';
    const onMove = (e: Event) => {
      const pe = e as PointerEvent;
      if (locked()) {
        if (live() && (pe.movementX || pe.movementY)) conn.current!.sendInput(encodeMouseMove(pe.movementX, pe.movementY));
      } else if (pe.pointerType === 'mouse') poke();
    };
    const onButton = (e: MouseEvent) => {
      if (!locked() || !live()) return;
      e.preventDefault();
      conn.current!.sendEvent(encodeMouseButton(e.button, e.type === 'mousedown'));
    };
    const onLockChange = () => { if (!locked()) conn.current?.sendEvent(encodeReleaseAll()); };
    document.addEventListener(moveEvent, onMove);
    document.addEventListener('mousedown', onButton);
    document.addEventListener('mouseup', onButton);
    document.addEventListener('pointerlockchange', onLockChange);
    return () => {
      document.removeEventListener(moveEvent, onMove);
      document.removeEventListener('mousedown', onButton);
      document.removeEventListener('mouseup', onButton);
      document.removeEventListener('pointerlockchange', onLockChange);
    };
  }, []);

  const absPointers = useRef(new Map<number, number>());
  const toPicture = (e: PointerEvent) => {
    const v = videoRef.current!;
    return pointInPicture(e.clientX, e.clientY, v.getBoundingClientRect(), v.videoWidth, v.videoHeight);
  };
  const absolute = (e: PointerEvent) => e.pointerType === 'pen' || (e.pointerType === 'touch' && !touchOn) || (e.pointerType === 'mouse' && !lockMode);
  const onPointerDown = (e: PointerEvent) => {
    if (e.pointerType === 'touch' && !touchOn) poke();
    if (!live()) return;
    if (e.pointerType === 'mouse' && lockMode) {
      if (!document.pointerLockElement) requestLock(videoRef.current!);
      return;
    }
    if (!absolute(e)) return;
    const p = toPicture(e);
    if (!p) return;
    e.preventDefault();
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    const button = e.pointerType === 'mouse' ? e.button : 0;
    absPointers.current.set(e.pointerId, button);
    conn.current!.sendEvent(encodePointer(p.x, p.y));
    conn.current!.sendEvent(encodeMouseButton(button, true));
  };
  const onPointerMove = (e: PointerEvent) => {
    if (!live() || !absolute(e) || document.pointerLockElement) return;
    if (e.pointerType !== 'mouse' && !absPointers.current.has(e.pointerId)) return;
    const p = toPicture(e);
    if (p) conn.current!.sendEvent(encodePointer(p.x, p.y));
  };
  const onPointerUp = (e: PointerEvent) => {
    const button = absPointers.current.get(e.pointerId);
    if (button === undefined) return;
    absPointers.current.delete(e.pointerId);
    if (conn.current) conn.current.sendEvent(encodeMouseButton(button, false));
  };
  const onWheel = (e: WheelEvent) => {
    if (!live() || !(document.pointerLockElement || !lockMode)) return;
    e.preventDefault();
    conn.current!.sendEvent(encodeWheel(scaleWheel(e.deltaX, e.deltaMode), scaleWheel(e.deltaY, e.deltaMode)));
  };
  // Not passive, so the page does not scroll; attached anew as the mode changes.
  useEffect(() => {
    const stage = videoRef.current!.parentElement!;
    stage.addEventListener('wheel', onWheel, { passive: false });
    return () => stage.removeEventListener('wheel', onWheel);
  });

  return { onPointerDown, onPointerMove, onPointerUp, onPointerCancel: onPointerUp };
}

/**
 * Gamepads, polled every 4 ms, with the menu chord; the on-screen pad rides along as the
 * lowest free index. A real pad connecting calls `onPadConnected`.
 */
export function useGamepadInput({ conn, live, playing, menuRef, setMenu, touchOn, touchPad, onPadConnected }: {
  conn: Conn; live: () => boolean; playing: () => boolean; menuRef: RefObject<boolean>; setMenu: (open: boolean) => void;
  touchOn: RefObject<boolean>; touchPad: RefObject<PadState>; onPadConnected: () => void;
}) {
  useEffect(() => {
    const sender = new PadSender();
    const chords = new Map<number, MenuChord>();
    addEventListener('gamepadconnected', onPadConnected);
    const t = window.setInterval(() => {
      const now = performance.now();
      const used: number[] = [];
      for (const p of navigator.getGamepads?.() ?? []) {
        if (!p || !p.connected || p.mapping !== 'standard' || p.index > 3) continue;
        used.push(p.index);
        const s = mapGamepad(p);
        let chord = chords.get(p.index);
        if (!chord) chords.set(p.index, (chord = new MenuChord()));
        if (chord.update(s.buttons, now) && playing()) setMenu(!menuRef.current);
        if (live() && sender.shouldSend(p.index, s, now)) conn.current!.sendInput(encodeGamepad(p.index, s));
      }
      if (touchOn.current && live()) {
        const i = touchPadIndex(used);
        if (sender.shouldSend(100 + i, touchPad.current, now)) conn.current!.sendInput(encodeGamepad(i, touchPad.current));
      }
    }, 4);
    return () => { window.clearInterval(t); removeEventListener('gamepadconnected', onPadConnected); };
  }, []);
}
