// Whether this browser can show the PC's picture at all, asked before Play rather than found
// out from a refused stream. The PC sends H.264, or VP8 to browsers without it.

type Capability = { mimeType: string; sdpFmtpLine?: string };

export type VideoSupport = { h264: boolean; vp8: boolean };

/** What the browser says it can receive; null when it can't say (no WebRTC, or an old one). */
export function videoSupport(
  caps: { codecs: Capability[] } | null | undefined =
    typeof RTCRtpReceiver !== 'undefined' && RTCRtpReceiver.getCapabilities ? RTCRtpReceiver.getCapabilities('video') : undefined,
): VideoSupport | null {
  if (!caps) return null;
  const mime = (c: Capability) => c.mimeType.toLowerCase();
  return {
    // FFmpeg's RTP packets need packetization mode 1; a browser lists mode 0 apart.
    h264: caps.codecs.some((c) => mime(c) === 'video/h264' && /packetization-mode=1/.test(c.sdpFmtpLine ?? '')),
    vp8: caps.codecs.some((c) => mime(c) === 'video/vp8'),
  };
}

/** What to tell the person when the browser can't play the stream; null when it can, or can't tell. */
export function playAdvice(support: VideoSupport | null, userAgent: string = navigator.userAgent): string | null {
  if (!support) {
    return typeof RTCPeerConnection === 'undefined'
      ? 'This browser can\'t play games from the PC: it has no WebRTC. Use a current Chrome, Edge, Firefox or Safari.'
      : null;
  }
  if (support.h264 || support.vp8) return null;
  if (/firefox\//i.test(userAgent)) {
    return 'This browser can\'t show the game\'s picture: Firefox needs its OpenH264 plugin for that. '
      + 'Turn it on under Add-ons → Plugins, then reload this page; or use Chrome, Edge or Safari.';
  }
  return 'This browser can\'t show the game\'s picture: it plays neither H.264 nor VP8 video. '
    + 'Use a current Chrome, Edge, Firefox or Safari.';
}
