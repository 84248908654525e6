// Stream settings chosen by the player, kept in local storage.

export const QualityKey = 'hearthplay.quality';

export interface StreamSettings { height: number; fps: number; bitrate: number }

export const defaultSettings: StreamSettings = { height: -1, fps: 60, bitrate: 0 };

export const resolutionChoices: ReadonlyArray<readonly [string, number]> = [
  ['Automatic', -1], ['720p', 720], ['1080p', 1080], ['1440p', 1440], ['PC resolution', 0],
];
export const fpsChoices: ReadonlyArray<number> = [120, 60, 30];
export const bitrateChoices: ReadonlyArray<readonly [string, number]> = [
  ['Automatic', 0], ['10 Mbps', 10000], ['20 Mbps', 20000], ['35 Mbps', 35000], ['50 Mbps', 50000],
];

type Store = Pick<Storage, 'getItem' | 'setItem'>;

export function loadSettings(store: Store): StreamSettings {
  try {
    const raw = store.getItem(QualityKey);
    if (!raw) return { ...defaultSettings };
    const v = JSON.parse(raw);
    if (v && typeof v.height === 'number' && typeof v.fps === 'number') {
      return { height: v.height, fps: v.fps, bitrate: typeof v.bitrate === 'number' ? v.bitrate : 0 };
    }
  } catch { /* unreadable: defaults */ }
  return { ...defaultSettings };
}

export function saveSettings(store: Store, s: StreamSettings): void {
  try { store.setItem(QualityKey, JSON.stringify(s)); } catch { /* storage blocked */ }
}

/** The height asked of the PC: the setting, or for automatic one that suits this screen. */
export function heightToSend(setting: number, cssScreenHeight: number, devicePixelRatio: number): number {
  if (setting >= 0) return setting;
  return cssScreenHeight * (devicePixelRatio || 1) >= 1000 ? 1080 : 720;
}
