// The application icon in any accent colour, and the web manifest that links it.
#include "server/icon_endpoints.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "core/json.h"
#include "library/picture.h"

namespace hp::server {

namespace {

// Serves the icon and the manifest that links to it. handleIcon takes the accent, and for PNG the
// size, from the path, checks both, and hands them to iconSVG or iconPNG, so the answer needs no
// session. handleManifest loads the stored manifest, asks accentFor for the accent of the
// signed-in person, and replaces the icon links with names handleIcon accepts. Both drawings use
// the same table of dots, in units of a 32 by 32 square.
struct Dot {
  double x, y;
};
// The four dots of the design, in drawing order.
constexpr std::array<Dot, 4> kDots = {{{16, 9.6}, {9.6, 16}, {22.4, 16}, {16, 22.4}}};
// Compared with squared distances in iconPNG, which saves a square root per sample. iconSVG writes
// the same radius as r="3.3", so the two must change together.
constexpr double kDotRadiusSquared = 10.89;  // 3.3²
constexpr std::array<std::uint8_t, 3> kDotColour = {11, 14, 19};  // #0B0E13
// handleIcon answers 404 for other sizes. The manifest links 192 and 512, so those two must stay
// here.
constexpr std::array<int, 3> kPNGSizes = {180, 192, 512};

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

void notFound(ResponseWriter& w) { writePlain(w, 404, "404 page not found"); }

// Shortest decimal form of the design's numbers: 16, 9.6, 22.4.
std::string shortest(double v) {
  char buf[32];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double. It adds no terminating zero, so the length comes from res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

bool isAccent(std::string_view hex) {
  return hex.size() == 6 && std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string iconSVG(std::string_view hex) {
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
      "<rect x=\"2\" y=\"2\" width=\"28\" height=\"28\" rx=\"9\" fill=\"#{}\"/>",
      hex);
  for (const auto& d : kDots)
    out += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"3.3\" fill=\"#0B0E13\"/>", shortest(d.x), shortest(d.y));
  out += "</svg>";
  return out;
}

Result<std::string> iconPNG(std::string_view hex, int n) {
  // The parsing below reads six characters without looking at the length, and the scale divides by
  // n, so both are checked first.
  if (!isAccent(hex) || n <= 0) return fail("icon: bad accent or size");
  std::array<std::uint8_t, 3> accent{};
  // Two digits a channel: "7C9CFF" becomes 124, 156, 255.
  for (int i = 0; i < 3; ++i) std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, accent[i], 16);

  library::Image img;
  img.width = img.height = n;
  img.opaque = false;  // written as RGBA
  img.rgba.resize(static_cast<std::size_t>(n) * n * 4);
  // For n = 192 a pixel is 1/6 of a unit wide.
  const double s = 32.0 / n;  // icon units per pixel
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      int count = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          // Samples sit at the centres of a 4 by 4 grid inside the pixel, at offsets 0.125, 0.375,
          // 0.625 and 0.875.
          const double px = (x + (i + 0.5) * 0.25) * s, py = (y + (j + 0.5) * 0.25) * s;
          for (const auto& d : kDots)
            if ((px - d.x) * (px - d.x) + (py - d.y) * (py - d.y) <= kDotRadiusSquared) {
              ++count;
              // A sample counts once, so count stays within 0 to 16 and c within 0 to 1.
              break;
            }
        }
      const double c = count * 0.0625;
      std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(y) * n + x) * 4];
      // Adding 0.5 before the cast rounds to nearest. With 8 of 16 samples covered, a red of 124
      // becomes 62 + 5.5 + 0.5 = 68.
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((1 - c) * accent[k] + c * kDotColour[k] + 0.5);
      p[3] = 255;
    }
  return library::encodePNG(img);
}

IconEndpoints::IconEndpoints(SessionLookup* sessions, auth::Service* auth, std::shared_ptr<const WebFiles> web)
    : sessions_(sessions), auth_(auth), web_(std::move(web)) {}

std::span<const Route<IconEndpoints>> IconEndpoints::Routes() {
  using I = IconEndpoints;
  // Static, because the returned span points into this table after the call ends.
  static constexpr Route<I> rows[] = {
      {"GET /icon/{name}", "", &I::handleIcon},
      {"GET /manifest.webmanifest", "", &I::handleManifest},
  };
  return rows;
}

std::string IconEndpoints::accentFor(const Request& r) const {
  const std::string fallback(kDefaultAccent);
  if (!sessions_ || !auth_) return fallback;
  auto token = r.cookie(SessionCookie);
  if (!token || token->empty()) return fallback;
  auto who = sessions_->SessionUser(r.ctx, *token);
  if (!who) return fallback;
  auto [prefs, read] = auth_->Prefs(r.ctx, who->user.ID);
  if (!read) return fallback;
  std::string_view a = prefs.Accent;
  if (a.starts_with('#')) a.remove_prefix(1);
  // A saved "#3ddc97" comes out as "3DDC97"; anything that isn't six hex digits gives the default,
  // so the manifest's links stay valid names.
  return isAccent(a) ? upper(a) : fallback;
}

void IconEndpoints::handleIcon(ResponseWriter& w, Request& r) {
  const std::string name = r.pathValue("name");
  std::string body, type;
  if (name.ends_with(".svg")) {
    std::string_view hex(name.data(), name.size() - 4);
    if (!isAccent(hex)) return notFound(w);
    body = iconSVG(upper(hex));
    type = "image/svg+xml";
  } else if (name.ends_with(".png")) {
    std::string_view rest(name.data(), name.size() - 4);
    auto dash = rest.find('-');
    // Without a dash this is the whole rest and sizeText is empty, which ends in 404 below.
    std::string_view hex = rest.substr(0, dash);
    std::string_view sizeText = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), n);
    // Requiring the number to end where the text ends refuses names such as "7C9CFF-192x.png".
    if (sizeText.empty() || ec != std::errc() || end != sizeText.data() + sizeText.size()) return notFound(w);
    if (!isAccent(hex) || std::find(kPNGSizes.begin(), kPNGSizes.end(), n) == kPNGSizes.end()) return notFound(w);
    auto png = iconPNG(upper(hex), n);
    if (!png) return writePlain(w, 500, "icon failed");
    body = std::move(*png);
    type = "image/png";
  } else {
    return notFound(w);
  }
  w.header().set("Content-Type", type);
  // An icon's picture depends only on its name.
  w.header().set("Cache-Control", "public, max-age=31536000, immutable");
  w.writeHeader(200);
  w.write(body);
}

void IconEndpoints::handleManifest(ResponseWriter& w, Request& r) {
  const WebFile* f = web_ ? web_->find("manifest.webmanifest") : nullptr;
  if (!f) return notFound(w);
  auto m = parseJSON(f->data);
  if (!m || !m->is_object()) return writePlain(w, 500, "bad manifest");
  // Looked up after the file has proved usable, so a missing or broken manifest costs no session
  // lookup.
  const std::string a = accentFor(r);
  auto png = [&](std::string_view size, std::string_view purpose) {
    return nlohmann::json{{"src", fmt::format("/icon/{}-{}.png", a, size)},
                          {"sizes", fmt::format("{0}x{0}", size)},
                          {"type", "image/png"},
                          {"purpose", purpose}};
  };
  (*m)["icons"] = nlohmann::json::array({png("192", "any"), png("512", "any"), png("192", "maskable"),
                                         png("512", "maskable"),
                                         {{"src", "/icon/" + a + ".svg"},
                                          {"sizes", "any"},
                                          {"type", "image/svg+xml"},
                                          {"purpose", "any"}}});
  w.header().set("Content-Type", "application/manifest+json");
  // Who is signed in decides the icons.
  w.header().set("Cache-Control", "private, no-cache");
  w.header().add("Vary", "Cookie");
  w.writeHeader(200);
  w.write(m->dump());
}

}  // namespace hp::server
