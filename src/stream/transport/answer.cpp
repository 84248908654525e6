/*
 * Reads the transport half of a browser's SDP offer into a struct, and writes the answer from that
 * struct, the media choice and the local transport values. readOfferTransport walks the lines
 * once, gathering credentials, fingerprint and DTLS setup across the whole text and one
 * OfferSection per m= line, then checks the result. writeAnswer goes over the sections first to
 * mark those it takes, because the BUNDLE line near the top names their mids, and then writes each
 * one in offer order. It copies kind, protocol and mid as they stand, relying on the token checks
 * done while reading.
 */
#include "stream/transport/answer.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "stream/sdp/sdp.h"

namespace hp::stream::transport {
namespace {

// A space at position 0 is dropped without adding a word, so "video  9" with two spaces still
// gives two words. The views point into s and last only as long as its text.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto sp = s.find(' ');
    if (sp != 0) out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return out;
}

template <typename T>
bool number(std::string_view s, T& out) {
  // from_chars leaves out untouched when there are no digits or the value doesn't fit T:
  // a=sctp-port:70000 keeps the default 5000 in the 16-bit port.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// What the answer repeats from the offer (media type, protocol, mid) must be a token of
// visible characters (RFC 4566 / RFC 8843): anything else would put bytes into the answer
// that are not SDP.
bool plainToken(std::string_view s) {
  // Bytes from 0x80 up fail as well, whether char is signed (negative, so below 0x20) or unsigned
  // (above 0x7F).
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Candidate priority for a host candidate (RFC 8445 5.1.2.1): type preference 126, local
// preference falling with the list position, component 1.
std::uint32_t hostPriority(std::size_t index) {
  // The cap keeps the subtraction from wrapping. Index 0 gives 0x7EFFFFFF = 2130706431; index 1 is
  // 256 lower, 2130706175.
  const std::uint32_t local = 65535 - static_cast<std::uint32_t>(std::min<std::size_t>(index, 65535));
  return (126u << 24) | (local << 8) | (256 - 1);
}

}  // namespace

Result<OfferTransport> readOfferTransport(std::string_view offer) {
  auto ls = sdp::splitLines(offer);
  std::size_t first = 0;
  while (first < ls.size() && ls[first].empty()) ++first;
  if (first == ls.size() || ls[first] != "v=0") return fail(ErrUnusableOffer.withSuffix("not an SDP description"));
  OfferTransport o;
  std::string fingerprintText;
  bool bundleOnly = false;
  // The first non-empty value wins, so a session-level line beats those in the sections and later
  // repeats are ignored.
  auto setIfEmpty = [](std::string& into, std::string_view v) {
    if (into.empty()) into = std::string(v);
  };
  for (std::size_t i = first; i < ls.size(); ++i) {
    std::string_view l = ls[i];
    if (l.starts_with("m=")) {
      auto w = words(l.substr(2));
      if (w.size() < 3 || !plainToken(w[0]) || !plainToken(w[2]))
        return fail(ErrUnusableOffer.withSuffix("malformed media line"));
      // Port 0 together with a=bundle-only doesn't mean rejected. That attribute comes after its
      // m= line, so the verdict on a section waits for the next m= line and must be settled before
      // bundleOnly is reset.
      if (!o.sections.empty() && o.sections.back().rejected && bundleOnly) o.sections.back().rejected = false;
      bundleOnly = false;
      o.sections.push_back({std::string(w[0]), "", std::string(w[2]), w[1] == "0"});
      continue;
    }
    if (!l.starts_with("a=")) continue;
    std::string_view a = l.substr(2);
    // Cut at the first colon only, since a fingerprint has colons of its own. An attribute without
    // one, such as bundle-only, is all name.
    auto colon = a.find(':');
    std::string_view name = a.substr(0, colon), value = colon == std::string_view::npos ? "" : a.substr(colon + 1);
    if (name == "ice-ufrag") setIfEmpty(o.iceUfrag, value);
    else if (name == "ice-pwd") setIfEmpty(o.icePassword, value);
    else if (name == "fingerprint") setIfEmpty(fingerprintText, value);
    else if (name == "setup") setIfEmpty(o.setup, value);
    else if (name == "bundle-only") bundleOnly = true;
    else if (name == "mid" && !o.sections.empty()) o.sections.back().mid = std::string(value);
    else if (name == "sctp-port") number(value, o.sctpPort);
    else if (name == "max-message-size") number(value, o.maxMessageBytes);
  }
  // No m= line follows the last section, so its bundle-only verdict is settled here.
  if (!o.sections.empty() && o.sections.back().rejected && bundleOnly) o.sections.back().rejected = false;
  if (o.sections.empty()) return fail(ErrUnusableOffer.withSuffix("no media sections"));
  if (o.iceUfrag.empty() || o.icePassword.empty()) return fail(ErrUnusableOffer.withSuffix("no ICE credentials"));
  auto fp = Fingerprint::parse(fingerprintText);
  if (!fp) return fail(ErrUnusableOffer.withSuffix(fp.error().message()));
  o.fingerprint = std::move(*fp);
  // We are the DTLS server; a browser that insists on being it cannot be answered.
  if (o.setup == "passive") return fail(ErrUnusableOffer.withSuffix("the browser wants to be the DTLS server"));
  // Rejected sections are checked too, because writeAnswer repeats their mids as well.
  for (const auto& s : o.sections) {
    if (s.mid.empty()) return fail(ErrUnusableOffer.withSuffix("a media section without mid"));
    if (!plainToken(s.mid)) return fail(ErrUnusableOffer.withSuffix("a media section's mid isn't a token"));
  }
  return o;
}

std::string writeAnswer(const OfferTransport& offer, const AnswerMedia& m, const LocalTransport& local) {
  std::string sdp = fmt::format("v=0\r\no=- {} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", local.sessionID);
  // Which sections we take: the first video, the first audio (when there is Opus) and the
  // first data channel section; the rest are rejected.
  std::vector<bool> take(offer.sections.size(), false);
  bool video = false, audio = false, data = false;
  for (std::size_t i = 0; i < offer.sections.size(); ++i) {
    const auto& s = offer.sections[i];
    if (s.rejected) continue;
    // The flags let one section of each kind through; a second video section stays unmarked and is
    // answered with port 0.
    if (s.kind == "video" && !video) take[i] = video = true;
    else if (s.kind == "audio" && !audio && m.audioPT) take[i] = audio = true;
    else if (s.kind == "application" && !data && s.protocol.find("SCTP") != std::string::npos) take[i] = data = true;
  }
  std::string bundle;
  // Each mid brings its own leading space: taking mids 0 and 2 gives "a=group:BUNDLE 0 2".
  for (std::size_t i = 0; i < offer.sections.size(); ++i)
    if (take[i]) bundle += " " + offer.sections[i].mid;
  sdp += "a=group:BUNDLE" + bundle + "\r\n";
  sdp += "a=ice-lite\r\n";
  sdp += "a=msid-semantic: WMS *\r\n";

  // Called right after the m= line is written, because SDP puts a section's c= line ahead of its
  // a= lines.
  auto transportLines = [&](std::string& s, bool withCandidates) {
    s += "c=IN IP4 0.0.0.0\r\n";
    s += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", local.ice.ufrag, local.ice.password);
    s += fmt::format("a=fingerprint:{}\r\n", local.fingerprint.toString());
    s += "a=setup:passive\r\n";
    if (!withCandidates) return;
    for (std::size_t i = 0; i < local.candidates.size(); ++i) {
      const Endpoint& c = local.candidates[i];
      s += fmt::format("a=candidate:{} 1 udp {} {} {} typ host\r\n", i + 1, hostPriority(i), c.address(), c.port);
    }
    s += "a=end-of-candidates\r\n";
  };

  // Cleared only once a taken section is written. A rejected one continues before that point, so
  // when the first section is rejected the candidates go into the next taken one.
  bool firstTaken = true;
  for (std::size_t i = 0; i < offer.sections.size(); ++i) {
    const auto& s = offer.sections[i];
    // An answer must have one m= line for each offered one, in the same order, so rejected
    // sections are written too.
    if (!take[i]) {
      // Rejected: port 0 with the offered protocol and a placeholder format.
      sdp += fmt::format("m={} 0 {} {}\r\n", s.kind, s.protocol, s.kind == "application" ? "webrtc-datachannel" : "0");
      sdp += "c=IN IP4 0.0.0.0\r\n";
      if (!s.mid.empty()) sdp += fmt::format("a=mid:{}\r\na=inactive\r\n", s.mid);
      continue;
    }
    if (s.kind == "application") {
      // Port 9 is a placeholder; the ports to connect to are in the candidate lines.
      sdp += fmt::format("m=application 9 {} webrtc-datachannel\r\n", s.protocol);
      transportLines(sdp, firstTaken);
      sdp += fmt::format("a=mid:{}\r\n", s.mid);
      sdp += fmt::format("a=sctp-port:{}\r\na=max-message-size:{}\r\n", 5000, local.maxMessageBytes);
    } else if (s.kind == "video") {
      sdp += m.videoRtxPT ? fmt::format("m=video 9 {} {} {}\r\n", s.protocol, m.videoPT, m.videoRtxPT)
                          : fmt::format("m=video 9 {} {}\r\n", s.protocol, m.videoPT);
      transportLines(sdp, firstTaken);
      sdp += fmt::format("a=mid:{}\r\n", s.mid);
      // An id of 0 leaves the extension out. The transport-cc id also decides on the rtcp-fb line
      // below, as that feedback depends on the extension.
      if (m.playoutID) sdp += fmt::format("a=extmap:{} {}\r\n", m.playoutID, PlayoutDelayExtension);
      if (m.videoTransportCCID) sdp += fmt::format("a=extmap:{} {}\r\n", m.videoTransportCCID, TransportCCExtension);
      sdp += fmt::format("a=sendonly\r\na=msid:{} {}\r\na=rtcp-mux\r\na=rtcp-rsize\r\n", m.videoStreamID, m.videoTrackID);
      sdp += fmt::format("a=rtpmap:{} {}/90000\r\n", m.videoPT, m.videoCodec);
      for (const char* fb : {"nack", "nack pli", "ccm fir"}) sdp += fmt::format("a=rtcp-fb:{} {}\r\n", m.videoPT, fb);
      if (m.videoTransportCCID) sdp += fmt::format("a=rtcp-fb:{} transport-cc\r\n", m.videoPT);
      if (!m.videoFmtp.empty()) sdp += fmt::format("a=fmtp:{} {}\r\n", m.videoPT, m.videoFmtp);
      if (m.videoRtxPT) {
        // apt ties the retransmission format to the video format, and the FID group lists the
        // media SSRC before its retransmission SSRC.
        sdp += fmt::format("a=rtpmap:{} rtx/90000\r\na=fmtp:{} apt={}\r\n", m.videoRtxPT, m.videoRtxPT, m.videoPT);
        sdp += fmt::format("a=ssrc-group:FID {} {}\r\n", m.videoSSRC, m.videoRtxSSRC);
      }
      // Without a retransmission format the second entry is 0 and skipped, even if videoRtxSSRC is
      // set. Both SSRCs carry the same msid, which puts them on one track.
      for (std::uint32_t ssrc : {m.videoSSRC, m.videoRtxPT ? m.videoRtxSSRC : 0u}) {
        if (!ssrc) continue;
        sdp += fmt::format("a=ssrc:{} cname:hearthplay\r\na=ssrc:{} msid:{} {}\r\n", ssrc, ssrc, m.videoStreamID,
                           m.videoTrackID);
      }
    } else {
      // Only audio gets here, since no other kind is marked as taken.
      sdp += fmt::format("m=audio 9 {} {}\r\n", s.protocol, m.audioPT);
      transportLines(sdp, firstTaken);
      sdp += fmt::format("a=mid:{}\r\n", s.mid);
      if (m.audioTransportCCID) sdp += fmt::format("a=extmap:{} {}\r\n", m.audioTransportCCID, TransportCCExtension);
      sdp += fmt::format("a=sendonly\r\na=msid:{} {}\r\na=rtcp-mux\r\na=rtcp-rsize\r\n", m.audioStreamID, m.audioTrackID);
      sdp += fmt::format("a=rtpmap:{} opus/48000/2\r\n", m.audioPT);
      if (m.audioTransportCCID) sdp += fmt::format("a=rtcp-fb:{} transport-cc\r\n", m.audioPT);
      sdp += fmt::format("a=fmtp:{} {}\r\n", m.audioPT, m.audioFmtp);
      sdp += fmt::format("a=ssrc:{} cname:hearthplay\r\na=ssrc:{} msid:{} {}\r\n", m.audioSSRC, m.audioSSRC,
                         m.audioStreamID, m.audioTrackID);
    }
    firstTaken = false;
  }
  return sdp;
}

}  // namespace hp::stream::transport
