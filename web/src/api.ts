// The one client for the PC's JSON API: same-origin cookies, the request header the
// server wants on every state-changing call, and the server's error text surfaced as is.

export class ApiError extends Error {
  constructor(message: string, readonly status: number, readonly body: unknown = null) {
    super(message);
  }
}

export const NetworkErrorText = "Can't reach the gaming PC.";
export const UnreadableText = "The answer didn't come from Hearthplay. Check the address of your gaming PC.";

function statusSentence(status: number): string {
  return `The PC answered with an error (${status}).`;
}

export async function request<T>(method: string, path: string, body?: unknown, init: RequestInit = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  if (method !== 'GET' && method !== 'HEAD') headers['X-Hearthplay'] = '1';
  // A form (a picture upload) sets its own multipart type with the boundary.
  const form = body instanceof FormData;
  if (body !== undefined && !form) headers['Content-Type'] = 'application/json';
  let res: Response;
  try {
    res = await fetch(path, {
      method, headers, credentials: 'same-origin',
      body: body === undefined ? undefined : form ? body : JSON.stringify(body), ...init,
    });
  } catch (e) {
    if ((e as Error)?.name === 'AbortError') throw e;
    throw new ApiError(NetworkErrorText, 0);
  }
  if (res.status === 204 || res.status === 202 && res.headers.get('Content-Length') === '0') return undefined as T;
  const text = await res.text().catch(() => '');
  let data: unknown = null;
  let unreadable = false;
  if (text) {
    try { data = JSON.parse(text); } catch { unreadable = true; }
  }
  if (!res.ok) {
    const msg = data && typeof (data as { error?: unknown }).error === 'string'
      ? (data as { error: string }).error : statusSentence(res.status);
    // Only reads say for sure that the session is gone: a 401 on a change can be a wrong
    // password or PIN typed by the person.
    if (res.status === 401 && method === 'GET' && onSignedOut && path !== '/api/me') onSignedOut();
    throw new ApiError(msg, res.status, data);
  }
  // Something other than the PC answered (a proxy page, a plain file server).
  if (unreadable) throw new ApiError(UnreadableText, res.status);
  return data as T;
}

let onSignedOut: (() => void) | null = null;
/** Called when a signed-in call is refused because the session is gone. */
export function setSignedOutHandler(f: () => void) { onSignedOut = f; }

export const api = {
  get: <T>(p: string, init?: RequestInit) => request<T>('GET', p, undefined, init),
  post: <T>(p: string, body?: unknown) => request<T>('POST', p, body),
  put: <T>(p: string, body?: unknown) => request<T>('PUT', p, body),
  upload: <T>(p: string, form: FormData) => request<T>('POST', p, form),
  del: <T>(p: string) => request<T>('DELETE', p),
};

/** Fire-and-forget that survives the page closing. */
export function beacon(path: string): void {
  try {
    void fetch(path, {
      method: 'POST', keepalive: true, credentials: 'same-origin', headers: { 'X-Hearthplay': '1' },
    }).catch(() => {});
  } catch { /* ignore */ }
}

// ---- Shapes the PC sends -------------------------------------------------------------

export type Role = 'admin' | 'member' | 'restricted';
export interface User { id: number; username: string; role: Role; color: string }
export interface Profile extends User { pin?: boolean }
export interface Status { needsSetup: boolean; serverName: string; version: string; setupCodeRequired?: boolean; secureUrl?: string }
export interface LoginAnswer extends Partial<User> { needs2fa?: boolean; ticket?: string }

export interface Prefs {
  theme: 'dark' | 'oled' | 'light' | 'gradient';
  accent: string;
  tile: 'square' | 'portrait' | 'landscape';
  density: 'comfortable' | 'compact';
  radius: '' | 'square' | 'soft' | 'round' | 'extra';
  gradientA: string;
  gradientB: string;
  gradientMid: string;
  gradientAngle: number;
  hideTitles: boolean;
  shelves: string[] | null;
  customCss: string;
}
export interface Me { user: User; prefs: Prefs }
export interface SessionInfo { id: number; device: string; createdAt: string; lastSeen: string; current: boolean }

export type ArtKind = 'cover' | 'wide' | 'hero' | 'logo';
export interface Meta { description?: string; developer?: string; publisher?: string; released?: string; genres?: string[] }
export interface Game {
  id: number; store: 'steam' | 'epic' | 'gog'; storeId: string; title: string; sizeBytes: number;
  hidden: boolean; addedAt: string; lastPlayed: string; launchVia: string; meta: Meta;
  art: Partial<Record<ArtKind, string>>;
}
export interface StoreResult { present: boolean; games: number; error?: string }
export interface LibraryStatus {
  scanning: boolean; lastScan: string; stores: Record<string, StoreResult>;
  counts: Record<'steam' | 'gog' | 'epic', number>; total: number; hidden: number; artPending: number; metaPending: number;
}
export interface OverrideInfo { baseTitle: string; title: string; art: ArtKind[] }
export interface Collection { id: number; name: string; gameIds: number[] }

export interface ActiveInfo { userId: number; user: string; gameId: number; game: string; device: string; since: string }
export interface Progress { active: boolean; done: number; total: number; error?: string }
export interface StreamStatus {
  ready: boolean; reason?: string; message?: string; encoder?: { name: string; label: string; hardware: boolean };
  controllerDriver: boolean; driverHelp?: string; ffmpegDownload: Progress; driverDownload: Progress; active: ActiveInfo | null;
}

export interface Limits { userId: number; allowedCollections: number[]; dailyMinutes: number; hasPin: boolean; usedSeconds: number }
export interface Device { id: number; name: string; createdAt: string }
export interface Invite { path: string; role: Role; expiresAt: string }

/** The zero instant the PC writes for "never". */
export function isNever(t: string | undefined | null): boolean {
  return !t || t.startsWith('0001-01-01');
}
