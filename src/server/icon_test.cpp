// The icon in any accent, and the manifest that links it in the signed-in person's accent.

#include <gtest/gtest.h>

#include <set>

#include "library/picture.h"
#include "server/api_test_util.h"
#include "server/icon_endpoints.h"

namespace hp::server::testing {
namespace {

// Checks the icon at three levels. The plain tests call iconSVG and iconPNG directly and decode
// the PNG again to look at single pixels through at. The IconAPI tests run a server with a small
// manifest and compare its answers with what those functions return. The last test drives
// IconEndpoints through a bare Router, to reach the cases where the manifest is missing or
// malformed.
struct RGB {
  int r, g, b;
  bool operator==(const RGB&) const = default;
};
std::ostream& operator<<(std::ostream& o, const RGB& c) { return o << "(" << c.r << "," << c.g << "," << c.b << ")"; }

RGB at(const library::Image& img, int x, int y) {
  // Four bytes a pixel, rows from the top; the alpha byte is left out of the comparison.
  const auto* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2]};
}

TEST(Icon, SVGText) {
  EXPECT_EQ(iconSVG("7C9CFF"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
            "<rect x=\"2\" y=\"2\" width=\"28\" height=\"28\" rx=\"9\" fill=\"#7C9CFF\"/>"
            "<circle cx=\"16\" cy=\"9.6\" r=\"3.3\" fill=\"#0B0E13\"/>"
            "<circle cx=\"9.6\" cy=\"16\" r=\"3.3\" fill=\"#0B0E13\"/>"
            "<circle cx=\"22.4\" cy=\"16\" r=\"3.3\" fill=\"#0B0E13\"/>"
            "<circle cx=\"16\" cy=\"22.4\" r=\"3.3\" fill=\"#0B0E13\"/>"
            "</svg>");
}

TEST(Icon, PNGPixels) {
  for (int n : {180, 192, 512}) {
    auto png = iconPNG("7C9CFF", n);
    ASSERT_TRUE(png) << png.error().message();
    auto d = library::decodePicture(*png);
    ASSERT_TRUE(d) << d.error().message();
    const auto& img = d->image;
    ASSERT_EQ(img.width, n);
    ASSERT_EQ(img.height, n);
    EXPECT_TRUE(img.opaque);
    // 5.625 for 180, 6 for 192 and 16 for 512, so the top dot's centre at 180 is pixel (90, 54).
    const double px = n / 32.0;  // pixels per icon unit
    // The centre of every dot is the dots' colour; the corners are the accent (no rounding).
    for (auto [cx, cy] : {std::pair{16.0, 9.6}, {9.6, 16.0}, {22.4, 16.0}, {16.0, 22.4}})
      EXPECT_EQ(at(img, int(cx * px), int(cy * px)), (RGB{11, 14, 19})) << n << " " << cx << "," << cy;
    // The last point is the middle of the icon, 6.4 units from every dot's centre and so outside
    // the 3.3 radius: it shows the accent.
    for (auto [x, y] : {std::pair{0, 0}, {n - 1, 0}, {0, n - 1}, {n - 1, n - 1}, {n / 2, n / 2}})
      EXPECT_EQ(at(img, x, y), (RGB{124, 156, 255})) << n << " " << x << "," << y;

    // Along a row through the top dot's centre: accent, then blends getting darker, then the
    // dot; at least one pixel on the edge is strictly between the two colours.
    const int row = int(9.6 * px);
    int blends = 0;
    RGB prev = at(img, 0, row);
    // Stops at the dot's centre, because past it the row would brighten again. The left dot begins
    // at y = 12.7, below this row, so the top dot alone darkens it.
    for (int x = 0; x <= int(16 * px); ++x) {
      RGB c = at(img, x, row);
      // Blue has the widest span of the three channels, 255 down to 19, so it shows coverage most
      // finely.
      EXPECT_LE(c.b, prev.b) << n << " x=" << x;
      if (c.b < 255 && c.b > 19) {
        ++blends;
        // A blend of the two colours, channel by channel with one coverage.
        const double cov = (255.0 - c.b) / (255 - 19);
        // The tolerance of 1 absorbs the rounding of both channels. At half coverage blue is 137,
        // which gives cov = 0.5 and an expected red of 67.5, where the picture has 68.
        EXPECT_NEAR(c.r, 124 - cov * (124 - 11), 1.0);
        EXPECT_NEAR(c.g, 156 - cov * (156 - 14), 1.0);
      }
      prev = c;
    }
    EXPECT_GE(blends, 1) << n;
  }
  // Sixteen samples a pixel: coverage comes in sixteenths, so a blend's blue is one of them.
  auto small = library::decodePicture(*iconPNG("000000", 180));
  ASSERT_TRUE(small);
  std::set<int> blues;
  for (int y = 0; y < 180; ++y)
    for (int x = 0; x < 180; ++x) blues.insert(at(small->image, x, y).b);
  for (int b : blues) {
    bool sixteenth = false;
    // The same rounding as iconPNG: k = 8 gives int(9.5 + 0.5) = 10.
    for (int k = 0; k <= 16; ++k) sixteenth |= b == int(k * 0.0625 * 19 + 0.5);
    EXPECT_TRUE(sixteenth) << b;
  }
}

class IconAPI : public ApiTest {
 protected:
  // Accounts must be open before the server starts, and the first admin is made on the running
  // server. The wrappers are needed because a failed ASSERT inside a helper returns from that
  // helper alone.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openAccounts());
    auto web = std::make_shared<WebFiles>();
    web->addCopy("index.html", "<!doctype html>", fromUnixSeconds(1'700'000'000));
    web->addCopy("manifest.webmanifest", manifestFile, fromUnixSeconds(1'700'000'000));
    ServerOptions o;
    o.web = web;
    ASSERT_NO_FATAL_FAILURE(serve(std::move(o)));
    ASSERT_NO_FATAL_FAILURE(firstAdmin("Firefox on Windows"));
  }
  Reply fetch(const std::string& path, const std::string& session = "") { return call("GET", path, session); }

  std::string manifestFile = R"({"name":"Hearthplay","short_name":"Hearthplay","start_url":"/","display":"standalone",
    "background_color":"#0b0e13","theme_color":"#0b0e13","icons":[{"src":"/favicon.svg"}]})";
};

TEST_F(IconAPI, IconNames) {
  auto lower = fetch("/icon/7c9cff.svg"), upper = fetch("/icon/7C9CFF.svg");
  ASSERT_EQ(lower.status, 200);
  // Both spellings draw the same bytes, since the handler turns the accent to upper case before
  // drawing.
  EXPECT_EQ(lower.body, upper.body);
  EXPECT_EQ(lower.body, iconSVG("7C9CFF"));
  EXPECT_EQ(lower.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(lower.header("Cache-Control"), "public, max-age=31536000, immutable");

  auto png = fetch("/icon/3ddc97-192.png");
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(png.body, *iconPNG("3DDC97", 192));

  // Each name breaks a rule: a size not offered, five digits, an unknown ending, letters that
  // aren't hex, no size, an empty size, text after the size, no accent, seven digits, and no
  // ending at all.
  for (std::string bad : {"/icon/7C9CFF-256.png", "/icon/7C9CF.svg", "/icon/7C9CFF-192.jpg", "/icon/GGGGGG.svg",
                          "/icon/7C9CFF.png", "/icon/7C9CFF-.png", "/icon/7C9CFF-192x.png", "/icon/-192.png",
                          "/icon/7C9CFF7-192.png", "/icon/7C9CFF"}) {
    auto r = fetch(bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "404 page not found\n") << bad;
  }
}

TEST_F(IconAPI, ManifestInTheSignedInPersonsAccent) {
  auto icons = [](const std::string& a) {
    auto png = [&](const std::string& size, const std::string& purpose) {
      return nlohmann::json{{"src", "/icon/" + a + "-" + size + ".png"},
                            {"sizes", size + "x" + size},
                            {"type", "image/png"},
                            {"purpose", purpose}};
    };
    return nlohmann::json::array({png("192", "any"), png("512", "any"), png("192", "maskable"), png("512", "maskable"),
                                  {{"src", "/icon/" + a + ".svg"}, {"sizes", "any"}, {"type", "image/svg+xml"}, {"purpose", "any"}}});
  };
  // The expected answer starts from the same file, and just its icons are swapped, so a lost or
  // altered member would show.
  auto want = *parseJSON(manifestFile);

  auto out = fetch("/manifest.webmanifest");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.header("Content-Type"), "application/manifest+json");
  EXPECT_EQ(out.header("Cache-Control"), "private, no-cache");
  EXPECT_NE(out.header("Vary").find("Cookie"), std::string::npos);
  want["icons"] = icons("7C9CFF");
  EXPECT_EQ(json(out), want);  // every other member as the file has it

  auto prefs = accounts->Prefs(ctx, adminID).first;
  // Saved with a hash and in lower case; the links must carry it bare and in upper case.
  prefs.Accent = "#3ddc97";
  ASSERT_TRUE(accounts->SetPrefs(ctx, adminID, prefs));
  auto in = fetch("/manifest.webmanifest", adminSession);
  want["icons"] = icons("3DDC97");
  EXPECT_EQ(json(in), want);
  // An unknown or ended session is a signed-out browser.
  want["icons"] = icons("7C9CFF");
  EXPECT_EQ(json(fetch("/manifest.webmanifest", "not-a-session")), want);
}

TEST(IconManifest, MissingOrBrokenFile) {
  // A null web is a server without web files; an empty manifest text stands for a folder that
  // lacks the file.
  struct Case {
    std::shared_ptr<WebFiles> web;
    int status;
    std::string body;
  };
  auto with = [](std::string manifest) {
    auto w = std::make_shared<WebFiles>();
    w->addCopy("index.html", "x", {});
    if (!manifest.empty()) w->addCopy("manifest.webmanifest", std::move(manifest), {});
    return w;
  };
  for (const auto& c : std::vector<Case>{{nullptr, 404, "404 page not found\n"},
                                         {with(""), 404, "404 page not found\n"},
                                         {with("[1,2]"), 500, "bad manifest\n"},
                                         {with("{not json"), 500, "bad manifest\n"}}) {
    // No sessions and no accounts are needed, since all these cases are answered before the accent
    // is looked up.
    IconEndpoints icons(nullptr, nullptr, c.web);
    Router r;
    // Registered by hand in a bare router, so the handler runs without a listening server.
    for (auto& row : icons.routes()) r.handle(row.pattern, row.handler);
    Request req;
    req.method = "GET";
    req.path = req.rawPath = "/manifest.webmanifest";
    ResponseWriter w;
    r.handler()(w, req);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
}

}  // namespace
}  // namespace hp::server::testing
