// The one client for the PC's JSON API: every path it calls, the shape of every answer, and
// the transport (same-origin cookies, the request header the server wants on every
// state-changing call, and the server's error text surfaced as is). Screens call the typed
// functions of `api`; no other file writes an API path.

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

async function request<T>(method: string, path: string, body?: unknown, init: RequestInit = {}): Promise<T> {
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
    if (res.status === 401 && method === 'GET' && onSignedOut && path !== paths.me) onSignedOut();
    throw new ApiError(msg, res.status, data);
  }
  // Something other than the PC answered (a proxy page, a plain file server).
  if (unreadable) throw new ApiError(UnreadableText, res.status);
  return data as T;
}

let onSignedOut: (() => void) | null = null;
/** Called when a signed-in call is refused because the session is gone. */
export function setSignedOutHandler(f: () => void) { onSignedOut = f; }

const call = {
  get: <T>(p: string, init?: RequestInit) => request<T>('GET', p, undefined, init),
  post: <T>(p: string, body?: unknown) => request<T>('POST', p, body),
  put: <T>(p: string, body?: unknown) => request<T>('PUT', p, body),
  upload: <T>(p: string, form: FormData) => request<T>('POST', p, form),
  del: <T>(p: string) => request<T>('DELETE', p),
};

/** Fire-and-forget that survives the page closing. */
function beacon(path: string): void {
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
export interface TwoFactorState { enabled: boolean; recoveryLeft: number }
export interface TwoFactorSetup { secret: string; uri: string }
export interface PasskeyInfo { id: number; name: string; createdAt: string; lastUsed: string | null }
export interface PasskeyList { passkeys: PasskeyInfo[]; available: boolean }
/** A begun passkey step: its token and the options for the browser, binary values base64url. */
export interface CeremonyAnswer { ceremony: string; options: { publicKey: Record<string, unknown> } }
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
  controllerDriver: boolean; driverHelp?: string; ffmpegCommand?: string; ffmpegDownload: Progress; driverDownload: Progress; active: ActiveInfo | null;
}

export interface Limits { userId: number; allowedCollections: number[]; dailyMinutes: number; hasPin: boolean; usedSeconds: number }
export interface Device { id: number; name: string; createdAt: string }
export interface Invite { path: string; role: Role; expiresAt: string }
export interface InviteInfo { role: string; serverName: string }
export interface LimitsList { collections: Array<{ id: number; name: string }>; people: Limits[] }
export interface DeviceList { devices: Device[]; thisDevice: boolean }
export interface ScanAnswer { added: number; total: number }
export interface StreamAnswer { sdp: string }
/** What a refused stream start carries besides the error text. */
export interface StreamRefusal { active?: ActiveInfo; canTakeOver?: boolean }

// ---- What the PC is sent -------------------------------------------------------------

export interface SetupRequest { username: string; password: string; remember: boolean; code?: string }
export interface LoginRequest { username: string; password: string; remember: boolean }
export interface PinLoginRequest { username: string; pin: string; remember: boolean }
export interface JoinRequest { username: string; password: string; remember: boolean }
export interface LimitsRequest { allowedCollections: number[]; dailyMinutes: number }
export interface GPU { name: string; vendor: string }
export interface SystemInfo { serverName: string; gpus: GPU[]; urls: string[]; setupDone: boolean; stream: StreamStatus | null; secureUrl?: string }
export interface WakeReadiness {
  supported: boolean; found: boolean; adapter?: string; device?: string; mac?: string;
  wired: boolean; wifi: boolean; magicOn: boolean; error?: string;
}
export interface PowerInfo { sleepAfterMinutes: number; choices: number[]; wake: WakeReadiness }
export interface UpdateStatus {
  current: string; latest: string; state: string; error: string; lastCheck: string;
  auto: boolean; available: boolean; dev: boolean; notes: string;
}
export interface FirewallStatus { supported: boolean; allowed: boolean; working: boolean; error?: string }
/** Where the PC is in getting its secure address; '' when the PC doesn't offer one at all. */
export type SecureState = '' | 'off' | 'starting' | 'registering' | 'issuing' | 'ready' | 'error';
export interface SecureStatus { enabled: boolean; state: SecureState; name?: string; expires: string; error?: string }
export interface SecureInfo { status: SecureStatus; url: string }
export interface StreamRequest {
  gameId: number; height: number; fps: number; bitrate: number; launch: boolean; takeOver: boolean; sdp: string;
}

/** The zero instant the PC writes for "never". */
export function isNever(t: string | undefined | null): boolean {
  return !t || t.startsWith('0001-01-01');
}

// ---- Paths -----------------------------------------------------------------------------

const id = (n: number) => String(n);

export const paths = {
  /** Every API path starts so; the PC answers all others with the web app. */
  prefix: '/api/',
  status: '/api/status',
  setup: '/api/setup',
  profiles: '/api/profiles',
  login: '/api/login',
  login2fa: '/api/login/2fa',
  loginPin: '/api/login/pin',
  logout: '/api/logout',
  invite: (token: string) => `/api/invites/${encodeURIComponent(token)}`,
  inviteAccept: (token: string) => `/api/invites/${encodeURIComponent(token)}/accept`,
  me: '/api/me',
  heartbeat: '/api/me/heartbeat',
  prefs: '/api/me/prefs',
  password: '/api/me/password',
  sessions: '/api/me/sessions',
  session: (s: number) => `/api/me/sessions/${id(s)}`,
  revokeOthers: '/api/me/sessions/revoke-others',
  twoFactor: '/api/me/2fa',
  twoFactorSetup: '/api/me/2fa/setup',
  twoFactorQR: '/api/me/2fa/qr',
  twoFactorEnable: '/api/me/2fa/enable',
  twoFactorDisable: '/api/me/2fa/disable',
  passkeys: '/api/me/passkeys',
  passkeysBegin: '/api/me/passkeys/begin',
  passkeysFinish: (c: string) => `/api/me/passkeys/finish?c=${encodeURIComponent(c)}`,
  passkey: (p: number) => `/api/me/passkeys/${id(p)}`,
  loginPasskeyBegin: '/api/login/passkey/begin',
  loginPasskeyFinish: (c: string) => `/api/login/passkey/finish?c=${encodeURIComponent(c)}`,
  games: (hidden: boolean) => (hidden ? '/api/games?hidden=1' : '/api/games'),
  game: (g: number) => `/api/games/${id(g)}`,
  libraryStatus: '/api/library/status',
  collections: '/api/collections',
  adminCollections: '/api/admin/collections',
  adminCollection: (c: number) => `/api/admin/collections/${id(c)}`,
  adminCollectionGame: (c: number, g: number) => `/api/admin/collections/${id(c)}/games/${id(g)}`,
  adminGame: (g: number) => `/api/admin/games/${id(g)}`,
  adminOverrides: (g: number) => `/api/admin/games/${id(g)}/overrides`,
  adminTitle: (g: number) => `/api/admin/games/${id(g)}/title`,
  adminArt: (g: number, kind: ArtKind) => `/api/admin/games/${id(g)}/art/${kind}`,
  adminScan: '/api/admin/library/scan',
  adminUsers: '/api/admin/users',
  adminUser: (u: number) => `/api/admin/users/${id(u)}`,
  adminLimitsList: '/api/admin/limits',
  adminLimits: (u: number) => `/api/admin/users/${id(u)}/limits`,
  adminPin: (u: number) => `/api/admin/users/${id(u)}/pin`,
  adminInvites: '/api/admin/invites',
  adminDevices: '/api/admin/devices',
  adminDevice: (d: number) => `/api/admin/devices/${id(d)}`,
  adminFFmpeg: '/api/admin/stream/ffmpeg',
  adminDriver: '/api/admin/stream/driver',
  adminSystem: '/api/admin/system',
  adminSettings: '/api/admin/settings',
  adminSetupDone: '/api/admin/setup-done',
  adminQR: (u: string) => `/api/admin/qr?u=${encodeURIComponent(u)}`,
  adminPower: '/api/admin/power',
  adminSleep: '/api/admin/power/sleep',
  adminWake: '/api/admin/power/enable',
  adminUpdate: '/api/admin/update',
  adminUpdateCheck: '/api/admin/update/check',
  adminUpdateApply: '/api/admin/update/apply',
  adminUpdateAuto: '/api/admin/update/auto',
  adminFirewall: '/api/admin/firewall',
  adminFirewallAllow: '/api/admin/firewall/allow',
  secure: '/api/secure',
  adminSecure: '/api/admin/secure',
  handoffStart: '/api/me/handoff',
  handoffRedeem: '/api/handoff',
  streamStatus: '/api/stream/status',
  streamStart: '/api/stream/start',
  streamStop: '/api/stream/stop',
} as const;

// ---- Calls -----------------------------------------------------------------------------

/** Every call the web app makes to the PC, with what it sends and what comes back. */
export const api = {
  status: () => call.get<Status>(paths.status),
  setup: (b: SetupRequest) => call.post<User>(paths.setup, b),
  profiles: () => call.get<Profile[]>(paths.profiles),
  login: (b: LoginRequest) => call.post<LoginAnswer>(paths.login, b),
  login2fa: (ticket: string, code: string) => call.post<LoginAnswer>(paths.login2fa, { ticket, code }),
  loginPin: (b: PinLoginRequest) => call.post<LoginAnswer>(paths.loginPin, b),
  logout: () => call.post<void>(paths.logout),
  loginPasskeyBegin: () => call.post<CeremonyAnswer>(paths.loginPasskeyBegin),
  loginPasskeyFinish: (ceremony: string, credential: unknown) => call.post<User>(paths.loginPasskeyFinish(ceremony), credential),
  invite: (token: string) => call.get<InviteInfo>(paths.invite(token)),
  acceptInvite: (token: string, b: JoinRequest) => call.post<User>(paths.inviteAccept(token), b),
  /** Signs this browser in on the secure address with a link made on the plain one. */
  redeemHandoff: (token: string) => call.post<User>(paths.handoffRedeem, { token }),

  me: () => call.get<Me>(paths.me),
  heartbeat: () => call.post<void>(paths.heartbeat),
  savePrefs: (p: Prefs) => call.put<Prefs>(paths.prefs, p),
  changePassword: (current: string, next: string) => call.post<void>(paths.password, { current, next }),
  sessions: () => call.get<SessionInfo[]>(paths.sessions),
  endSession: (s: number) => call.del<void>(paths.session(s)),
  endOtherSessions: () => call.post<{ signedOut: number }>(paths.revokeOthers),
  twoFactor: () => call.get<TwoFactorState>(paths.twoFactor),
  twoFactorSetup: () => call.post<TwoFactorSetup>(paths.twoFactorSetup),
  twoFactorEnable: (code: string) => call.post<{ recoveryCodes: string[] }>(paths.twoFactorEnable, { code }),
  twoFactorDisable: (password: string, code: string) => call.post<void>(paths.twoFactorDisable, { password, code }),
  passkeys: () => call.get<PasskeyList>(paths.passkeys),
  passkeyBegin: (name: string) => call.post<CeremonyAnswer>(paths.passkeysBegin, { name }),
  passkeyFinish: (ceremony: string, credential: unknown) => call.post<PasskeyInfo>(paths.passkeysFinish(ceremony), credential),
  renamePasskey: (p: number, name: string) => call.put<void>(paths.passkey(p), { name }),
  removePasskey: (p: number) => call.del<void>(paths.passkey(p)),
  secure: () => call.get<SecureInfo>(paths.secure),
  /** A one-minute link that opens the secure address already signed in. */
  startHandoff: () => call.post<{ url: string }>(paths.handoffStart),

  games: (hidden = false) => call.get<Game[]>(paths.games(hidden)),
  game: (g: number) => call.get<Game>(paths.game(g)),
  libraryStatus: () => call.get<LibraryStatus>(paths.libraryStatus),
  collections: () => call.get<Collection[]>(paths.collections),

  admin: {
    scanLibrary: () => call.post<ScanAnswer>(paths.adminScan),
    setHidden: (g: number, hidden: boolean) => call.put<Game>(paths.adminGame(g), { hidden }),
    overrides: (g: number) => call.get<OverrideInfo>(paths.adminOverrides(g)),
    setTitle: (g: number, title: string) => call.put<Game>(paths.adminTitle(g), { title }),
    uploadArt: (g: number, kind: ArtKind, form: FormData) => call.upload<Game>(paths.adminArt(g, kind), form),
    resetArt: (g: number, kind: ArtKind) => call.del<Game>(paths.adminArt(g, kind)),

    newCollection: (name: string) => call.post<Collection>(paths.adminCollections, { name }),
    renameCollection: (c: number, name: string) => call.put<{ id: number; name: string }>(paths.adminCollection(c), { name }),
    deleteCollection: (c: number) => call.del<void>(paths.adminCollection(c)),
    addToCollection: (c: number, g: number) => call.put<void>(paths.adminCollectionGame(c, g)),
    removeFromCollection: (c: number, g: number) => call.del<void>(paths.adminCollectionGame(c, g)),

    users: () => call.get<User[]>(paths.adminUsers),
    removeUser: (u: number) => call.del<void>(paths.adminUser(u)),
    invite: (role: Role) => call.post<Invite>(paths.adminInvites, { role }),
    limits: () => call.get<LimitsList>(paths.adminLimitsList),
    setLimits: (u: number, b: LimitsRequest) => call.put<Limits>(paths.adminLimits(u), b),
    setPin: (u: number, pin: string) => call.put<void>(paths.adminPin(u), { pin }),
    devices: () => call.get<DeviceList>(paths.adminDevices),
    trustDevice: (name: string) => call.post<{ thisDevice: boolean }>(paths.adminDevices, { name }),
    removeDevice: (d: number) => call.del<void>(paths.adminDevice(d)),

    fetchFFmpeg: () => call.post<StreamStatus | undefined>(paths.adminFFmpeg),
    installDriver: () => call.post<StreamStatus | undefined>(paths.adminDriver),

    system: () => call.get<SystemInfo>(paths.adminSystem),
    rename: (serverName: string) => call.put<{ serverName: string }>(paths.adminSettings, { serverName }),
    setupDone: () => call.post<void>(paths.adminSetupDone),
    power: () => call.get<PowerInfo>(paths.adminPower),
    setSleep: (minutes: number) => call.put<PowerInfo>(paths.adminSleep, { minutes }),
    enableWake: () => call.post<{ asked: boolean }>(paths.adminWake),
    update: () => call.get<UpdateStatus>(paths.adminUpdate),
    checkUpdate: () => call.post<UpdateStatus>(paths.adminUpdateCheck),
    applyUpdate: () => call.post<UpdateStatus>(paths.adminUpdateApply),
    setAutoUpdate: (on: boolean) => call.put<UpdateStatus>(paths.adminUpdateAuto, { auto: on }),
    firewall: () => call.get<FirewallStatus>(paths.adminFirewall),
    allowFirewall: () => call.post<FirewallStatus>(paths.adminFirewallAllow),
    setSecure: (enabled: boolean) => call.put<SecureInfo>(paths.adminSecure, { enabled }),
  },

  stream: {
    status: () => call.get<StreamStatus>(paths.streamStatus),
    start: (b: StreamRequest) => call.post<StreamAnswer>(paths.streamStart, b),
    /** Tells the PC to stop in a way that survives the page going away. */
    stop: () => beacon(paths.streamStop),
  },
};
