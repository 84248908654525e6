// Per-game overrides over a real store in a temporary folder and a fake Steam folder.

#include <gtest/gtest.h>

#include <webp/encode.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/library.h"
#include "library/picture.h"
#include "core/testing/tempdir.h"
#include "library/test_util.h"
#include "store/store.h"

namespace hp::library {
namespace {

namespace fs = std::filesystem;
using hp::testing::TempDir;
using testing::writeText;

// Fully opaque pixels whose red value counts up with the pixel index and wraps after 250, so the
// picture is not one flat colour. Green and blue stay fixed.
Image solid(int w, int h) {
  Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0), true};
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = std::uint8_t(i / 4 % 251);
    img.rgba[i + 1] = 90;
    img.rgba[i + 2] = 200;
    img.rgba[i + 3] = 255;
  }
  return img;
}
std::string png(int w, int h) { return *encodePNG(solid(w, h)); }
std::string jpeg(int w, int h) { return *encodeJPEG(solid(w, h), 90); }
// A real lossless WebP that a decoder accepts, unlike the header-only builders below. The encoder
// allocates the output buffer, so the bytes are copied into the string before WebPFree releases
// it.
std::string webp(int w, int h) {
  Image img = solid(w, h);
  std::uint8_t* out = nullptr;
  std::size_t n = WebPEncodeLosslessRGBA(img.rgba.data(), w, h, w * 4, &out);
  std::string bytes(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return bytes;
}

// The low n bytes of v, highest first, as PNG and JPEG store numbers: be(13, 4) gives 00 00 00 0D.
std::string be(std::uint32_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}
// The same with the lowest byte first, as WebP and GIF store them: le(64, 2) gives 40 00.
std::string le(std::uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}
// Only the first bytes of a picture of that size: enough for the header check, nothing a
// decoder would accept.
std::string pngHeader(std::uint32_t w, std::uint32_t h) {
  // The 8-byte signature, the 4-byte chunk length and the 4-byte name put the width at offset 16
  // and the height at 20, where readHeader looks. Literals holding zero bytes need their explicit
  // length, or they would end at the first zero.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13, 4) + "IHDR" + be(w, 4) + be(h, 4) +
         std::string("\x08\x06\0\0\0", 5);
}
// Segment lengths include their own two bytes: 16 is 2 + 14 for APP0, and 17 is 2 + 1 + 2 + 2 + 10
// for the frame. A wrong length would make the parser land off the next marker. Height comes
// before width.
std::string jpegHeader(std::uint32_t w, std::uint32_t h) {
  // SOI, an APP0 segment and a fill byte to step over, then the baseline frame header.
  return std::string("\xff\xd8\xff\xe0", 4) + be(16, 2) + std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14) +
         "\xff\xff\xc0" + be(17, 2) + "\x08" + be(h, 2) + be(w, 2) +
         std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
}
// The outer size counts all that follows it: "WEBP", the chunk name and the chunk length make 12,
// plus the data. The data therefore starts at offset 20.
std::string riff(const std::string& chunk, const std::string& data) {
  return "RIFF" + le(std::uint32_t(12 + data.size()), 4) + "WEBP" + chunk + le(std::uint32_t(data.size()), 4) + data;
}
// Ten bytes of data, the least webpHeader accepts for this chunk. Sizes are stored as they are in
// 14 bits, so 16383 is the largest side.
std::string webpLossy(std::uint32_t w, std::uint32_t h) {
  return riff("VP8 ", std::string("\x10\x02\x00\x9d\x01\x2a", 6) + le(w, 2) + le(h, 2));
}
// Both sides are stored minus one, packed into 14 bits each, so 16384 becomes 0x3FFF and still
// fits.
std::string webpLossless(std::uint32_t w, std::uint32_t h) {
  return riff("VP8L", "\x2f" + le((w - 1) | ((h - 1) << 14), 4));
}
// Here the sides are stored minus one in three bytes each, after four bytes the header check
// doesn't read.
std::string webpExtended(std::uint32_t w, std::uint32_t h) {
  return riff("VP8X", std::string(4, '\0') + le(w - 1, 3) + le(h - 1, 3));
}

// Member order matters: destruction runs backwards, so the service goes before the store it refers
// to, and both go before the temporary folder.
struct Fixture {
  TempDir tmp;
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  std::optional<store::Store> st;
  std::unique_ptr<Service> svc;
  std::int64_t clock = 1800000000;
  Context ctx = Context::background();
  std::int64_t id = 0;

  Fixture() {
    const std::string steam = tmp.path.string() + "/Steam";
    writeText(steam + "/steamapps/appmanifest_10.acf",
              R"("AppState" { "appid" "10" "name" "Alpha" "StateFlags" "4" })");
    fs::create_directories(tmp.path / "data");
    auto opened = store::Store::Open(ctx, tmp.path / "data");
    EXPECT_TRUE(opened) << opened.error().message();
    st.emplace(std::move(*opened));
    // The lambda holds its own copy of the path because the service keeps calling it after this
    // constructor has returned.
    svc = Service::New(*st, tmp.path / "data", Logger(logs, Level::Debug), "", [steam] {
      Locations l;
      l.SteamDir = steam;
      return l;
    });
    // Time stands still until a test changes the field, so successive overrides fall within one
    // millisecond. The lambda keeps this, so a Fixture must stay where it was built.
    svc->setClock([this] { return fromUnixSeconds(clock); });
    EXPECT_TRUE(svc->Rescan(ctx));
    auto games = svc->Games(ctx, true, std::nullopt);
    EXPECT_TRUE(games && games->size() == 1);
    id = games->at(0).ID;
  }

  // A failed lookup is recorded and an empty Game returned, so the test goes on to its other
  // checks.
  Game game() {
    auto g = svc->Game(ctx, id, true, std::nullopt);
    EXPECT_TRUE(g) << g.error().message();
    return g.value_or(Game{});
  }
  // Read straight from the store, since the service's override info leaves the version out. A row
  // without one gives an empty string.
  std::string version() { return st->OverrideFor(ctx, id)->Art["v"]; }
  // The override files in the game's art folder.
  std::set<std::string> files() {
    // With an error_code, a game folder that doesn't exist yet yields no entries instead of
    // throwing.
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(svc->artDir() / std::to_string(id), ec))
      if (e.path().filename().string().starts_with("override-")) out.insert(e.path().filename().string());
    return out;
  }
};

TEST(Overrides, TitleLengthTrimAndRemoval) {
  Fixture f;
  std::string hundred;
  // Each character takes two bytes, so the title is 200 bytes long and a byte count would refuse
  // it.
  for (int i = 0; i < 100; ++i) hundred += "\xc3\xa9";  // characters, not bytes, are counted
  EXPECT_TRUE(f.svc->SetTitle(f.ctx, f.id, "  " + hundred + "\t"));
  EXPECT_EQ(f.game().Title, hundred);
  EXPECT_EQ(f.svc->Override(f.ctx, f.id).value(), (OverrideInfo{"Alpha", hundred, {}}));

  // One character over the limit. The refusal comes before the store is touched, so the earlier
  // title must survive.
  auto tooLong = f.svc->SetTitle(f.ctx, f.id, hundred + "x");
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(is(tooLong.error(), ErrTitleTooLong));
  EXPECT_EQ(tooLong.error().message(), "titles can be up to 100 letters");
  EXPECT_EQ(f.game().Title, hundred);

  // With no pictures, clearing the title leaves no override row at all.
  EXPECT_TRUE(f.svc->SetTitle(f.ctx, f.id, "   "));
  EXPECT_EQ(f.game().Title, "Alpha");
  // The change still wrote a new version into the row, so this also shows that a version alone
  // doesn't keep an override alive.
  EXPECT_TRUE(f.st->Overrides(f.ctx)->empty());
  EXPECT_EQ(toJSON(f.svc->Override(f.ctx, f.id).value()),
            nlohmann::json::parse(R"({"baseTitle": "Alpha", "title": "", "art": []})"));
}

TEST(Overrides, UploadsStoreOneFilePerKindAndMoveTheVersion) {
  Fixture f;
  const std::int64_t scanned = f.game().ArtVersion;
  ASSERT_GT(scanned, 0);

  // Logo goes first on purpose: the lists below must still come out in art-kind order, not upload
  // order.
  ASSERT_TRUE(f.svc->SetArt(f.ctx, f.id, "logo", png(64, 40)));
  ASSERT_TRUE(f.svc->SetArt(f.ctx, f.id, "cover", jpeg(60, 90)));
  EXPECT_EQ(f.files(), (std::set<std::string>{"override-cover.jpg", "override-logo.png"}));
  EXPECT_EQ(f.svc->Override(f.ctx, f.id)->Art, (std::vector<std::string>{"cover", "logo"}));
  Game g = f.game();
  EXPECT_EQ(g.Art, (std::vector<std::string>{"cover", "logo"}));
  // The first upload stores 1800000000000. The second finds a previous version that isn't below
  // the clock and adds one, giving 1800000000001.
  EXPECT_EQ(g.ArtVersion, f.clock * 1000 + 1);  // two changes within the same millisecond
  auto cover = f.svc->ArtFile(f.ctx, f.id, "cover", true, std::nullopt);
  ASSERT_TRUE(cover) << cover.error().message();
  EXPECT_EQ(cover->filename(), "override-cover.jpg");

  // A logo file of the other format (as an older upload may have left) goes with the next upload,
  // whatever format that one arrives in.
  writeText(f.svc->artDir() / std::to_string(f.id) / "override-logo.jpg", "stale");
  // A JPEG, a WebP and a PNG source all end as the one PNG logo file, so the stored format follows
  // the kind, not the upload.
  for (const std::string& logo : {jpeg(80, 40), webp(40, 40), png(50, 50)}) {
    const std::string before = f.version();
    ASSERT_TRUE(f.svc->SetArt(f.ctx, f.id, "logo", logo));
    EXPECT_EQ(f.files(), (std::set<std::string>{"override-cover.jpg", "override-logo.png"}));
    // Compared as numbers, since text comparison would misorder versions of different lengths.
    // With the clock fixed, each upload adds exactly one.
    EXPECT_GT(std::stoll(f.version()), std::stoll(before));
  }

  // Reset: the file goes, the kind goes, and with no picture left the scanned version is back
  // even though the title keeps the row alive.
  ASSERT_TRUE(f.svc->SetTitle(f.ctx, f.id, "Mine"));
  ASSERT_TRUE(f.svc->ResetArt(f.ctx, f.id, "logo"));
  EXPECT_EQ(f.files(), (std::set<std::string>{"override-cover.jpg"}));
  EXPECT_GT(f.game().ArtVersion, f.clock * 1000);
  ASSERT_TRUE(f.svc->ResetArt(f.ctx, f.id, "cover"));
  EXPECT_TRUE(f.files().empty());
  g = f.game();
  EXPECT_TRUE(g.Art.empty());
  // The row's own version kept rising through both resets, but it counts only while an uploaded
  // picture is left.
  EXPECT_EQ(g.ArtVersion, scanned);
  EXPECT_EQ(g.Title, "Mine");
  EXPECT_FALSE(f.svc->ArtFile(f.ctx, f.id, "cover", true, std::nullopt));
}

TEST(Overrides, PicturesAreCheckedInOrder) {
  Fixture f;
  const std::string gif = std::string("GIF89a", 6) + le(64, 2) + le(64, 2) + std::string(32, '\0');
  // One byte over the limit: 10 * 1024 * 1024 is 10,485,760. A case below cuts that byte off to
  // land exactly on the limit and reach the format check.
  std::string oversized = gif + std::string(10'485'761 - gif.size(), '\0');
  const std::string overTen = "that isn't a usable image: it is over 10 MB",
                    format = "that isn't a usable image: use a JPEG, PNG or WebP picture",
                    tooBig = "that isn't a usable image: it is too big",
                    damaged = "that isn't a usable image: it may be too small or damaged";
  // Several cases carry two faults at once, so the message shows which check ran first. For sizes,
  // 8000 x 8000 is 64,000,000 pixels and refused, while 6000 x 10000 is exactly 60,000,000,
  // passes, and fails only when the header-only picture is decoded. With a width of 0xFFFFFFFF the
  // limit divided by the width is 0, so the huge height is refused without a product that could
  // overflow.
  struct Case {
    const char* what;
    std::int64_t game;
    std::string kind, bytes, error;  // error: empty means accepted
  } cases[] = {
      {"unknown kind first", f.id, "banner", oversized, "game not found"},
      {"size before content", 424242, "cover", oversized, overTen},
      {"exactly 10 MB", f.id, "cover", oversized.substr(0, 10'485'760), format},
      {"gif", f.id, "cover", gif, format},
      {"empty", f.id, "cover", "", format},
      {"text", f.id, "cover", "<svg xmlns='http://www.w3.org/2000/svg'/>", format},
      {"png 8000x8000 before the game", 424242, "cover", pngHeader(8000, 8000), tooBig},
      {"png sides that overflow", f.id, "cover", pngHeader(0xFFFFFFFF, 0xFFFFFFFF), tooBig},
      {"jpeg 8000x8000", f.id, "cover", jpegHeader(8000, 8000), tooBig},
      {"webp lossy", f.id, "cover", webpLossy(16383, 16383), tooBig},
      {"webp lossless", f.id, "cover", webpLossless(16384, 16384), tooBig},
      {"webp extended", f.id, "cover", webpExtended(8000, 8000), tooBig},
      {"png 6000x10000 passes the size check", f.id, "cover", pngHeader(6000, 10000), damaged},
      {"jpeg 6000x10000", f.id, "cover", jpegHeader(6000, 10000), damaged},
      {"webp 6000x10000", f.id, "hero", webpExtended(6000, 10000), damaged},
      {"png cut short", f.id, "cover", pngHeader(10, 10).substr(0, 20), damaged},
      {"jpeg without a frame", f.id, "cover", std::string("\xff\xd8\xff\xda\x00\x02", 6), damaged},
      {"jpeg segment past the end", f.id, "cover", std::string("\xff\xd8\xff\xe0\x10\x00JF", 8), damaged},
      {"webp unknown chunk", f.id, "cover", riff("ALPH", std::string(10, '\0')), damaged},
      {"unknown game with a good picture", 424242, "cover", png(64, 64), "game not found"},
      {"too small to use", f.id, "cover", png(20, 20), damaged},
      {"good", f.id, "wide", webp(96, 54), ""},
  };
  for (const auto& c : cases) {
    auto r = f.svc->SetArt(f.ctx, c.game, c.kind, c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    // The text alone doesn't prove the kind of error; callers test with is(), so each refusal must
    // also wrap the right one.
    EXPECT_TRUE(is(r.error(), c.error == "game not found" ? ErrNotFound : ErrBadImage)) << c.what;
  }
  // Only the good one was kept.
  EXPECT_EQ(f.files(), (std::set<std::string>{"override-wide.jpg"}));
  EXPECT_EQ(f.svc->Override(f.ctx, f.id)->Art, (std::vector<std::string>{"wide"}));
}

TEST(Overrides, UnknownGamesAndKinds) {
  Fixture f;
  // ResetArt doesn't look the game up first; the error comes out of the store's update and is
  // translated by notFound.
  for (auto kind : kArtKinds) EXPECT_TRUE(is(f.svc->ResetArt(f.ctx, 424242, kind).error(), ErrNotFound)) << kind;
  EXPECT_TRUE(is(f.svc->ResetArt(f.ctx, f.id, "banner").error(), ErrNotFound));
  EXPECT_TRUE(is(f.svc->SetTitle(f.ctx, 424242, "X").error(), ErrNotFound));
  EXPECT_TRUE(is(f.svc->Override(f.ctx, 424242).error(), ErrNotFound));
  // Hidden games have overrides like any other.
  ASSERT_TRUE(f.svc->SetHidden(f.ctx, f.id, true));
  EXPECT_TRUE(f.svc->SetTitle(f.ctx, f.id, "Quiet"));
  EXPECT_EQ(f.svc->Override(f.ctx, f.id)->Title, "Quiet");
}

TEST(Overrides, VersionOnlyRisesAndResetDeletesOnlyPlainNames) {
  Fixture f;
  // A stored version ahead of the clock (the clock was put back) still moves forward.
  ASSERT_TRUE(f.st->UpdateOverride(f.ctx, f.id, [](store::Override& o) {
    // Written through the store because SetArt only records names it builds itself. From the
    // game's folder, "../victim.jpg" points at the file created next, and the version has more
    // digits than the clock's 1800000000000.
    o.Art = {{"cover", "../victim.jpg"}, {"hero", "x"}, {"v", "99999999999999"}};
  }));
  writeText(f.svc->artDir() / "victim.jpg", "keep me");
  writeText(f.svc->artDir() / std::to_string(f.id) / "x", "uploaded");
  ASSERT_TRUE(f.svc->ResetArt(f.ctx, f.id, "cover"));
  // The stored 99999999999999 is ahead of the clock, so the next version is that plus one.
  EXPECT_EQ(f.version(), "100000000000000");
  EXPECT_TRUE(fs::exists(f.svc->artDir() / "victim.jpg"));
  // The cover entry leaves the row even though its file was left alone; only the deletion depends
  // on the name being plain.
  EXPECT_EQ(f.svc->Override(f.ctx, f.id)->Art, (std::vector<std::string>{"hero"}));

  // An unreadable version counts as none.
  ASSERT_TRUE(f.st->UpdateOverride(f.ctx, f.id, [](store::Override& o) { o.Art["v"] = "soon"; }));
  // Wide has no override, so the change itself does nothing, yet the version is still rewritten:
  // "soon" reads as 0 and the clock's value takes over.
  ASSERT_TRUE(f.svc->ResetArt(f.ctx, f.id, "wide"));
  EXPECT_EQ(f.version(), std::to_string(f.clock * 1000));
  ASSERT_TRUE(f.svc->ResetArt(f.ctx, f.id, "hero"));
  // The counterpart to the victim file: "x" is a plain name inside the game's folder, so the reset
  // deletes it.
  EXPECT_FALSE(fs::exists(f.svc->artDir() / std::to_string(f.id) / "x"));
  // Hero was the last picture and no title was set, so the whole row goes.
  EXPECT_TRUE(f.st->Overrides(f.ctx)->empty());
}

}  // namespace
}  // namespace hp::library
