// Reading offers and answers: only the few lines the codec choice and the pump depend on.
// webrtcbin ignores profile-level-id when matching H.264, so the choice is made here and
// pinned in its codec preferences; our own peer writes it into its answer.

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "core/text.h"
#include "stream/sdp/peer_options.h"
#include "stream/sdp/sdp.h"

namespace hp::stream::sdp {

// The views point into the caller's text, which must outlive them. Empty lines are kept, but a
// line end at the very end adds no extra one: "v=0\r\ns=-\r\n" gives two lines, because nothing is
// left once the second line end is removed.
std::vector<std::string_view> splitLines(std::string_view sdp) {
  std::vector<std::string_view> out;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    auto line = sdp.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace hp::stream::sdp

namespace hp::stream::peer {
namespace {

using sdp::splitLines;

// The whole text must be one decimal number: "", "96x" and a value too large for int all give
// nothing. A minus sign is accepted, so callers check the range themselves.
std::optional<int> toInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A clock or channel count that is absent or unreadable stays 0. "opus/48000" therefore has 0
// channels and fails the two-channel test in chooseFromOffer.
struct Rtpmap {
  std::string encoding;  // lower case
  int clock = 0;
  int channels = 0;
};

// The maps are keyed by payload type. The choosers walk `formats` and look the rest up from there,
// so a payload type described by an rtpmap line but not listed in the m= line is never picked.
struct Media {
  std::string kind;  // "video", "audio", "application"
  bool portZero = false;
  bool bundleOnly = false;  // port 0 with bundle-only is bundled, not rejected
  // Worked out on demand, because the bundle-only line comes after the m= line that carries the
  // port.
  bool rejected() const { return portZero && !bundleOnly; }
  std::vector<int> formats;  // in the m= line's order
  std::map<int, Rtpmap> rtpmap;
  std::map<int, std::string> fmtp;
  std::map<int, std::vector<std::string>> rtcpfb;
  std::map<std::string, int> extmap;  // uri -> id
};

// Extension ids seen before the first m= line are kept apart; extmapID falls back to them for a
// section that doesn't name the extension itself.
struct Parsed {
  std::map<std::string, int> sessionExtmap;
  std::vector<Media> media;
};

// "a=extmap:<id>[/<direction>] <uri> [<attributes>]"
void addExtmap(std::map<std::string, int>& into, std::string_view value) {
  auto sp = value.find(' ');
  if (sp == std::string_view::npos) return;
  auto idText = value.substr(0, sp);
  idText = idText.substr(0, idText.find('/'));
  auto id = toInt(idText);
  auto uri = trim(value.substr(sp + 1));
  uri = uri.substr(0, uri.find(' '));
  // emplace doesn't overwrite, so the first id given for a URI stays. "3/recvonly <uri> x" stores
  // the URI with id 3, without direction or attributes.
  if (id && *id > 0 && *id < 256 && !uri.empty()) into.emplace(std::string(uri), *id);
}

// "<pt> <rest>" for rtpmap, fmtp and rtcp-fb lines.
std::optional<std::pair<int, std::string_view>> ptValue(std::string_view value) {
  auto sp = value.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto pt = toInt(value.substr(0, sp));
  if (!pt) return std::nullopt;
  return std::pair{*pt, trim(value.substr(sp + 1))};
}

// One forward pass in which each attribute belongs to the latest m= line. Unknown or odd lines are
// skipped; only a missing version line, an m= line with too few words or the lack of any media
// section fails the whole text.
Result<Parsed> parse(std::string_view sdp) {
  auto ls = splitLines(sdp);
  // Leading blank lines are tolerated; the first real line must be the version.
  auto first = std::find_if(ls.begin(), ls.end(), [](std::string_view l) { return !trim(l).empty(); });
  if (first == ls.end() || trim(*first) != "v=0") return fail(ErrBadOffer.withSuffix("not an SDP description"));
  Parsed p;
  for (auto it = first; it != ls.end(); ++it) {
    std::string_view l = *it;
    if (l.size() < 2 || l[1] != '=') continue;
    if (l.starts_with("m=")) {
      Media m;
      std::vector<std::string_view> words;
      std::string_view rest = l.substr(2);
      while (!rest.empty()) {
        auto sp = rest.find(' ');
        // A space at the front gives no word, so repeated spaces don't shift the positions read
        // below.
        if (sp != 0) words.push_back(rest.substr(0, sp));
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
      // Kind, port and protocol are required; the format list from the fourth word on may be
      // empty.
      if (words.size() < 3) return fail(ErrBadOffer.withSuffix("malformed media line"));
      m.kind = lower(words[0]);
      m.portZero = words[1] == "0";
      // RTP carries the payload type in 7 bits; a format number outside them can't be sent.
      for (size_t i = 3; i < words.size(); ++i)
        if (auto pt = toInt(words[i]); pt && *pt >= 0 && *pt <= 127) m.formats.push_back(*pt);
      p.media.push_back(std::move(m));
      continue;
    }
    if (!l.starts_with("a=")) continue;
    std::string_view a = l.substr(2);
    // This attribute has no value, so it has to be tested before lines without a colon are
    // dropped.
    if (a == "bundle-only" && !p.media.empty()) p.media.back().bundleOnly = true;
    auto colon = a.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = a.substr(0, colon), value = a.substr(colon + 1);
    if (p.media.empty()) {
      if (name == "extmap") addExtmap(p.sessionExtmap, value);
      continue;
    }
    Media& m = p.media.back();
    if (name == "extmap") {
      addExtmap(m.extmap, value);
    } else if (name == "rtpmap") {
      auto pv = ptValue(value);
      if (!pv) continue;
      // "<encoding>/<clock>[/<channels>]"
      std::string_view enc = pv->second;
      Rtpmap r;
      auto s1 = enc.find('/');
      r.encoding = lower(enc.substr(0, s1));
      if (s1 != std::string_view::npos) {
        auto tail = enc.substr(s1 + 1);
        auto s2 = tail.find('/');
        // An unreadable clock becomes 0 and so fails the clock tests in chooseFromOffer, without
        // refusing the whole offer.
        r.clock = toInt(tail.substr(0, s2)).value_or(0);
        if (s2 != std::string_view::npos) r.channels = toInt(tail.substr(s2 + 1)).value_or(0);
      }
      // A repeated rtpmap line replaces the earlier one, as with fmtp, while rtcp-fb lines add up.
      m.rtpmap[pv->first] = std::move(r);
    } else if (name == "fmtp") {
      if (auto pv = ptValue(value)) m.fmtp[pv->first] = std::string(pv->second);
    } else if (name == "rtcp-fb") {
      if (auto pv = ptValue(value)) m.rtcpfb[pv->first].emplace_back(pv->second);
    }
  }
  if (p.media.empty()) return fail(ErrBadOffer.withSuffix("no media sections"));
  return p;
}

// fmtp "k=v;k=v" -> lower-case keys and values.
std::map<std::string, std::string> fmtpParams(std::string_view text) {
  // "packetization-mode=1; profile-level-id=640C34" gives "1" and "640c34". Parts without "=" are
  // dropped, and the last of a repeated key wins.
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto semi = text.find(';');
    auto kv = trim(text.substr(0, semi));
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) out[lower(trim(kv.substr(0, eq)))] = lower(trim(kv.substr(eq + 1)));
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return out;
}

// The section's own id goes before the session's. 0 can mean "not offered" because addExtmap
// stores only ids above 0.
int extmapID(const Parsed& p, const Media& m, std::string_view uri) {
  std::string u(uri);
  if (auto it = m.extmap.find(u); it != m.extmap.end()) return it->second;
  if (auto it = p.sessionExtmap.find(u); it != p.sessionExtmap.end()) return it->second;
  return 0;
}

// The pointer leads into `p.media`, so it is good only while `p` lives unchanged.
const Media* firstMedia(const Parsed& p, std::string_view kind) {
  for (const auto& m : p.media)
    if (m.kind == kind && !m.rejected()) return &m;
  return nullptr;
}

// Profiles match on profile_idc and the constraint flags (the first two bytes).
bool sameProfile(std::string_view offered, std::string_view ours) {
  // `ours` must already be lower case. Offered "640C34" fits "640c1f" since both start with 640c;
  // "42001f" doesn't fit "42e01f". A missing parameter arrives as an empty text and fails on its
  // length.
  return offered.size() == 6 && lower(offered.substr(0, 4)) == ours.substr(0, 4);
}

}  // namespace

// Video is settled first because the stream can't do without it; the retransmission format depends
// on that choice. Extensions and audio are optional and leave 0 when absent.
Result<OfferChoice> chooseFromOffer(std::string_view offer) {
  HP_TRY(Parsed p, parse(offer));
  const Media* video = firstMedia(p, "video");
  if (!video) return fail(ErrNoVideoFormat.withSuffix("the offer has no video section"));

  OfferChoice c;
  // Our profiles are the outer loop, so our order beats the browser's: with 97 as 42e01f and 98 as
  // 640c1f, 98 is chosen. The inner break leaves only the format loop, hence the second test after
  // it.
  for (std::string_view profile : H264Profiles) {
    for (int pt : video->formats) {
      auto rm = video->rtpmap.find(pt);
      if (rm == video->rtpmap.end() || rm->second.encoding != "h264" || rm->second.clock != 90000) continue;
      auto fm = video->fmtp.find(pt);
      if (fm == video->fmtp.end()) continue;
      // Looking up a missing key yields an empty text, so a format that doesn't state its mode is
      // passed over like mode 0.
      auto params = fmtpParams(fm->second);
      // Mode 0 (single NAL unit) cannot carry FFmpeg's fragmented packets.
      if (params["packetization-mode"] != "1") continue;
      if (!sameProfile(params["profile-level-id"], profile)) continue;
      c.videoPT = pt;
      // Keeps our own spelling and level, not the browser's: an offered 640C34 is recorded as
      // 640c1f.
      c.profileLevelID = std::string(profile);
      break;
    }
    if (c.videoPT) break;
  }
  // VP8 is tried only when no H.264 format fitted. It needs no fmtp line, and profileLevelID stays
  // empty.
  if (!c.videoPT) {
    for (int pt : video->formats) {
      auto rm = video->rtpmap.find(pt);
      if (rm != video->rtpmap.end() && rm->second.encoding == "vp8" && rm->second.clock == 90000) {
        c.videoCodec = std::string(CodecVP8);
        c.videoPT = pt;
        break;
      }
    }
  }
  // Said to the person holding the browser, so it says what they can do about it.
  if (!c.videoPT)
    return fail(ErrNoVideoFormat.withSuffix(
        "this browser can play neither H.264 nor VP8 video. In Firefox, turn on the OpenH264 plugin "
        "(Add-ons, Plugins), or use Chrome, Edge or Safari"));

  // A retransmission format names the format it repairs in apt: with 106 chosen, "107 apt=106"
  // gives 107, while "103 apt=102" is skipped.
  for (int pt : video->formats) {
    auto rm = video->rtpmap.find(pt);
    auto fm = video->fmtp.find(pt);
    if (rm == video->rtpmap.end() || rm->second.encoding != "rtx" || fm == video->fmtp.end()) continue;
    if (fmtpParams(fm->second)["apt"] == std::to_string(c.videoPT)) {
      c.videoRtxPT = pt;
      break;
    }
  }
  c.playoutID = extmapID(p, *video, PlayoutDelayURI);
  c.videoTransportCCID = extmapID(p, *video, TransportCCURI);

  if (const Media* audio = firstMedia(p, "audio")) {
    for (int pt : audio->formats) {
      auto rm = audio->rtpmap.find(pt);
      if (rm != audio->rtpmap.end() && rm->second.encoding == "opus" && rm->second.clock == 48000 &&
          rm->second.channels == 2) {
        c.audioPT = pt;
        break;
      }
    }
    if (c.audioPT) c.audioTransportCCID = extmapID(p, *audio, TransportCCURI);
  }
  return c;
}

// Scans every fmtp line, whichever section it is in, and stops at the first that names a profile;
// later ones have no say. Without such a line, as with VP8, the result is false.
bool negotiatedBaseline(std::string_view sdp) {
  for (std::string_view l : splitLines(sdp)) {
    if (l.size() > 6 && l.starts_with("a=fmtp:") && l.find("profile-level-id=") != std::string_view::npos)
      return l.find("profile-level-id=42") != std::string_view::npos;
  }
  return false;
}

// An answer that can't be parsed isn't reported as an error: the caller gets the defaults, with an
// empty codec and zero ids.
Negotiated readAnswer(std::string_view answer) {
  Negotiated n;
  auto p = parse(answer);
  if (!p) return n;
  if (const Media* video = firstMedia(*p, "video")) {
    for (int pt : video->formats) {
      auto rm = video->rtpmap.find(pt);
      if (rm == video->rtpmap.end()) continue;
      // The answer is already settled, so neither profile, mode nor clock is tested again.
      if (rm->second.encoding == "h264" || rm->second.encoding == "vp8") {
        n.videoCodec = std::string(rm->second.encoding == "h264" ? CodecH264 : CodecVP8);
        n.videoPT = pt;
        break;
      }
    }
    n.playoutID = extmapID(*p, *video, PlayoutDelayURI);
    n.videoTransportCCID = extmapID(*p, *video, TransportCCURI);
    // Only a feedback entry that is exactly "nack" counts; "nack pli" asks for key frames, not for
    // lost packets.
    if (auto fb = video->rtcpfb.find(n.videoPT); n.videoPT && fb != video->rtcpfb.end())
      n.nack = std::find(fb->second.begin(), fb->second.end(), "nack") != fb->second.end();
  }
  if (const Media* audio = firstMedia(*p, "audio")) {
    for (int pt : audio->formats) {
      auto rm = audio->rtpmap.find(pt);
      if (rm != audio->rtpmap.end() && rm->second.encoding == "opus") {
        n.audioPT = pt;
        break;
      }
    }
    if (n.audioPT) n.audioTransportCCID = extmapID(*p, *audio, TransportCCURI);
  }
  n.baseline = negotiatedBaseline(answer);
  return n;
}

// State starts at 1, so a zero or otherwise unlisted value falls out of the switch and reads
// "unknown".
std::string_view stateName(State s) {
  switch (s) {
    case State::New: return "new";
    case State::Connecting: return "connecting";
    case State::Connected: return "connected";
    case State::Disconnected: return "disconnected";
    case State::Failed: return "failed";
    case State::Closed: return "closed";
  }
  return "unknown";
}

}  // namespace hp::stream::peer
