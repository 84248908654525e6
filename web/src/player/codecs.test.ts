import { describe, expect, it } from 'vitest';
import { playAdvice, videoSupport } from './codecs';

const firefox = 'Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0';
const chrome = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Safari/537.36';
const h264 = (mode: number) => ({ mimeType: 'video/H264', sdpFmtpLine: `level-asymmetry-allowed=1;packetization-mode=${mode};profile-level-id=42e01f` });

describe('what the browser can receive', () => {
  it.each([
    ['chromium', [h264(1), h264(0), { mimeType: 'video/VP8' }, { mimeType: 'video/rtx' }], { h264: true, vp8: true }],
    ['firefox without OpenH264', [{ mimeType: 'video/VP8' }, { mimeType: 'video/VP9' }, { mimeType: 'video/AV1' }], { h264: false, vp8: true }],
    ['h264 in mode 0 only is no h264', [h264(0), { mimeType: 'video/AV1' }], { h264: false, vp8: false }],
  ])('%s', (_, codecs, want) => {
    expect(videoSupport({ codecs })).toEqual(want);
  });
});

describe('advice before Play', () => {
  it('says nothing when either format plays', () => {
    expect(playAdvice({ h264: false, vp8: true }, firefox)).toBeNull();
    expect(playAdvice({ h264: true, vp8: false }, chrome)).toBeNull();
  });
  it('tells a Firefox user where the plugin is, and others what to use', () => {
    expect(playAdvice({ h264: false, vp8: false }, firefox)).toMatch(/OpenH264 plugin.*Add-ons → Plugins.*Chrome, Edge or Safari/);
    expect(playAdvice({ h264: false, vp8: false }, chrome)).toMatch(/neither H\.264 nor VP8.*current Chrome, Edge, Firefox or Safari/);
  });
});
