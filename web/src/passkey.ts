// The browser's side of passkeys: the PC sends WebAuthn options as JSON with binary values
// in base64url, and wants the new or used credential back in the same form. Browsers that
// can convert themselves (parse…FromJSON, toJSON) are not all browsers, so this does it.

export function toBase64url(buf: ArrayBuffer | ArrayBufferView): string {
  const bytes = buf instanceof ArrayBuffer ? new Uint8Array(buf) : new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength);
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function fromBase64url(text: string): ArrayBuffer {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((text.length + 3) % 4);
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out.buffer;
}

type Json = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

function withIds(list: Json[] | undefined): Json[] | undefined {
  return list?.map((c) => ({ ...c, id: fromBase64url(c.id) }));
}

export function creationOptions(o: Json): PublicKeyCredentialCreationOptions {
  return {
    ...o, challenge: fromBase64url(o.challenge), user: { ...o.user, id: fromBase64url(o.user.id) },
    excludeCredentials: withIds(o.excludeCredentials),
  } as PublicKeyCredentialCreationOptions;
}

export function requestOptions(o: Json): PublicKeyCredentialRequestOptions {
  return { ...o, challenge: fromBase64url(o.challenge), allowCredentials: withIds(o.allowCredentials) } as PublicKeyCredentialRequestOptions;
}

/** A credential in the standard JSON form (what PublicKeyCredential.toJSON gives). */
export function credentialJSON(c: PublicKeyCredential): Json {
  const r = c.response as AuthenticatorAttestationResponse & AuthenticatorAssertionResponse;
  const response: Json = { clientDataJSON: toBase64url(r.clientDataJSON) };
  if ('attestationObject' in r && r.attestationObject) {
    response.attestationObject = toBase64url(r.attestationObject);
    response.transports = typeof r.getTransports === 'function' ? r.getTransports() : [];
  } else {
    response.authenticatorData = toBase64url(r.authenticatorData);
    response.signature = toBase64url(r.signature);
    if (r.userHandle) response.userHandle = toBase64url(r.userHandle);
  }
  return {
    id: c.id, rawId: toBase64url(c.rawId), type: c.type, response,
    authenticatorAttachment: c.authenticatorAttachment ?? null,
    clientExtensionResults: c.getClientExtensionResults?.() ?? {},
  };
}

/** Passkeys can be used here: a secure page with a DNS name, in a browser that has them. */
export function passkeysHere(loc: Location = window.location): boolean {
  if (loc.protocol !== 'https:' || typeof window.PublicKeyCredential === 'undefined') return false;
  const host = loc.hostname;
  return host.includes('.') && !/^[0-9.]+$/.test(host) && !host.startsWith('[');
}

/** The browser's "cancelled" (or timed out): not worth an error box. */
export function cancelled(e: unknown): boolean {
  return (e as Error)?.name === 'NotAllowedError' || (e as Error)?.name === 'AbortError';
}

export async function createPasskey(options: { publicKey: Json }): Promise<Json> {
  const c = await navigator.credentials.create({ publicKey: creationOptions(options.publicKey) });
  if (!c) throw new Error('no passkey was made');
  return credentialJSON(c as PublicKeyCredential);
}

export async function usePasskey(options: { publicKey: Json }): Promise<Json> {
  const c = await navigator.credentials.get({ publicKey: requestOptions(options.publicKey) });
  if (!c) throw new Error('no passkey was chosen');
  return credentialJSON(c as PublicKeyCredential);
}
