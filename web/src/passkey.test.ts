import { describe, expect, it } from 'vitest';
import { creationOptions, credentialJSON, fromBase64url, requestOptions, toBase64url } from './passkey';

const bytes = (...b: number[]) => new Uint8Array(b).buffer;
const list = (buf: ArrayBuffer | BufferSource) => Array.from(new Uint8Array(buf as ArrayBuffer));

describe('passkey JSON', () => {
  it('base64url round-trips every padding length and uses the URL alphabet', () => {
    for (let n = 0; n < 6; n++) {
      const b = bytes(...Array.from({ length: n }, (_, i) => 250 + i));
      const t = toBase64url(b);
      expect(t).not.toMatch(/[+/=]/);
      expect(list(fromBase64url(t))).toEqual(list(b));
    }
    expect(toBase64url(bytes(0xfb, 0xff))).toBe('-_8');
  });

  it('turns the binary members of the options into bytes and leaves the rest', () => {
    const o = creationOptions({
      challenge: 'AQID', rp: { id: 'den.example.net', name: 'Den' }, user: { id: 'BAU', name: 'ada', displayName: 'ada' },
      excludeCredentials: [{ type: 'public-key', id: 'Bgc', transports: ['internal'] }], timeout: 300000,
    });
    expect(list(o.challenge)).toEqual([1, 2, 3]);
    expect(list(o.user.id)).toEqual([4, 5]);
    expect(o.user.name).toBe('ada');
    expect(list(o.excludeCredentials![0].id)).toEqual([6, 7]);
    expect(o.excludeCredentials![0].transports).toEqual(['internal']);
    const r = requestOptions({ challenge: 'CQ', rpId: 'den.example.net', userVerification: 'required' });
    expect(list(r.challenge)).toEqual([9]);
    expect(r.allowCredentials).toBeUndefined();
    expect(r.userVerification).toBe('required');
  });

  it('writes a new credential and a used one in the standard form', () => {
    const made = credentialJSON({
      id: 'AQ', rawId: bytes(1), type: 'public-key', authenticatorAttachment: 'platform',
      getClientExtensionResults: () => ({}),
      response: { clientDataJSON: bytes(2), attestationObject: bytes(3), getTransports: () => ['internal', 'hybrid'] },
    } as unknown as PublicKeyCredential);
    expect(made).toEqual({
      id: 'AQ', rawId: 'AQ', type: 'public-key', authenticatorAttachment: 'platform', clientExtensionResults: {},
      response: { clientDataJSON: 'Ag', attestationObject: 'Aw', transports: ['internal', 'hybrid'] },
    });
    const used = credentialJSON({
      id: 'AQ', rawId: bytes(1), type: 'public-key', authenticatorAttachment: null,
      response: { clientDataJSON: bytes(2), authenticatorData: bytes(4), signature: bytes(5), userHandle: bytes(6) },
    } as unknown as PublicKeyCredential);
    expect(used.response).toEqual({ clientDataJSON: 'Ag', authenticatorData: 'BA', signature: 'BQ', userHandle: 'Bg' });
    expect(used.authenticatorAttachment).toBeNull();
  });
});
