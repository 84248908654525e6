// Pictures and store details fetched over real https from a local server standing in for
// the stores, stored in a real catalog file.

#include <gtest/gtest.h>


#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "library/art.h"
#include "library/enrich.h"
#include "library/https_test_server.h"
#include "library/picture.h"
#include "core/testing/tempdir.h"
#include "platform/resolver.h"
#include "library/test_util.h"
#include "store/store.h"

namespace hp::library {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Answer;
using testing::HttpsServer;
using hp::testing::TempDir;
using testing::writeText;

// Builds a w by h picture of one colour, four bytes a pixel in the order r, g, b, a. The pixels
// are written directly, so `opaque` has to be set here to agree with the alpha: true only for 255.
Image solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  Image img;
  img.width = w;
  img.height = h;
  img.opaque = a == 255;
  // The cast comes first so that the whole product is computed in size_t rather than int; 1200 by
  // 1800 pixels come to 8,640,000 bytes.
  img.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = r;
    img.rgba[i + 1] = g;
    img.rgba[i + 2] = b;
    img.rgba[i + 3] = a;
  }
  return img;
}

std::string jpeg(int w, int h) { return *encodeJPEG(solid(w, h, 200, 40, 40), 90); }
std::string png(int w, int h) { return *encodePNG(solid(w, h, 40, 200, 40)); }

// A file that can't be read or decoded is recorded as a test failure and gives an empty Image, so
// the caller's size checks fail too instead of reading a missing result.
Image decodedFile(const std::filesystem::path& p) {
  auto bytes = readFile(p);
  EXPECT_TRUE(bytes) << p;
  auto d = decodePicture(bytes ? *bytes : std::string());
  EXPECT_TRUE(d) << p;
  return d ? d->image : Image{};
}

struct Net {
  // Writing to a connection the client has already closed raises SIGPIPE, which by default ends
  // the process. Ignored, it becomes an ordinary write error. The setting holds for the whole test
  // process.
  Net() { std::signal(SIGPIPE, SIG_IGN); }
  HttpsServer server;
  // Passing the server's own root certificate as the trusted roots lets real certificate checking
  // succeed against a local server.
  HttpOptions http() const { return {.userAgent = "hearthplay-test/1", .timeout = 10s, .rootsPEM = server.rootPEM()}; }
  std::string url(const std::string& path) const { return server.base() + path; }
};

// One fetchArt call covers four kinds, each with its own outcome: the cover is found at the fourth
// candidate, the wide picture after a 503, the logo in a local file after a refused http address,
// and the hero not at all.
TEST(Art, CandidatesAreTriedInOrderAndOnlyTroubleIsRetried) {
  Net net;
  TempDir tmp;
  auto logs = std::make_shared<MemorySink>();
  const Logger log(logs, Level::Debug);
  const std::string cover = jpeg(600, 900);
  net.server.answer("/html", {200, "text/html", "<html>a page</html>"});
  net.server.answer("/cover.jpg", {200, "", cover});  // no content type: the bytes decide
  net.server.answer("/busy", {503, "text/plain", "later"});
  net.server.answer("/wide.jpg", {200, "image/jpeg", jpeg(960, 540)});
  // This one downloads and is a real PNG, yet at 31 by 500 it is expected to be turned down, which
  // is different from a download that failed.
  net.server.answer("/tiny.png", {200, "image/png", png(31, 500)});
  // The last field is where the redirect leads, so the wide picture arrives only if the client
  // follows it.
  net.server.answer("/moved", {302, "", "", net.url("/wide.jpg")});
  writeText(tmp.path / "cache" / "logo.png", png(400, 100));

  // Nothing here creates this directory; fetchArt has to make it before it stores the first
  // picture.
  const auto dir = tmp.path / "art" / "7";
  FetchedArt got = fetchArt(Context::background(), net.http(), log, dir,
                            {
                                {"cover",
                                 {net.url("/missing"), net.url("/html"), "file:" + (tmp.path / "nope.jpg").string(),
                                  net.url("/cover.jpg")}},
                                {"wide", {net.url("/busy"), net.url("/moved")}},
                                {"hero", {net.url("/busy"), net.url("/tiny.png")}},
                                {"logo", {"http://example.com/logo.png", "file:" + (tmp.path / "cache" / "logo.png").string()}},
                            });

  // Each stored name is the kind plus an extension for the picture's format, so the PNG logo stays
  // a PNG. The wide picture counts as found although its first candidate answered 503.
  EXPECT_EQ(got.files, (std::map<std::string, std::string>{{"cover", "cover.jpg"}, {"wide", "wide.jpg"}, {"logo", "logo.png"}}));
  // The hero had only trouble and a useless picture: worth another try later.
  EXPECT_TRUE(got.failed);
  // A JPEG that already fits is stored as it came.
  EXPECT_EQ(*readFile(dir / "cover.jpg"), cover);
  // The width is that of the picture behind the redirect, kept without scaling.
  EXPECT_EQ(decodedFile(dir / "wide.jpg").width, 960);
  EXPECT_FALSE(std::filesystem::exists(dir / "hero.jpg"));
  // Only the retryable failures are logged (twice: wide's and hero's 503).
  const std::string text = logs->text();
  std::size_t n = 0;
  // Counts the matches; ++p steps past the start of the last match so that the next search can't
  // find it again.
  for (std::size_t p = 0; (p = text.find("art download failed", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 2u) << text;
  // An answer that isn't a picture is final for that candidate, so it leaves nothing in the log
  // even at debug level.
  EXPECT_EQ(text.find("/html"), std::string::npos) << text;
  for (const auto& s : net.server.seen()) EXPECT_EQ(s.userAgent, "hearthplay-test/1") << s.path;
  // No temporary files are left beside the pictures.
  for (const auto& e : std::filesystem::directory_iterator(dir)) EXPECT_NE(e.path().filename().string()[0], '.');

  // Without any trouble a kind with no usable picture is simply left out.
  FetchedArt none = fetchArt(Context::background(), net.http(), log, dir, {{"hero", {net.url("/tiny.png")}}});
  // The same tiny picture as before, but with no 503 ahead of it: `failed` reports trouble worth a
  // retry, not the mere lack of a picture.
  EXPECT_TRUE(none.files.empty());
  EXPECT_FALSE(none.failed);
}

// Runs readSource over sources that must all fail and checks which kind of failure each one is.
// ErrNotAvailable means that asking again won't help; any other error leaves the source open for a
// retry.
TEST(Art, SourcesThatCannotWork) {
  Net net;
  TempDir tmp;
  const Context ctx = Context::background();
  // Ten bytes over the limit, so the body has to be refused for its size before anyone looks at
  // whether it is a picture.
  std::string big(kMaxSourceBytes + 10, 'x');
  net.server.answer("/big", {200, "image/jpeg", big});
  net.server.answer("/gone", {410, "text/plain", "gone"});
  net.server.answer("/slow-down", {429, "text/plain", "slow down"});
  struct Case {
    std::string source;
    // Whether the error must be ErrNotAvailable. HTTP 410 is final, while 429 only asks the client
    // to slow down, so the 4xx statuses can't all be treated alike.
    bool notAvailable;
    std::string text;
  };
  const Case cases[] = {
      {net.url("/big"), true, "image too large"},
      {net.url("/gone"), true, "HTTP 410"},
      {net.url("/slow-down"), false, "HTTP 429"},
      {"ftp://example.com/x.png", true, "only https sources are used"},
      {"file:" + (tmp.path / "missing.png").string(), true, "No such file"},
      {"file:" + tmp.path.string(), true, "not a file"},
      {"https://no-such-host.invalid/x.png", true, ""},
      {"https://127.0.0.1:1/x.png", false, ""},  // refused: the network, not the picture
  };
  // A name that can't exist is final only when the resolver says so; a machine without a
  // resolver can't tell, and then that row says nothing.
  const bool resolverSaysNo = platform::HostNameDoesNotExist("no-such-host.invalid");
  for (const auto& c : cases) {
    // The .invalid top-level domain is reserved and never registered, so the name can't start to
    // exist one day and break the row.
    if (c.source.find(".invalid") != std::string::npos && !resolverSaysNo) continue;
    auto r = readSource(ctx, net.http(), c.source);
    // The checks below read r.error(), which needs a failed result, so a success has to end the
    // test here.
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(is(r.error(), ErrNotAvailable), c.notAvailable) << c.source << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
  // A source that ends with the context stops at once.
  auto ended = Context::background().withCancel();
  ended.cancel();
  EXPECT_FALSE(readSource(ended, net.http(), net.url("/big")));
}

TEST(Art, CandidateListsPutTheScannersFirstWithoutRepeats) {
  store::Game row;
  row.ArtSources = R"({"cover":["file:/a.jpg","https://x/c.jpg"],"hero":[]})";
  row.Meta = R"({"onlineArt":{"cover":["https://x/c.jpg","https://y/c.jpg"],"logo":["https://y/l.png"]}})";
  const ArtSources want{{"cover", {"file:/a.jpg", "https://x/c.jpg", "https://y/c.jpg"}}, {"logo", {"https://y/l.png"}}};
  EXPECT_EQ(artSources(row), want);
  // A column that doesn't parse counts as empty and must not cost the game the addresses in the
  // other column.
  row.ArtSources = "not json";
  EXPECT_EQ(artSources(row).at("cover"), (std::vector<std::string>{"https://x/c.jpg", "https://y/c.jpg"}));
}

TEST(StoreText, PlainTextShortenAndAddresses) {
  // Tags go before character references are decoded, or the "<" from "&lt;3" could open a tag. Tag
  // names match in any case and with a blank before ">", but "B R" is not a br and makes no line
  // break. In "a < b and c > d" everything from "<" to ">" is taken for a tag, which leaves "a d".
  // Unknown references stay as written.
  const std::pair<std::string, std::string> html[] = {
      {"One<br>Two</p><p>Three", "One\nTwo\nThree"},
      {"Tom &amp; Jerry &lt;3 &#233;&#x2014;&unknown;", "Tom & Jerry <3 \u00e9\u2014&unknown;"},
      {"<h2>Title</H2 >\n\n\n\n  <p>Body   text\t here</p>", "Title\n\nBody text here"},
      {"<B R>kept apart</li>", "kept apart"},
      {"a < b and c > d", "a d"},
      {"  <div>  </div>  ", ""},
  };
  for (const auto& [in, want] : html) EXPECT_EQ(plainText(in), want) << in;

  // Text within the limit comes back unchanged, without the ellipsis.
  EXPECT_EQ(shorten("short", 10), "short");
  std::string words;
  while (words.size() < 1500) words += "word ";
  // "word " is five characters long, so the first 1200 are exactly 240 words with their spaces.
  // Trimming the last space leaves 1199 before the ellipsis.
  const std::string cut = shorten(words, 1200);
  EXPECT_EQ(cut, words.substr(0, 1199) + "\u2026");  // at the last space, trimmed
  // No late break: cut at the limit; characters, not bytes.
  EXPECT_EQ(shorten(std::string(10, 'x') + " " + std::string(20, 'y'), 20),
            std::string(10, 'x') + " " + std::string(9, 'y') + "\u2026");
  // Each é takes two bytes in UTF-8, so a limit counted in bytes would keep one of them instead of
  // two.
  EXPECT_EQ(shorten("\u00e9\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");

  // An address that starts with "//" has no scheme and gets https; the blanks around it and the
  // {formatter} placeholder go. One that names another scheme is dropped, not rewritten.
  EXPECT_EQ(httpsOnly("  //images.gog.com/abc{formatter}.jpg "), "https://images.gog.com/abc.jpg");
  EXPECT_EQ(httpsOnly("https://a/b.png"), "https://a/b.png");
  EXPECT_EQ(httpsOnly("http://a/b.png"), "");
  EXPECT_EQ(httpsOnly(""), "");

  // Developer is already set and must survive; Description and Genres are empty and are taken from
  // the other side.
  Meta m{.Developer = "Kept"};
  merge(m, Meta{.Description = "From before", .Developer = "Other", .Genres = {"RPG"}});
  EXPECT_EQ(m, (Meta{.Description = "From before", .Developer = "Kept", .Genres = {"RPG"}}));
}

TEST(StoreDetails, SteamAndGogReplies) {
  Net net;
  const Context ctx = Context::background();
  // The query is part of the key the server answers by, which is how each app ID below gets its
  // own reply. The values carry stray blanks, tags, an empty genre and an http address on purpose,
  // to show what steamDetails tidies up.
  net.server.answer("/api/appdetails?l=english&appids=620",
                    {200, "application/json", json{{"620", {{"success", true}, {"data", {
                        {"short_description", "Think <b>with</b> portals &amp; more"},
                        {"developers", {" Valve "}}, {"publishers", {"Valve", "Other"}},
                        {"genres", {{{"description", "Action"}}, {{"description", ""}}, {{"description", "Puzzle"}}}},
                        {"release_date", {{"date", " 18 Apr, 2011 "}}},
                        {"header_image", "https://cdn.example/header.jpg"},
                        {"capsule_image", "https://cdn.example/capsule.jpg"},
                        {"background_raw", "http://cdn.example/bg.jpg"}}}}}}.dump()});
  // Three replies with status 200 that still hold no details: the store says no, the body isn't
  // JSON, and `developers` is a string instead of a list. Each must end as ErrNotAvailable, so
  // that the game isn't asked about again and again.
  net.server.answer("/api/appdetails?l=english&appids=1", {200, "application/json", R"({"1":{"success":false}})"});
  net.server.answer("/api/appdetails?l=english&appids=2", {200, "application/json", "<html>"});
  net.server.answer("/api/appdetails?l=english&appids=3", {200, "application/json", R"({"3":{"success":true,"data":{"developers":"x"}}})"});

  auto steam = steamDetails(ctx, net.http(), net.server.base(), "620");
  ASSERT_TRUE(steam) << steam.error().message();
  // Only the first developer and the first publisher are kept, names and date are trimmed, and the
  // genre with an empty description is skipped.
  EXPECT_EQ(steam->Meta, (Meta{.Description = "Think with portals & more", .Developer = "Valve", .Publisher = "Valve",
                               .Released = "18 Apr, 2011", .Genres = {"Action", "Puzzle"}}));
  // The capsule picture isn't listed when there is a header, and the background is missing because
  // its address is plain http.
  EXPECT_EQ(steam->OnlineArt, (ArtSources{{"wide", {"https://cdn.example/header.jpg"}}}));
  for (const char* id : {"1", "2", "3"}) {
    auto r = steamDetails(ctx, net.http(), net.server.base(), id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(is(r.error(), ErrNotAvailable)) << r.error().message();
  }
  EXPECT_NE(steamDetails(ctx, net.http(), net.server.base(), "1").error().message().find("Steam has no store page for 1"),
            std::string::npos);

  std::string overview;
  while (overview.size() < 1500) overview += "lorem ";
  // Both `overview` and `description` are present to show that the overview wins. The three
  // picture links cover an address without a scheme, a plain https one and one that must be
  // refused.
  net.server.answer("/v2/games/1207658924?locale=en-US",
                    {200, "application/json", json{
                        {"overview", "<p>" + overview + "</p>"},
                        {"description", "not used"},
                        {"_links", {{"boxArtImage", {{"href", "//images.gog.com/box{formatter}.jpg"}}},
                                    {"backgroundImage", {{"href", "https://images.gog.com/bg.jpg"}}},
                                    {"logo", {{"href", "ftp://images.gog.com/logo.png"}}}}},
                        {"_embedded", {{"product", {{"title", "Unreal"}, {"globalReleaseDate", "1998-05-22T00:00:00+0300"}}},
                                       {"developers", {{{"name", "Epic MegaGames"}}, {{"name", "Digital Extremes"}}}},
                                       {"publisher", {{"name", "GT Interactive"}}},
                                       {"tags", {{{"name", "Shooter"}}, {{"name", "Classic"}}}}}}}.dump()});
  net.server.answer("/v2/games/5?locale=en-US", {503, "text/plain", "busy"});
  auto gog = gogDetails(ctx, net.http(), net.server.base(), "1207658924");
  ASSERT_TRUE(gog) << gog.error().message();
  // size() counts bytes. The text is ASCII, so at most 1200 characters are 1200 bytes, and the
  // ellipsis adds three more in UTF-8.
  EXPECT_LE(gog->Meta.Description.size(), 1200u + 3);
  EXPECT_TRUE(gog->Meta.Description.ends_with("lorem\u2026")) << gog->Meta.Description.substr(1150);
  EXPECT_EQ(gog->Meta.Developer, "Epic MegaGames");
  EXPECT_EQ(gog->Meta.Publisher, "GT Interactive");
  // Only the year of GOG's release timestamp is kept.
  EXPECT_EQ(gog->Meta.Released, "1998");
  EXPECT_EQ(gog->Meta.Genres, (std::vector<std::string>{"Shooter", "Classic"}));
  // The background picture serves as both hero and wide, and the logo is left out because of its
  // ftp address.
  EXPECT_EQ(gog->OnlineArt, (ArtSources{{"cover", {"https://images.gog.com/box.jpg"}},
                                        {"hero", {"https://images.gog.com/bg.jpg"}},
                                        {"wide", {"https://images.gog.com/bg.jpg"}}}));
  auto busy = gogDetails(ctx, net.http(), net.server.base(), "5");
  ASSERT_FALSE(busy);
  // A 503 says nothing about the product, so the error must differ from ErrNotAvailable for the
  // lookup to be tried again.
  EXPECT_FALSE(is(busy.error(), ErrNotAvailable)) << busy.error().message();

  // Epic has no public details: nothing is asked.
  const auto asked = net.server.seen().size();
  auto epic = fetchMeta(ctx, net.http(), {net.server.base(), net.server.base()}, "epic", "abc");
  ASSERT_TRUE(epic);
  EXPECT_EQ(epic->Meta, Meta{});
  EXPECT_EQ(net.server.seen().size(), asked);
}

// A catalog with Steam games whose pictures and details come from the local server.
struct Catalog {
  Net net;
  TempDir tmp;
  std::string steam;
  // The service's time in Unix seconds, moved only by the tests, so that stored times can be
  // compared exactly. It must not be 0, because 0 in ArtAt or MetaAt marks work still to be done.
  std::int64_t clock = 1800000000;
  Context ctx = Context::background();
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  std::optional<store::Store> st;
  // Declared last and therefore destroyed first, while the store, the log and the server it works
  // with still exist.
  std::unique_ptr<Service> svc;

  Catalog() {
    steam = tmp.path.string() + "/Steam";
    // The directory has to exist before the store opens its catalog in it.
    std::filesystem::create_directories(tmp.path / "data");
    st.emplace(std::move(*store::Store::Open(ctx, tmp.path / "data")));
    // The callbacks given to the service capture `this`, so a Catalog must stay where it was built
    // and not be copied or moved.
    svc = Service::New(*st, tmp.path / "data", Logger(logs, Level::Debug), "hearthplay-test/2",
                       [this] { return Locations{.SteamDir = steam}; });
    svc->setClock([this] { return fromUnixSeconds(clock); });
    // rfind finds the colon before the port rather than the one after "https"; a base ending in
    // ":8443" gives "localhost:8443". The art hosts are set without a scheme, while the store APIs
    // below take the whole base address.
    const std::string host = "localhost:" + net.server.base().substr(net.server.base().rfind(':') + 1);
    svc->setArtHosts({.steamAssetHost = host, .steamCdnHost = host});
    svc->setStoreAPIs(net.server.base(), net.server.base());
    svc->setTrustedRoots(net.server.rootPEM());
    // Short pauses keep the test that uses Run from waiting long between passes.
    svc->setEnrichPauses(0ms, 0ms, 50ms, 50ms);
  }
  // Writes the manifest by which a scan recognises an installed Steam game. It only reaches the
  // catalog with the next scan, so call it before Rescan or Run.
  void steamGame(const std::string& id, const std::string& name) {
    writeText(steam + "/steamapps/appmanifest_" + id + ".acf",
              "\"AppState\" { \"appid\" \"" + id + "\" \"name\" \"" + name + "\" \"StateFlags\" \"4\" }");
  }
  // Reads the catalog afresh on each call, so a check after enrichOnce sees what that step stored.
  // An unknown title is recorded as a failure and gives an empty row.
  store::Game row(const std::string& title) {
    auto games = st->ListGames(ctx, true, std::nullopt);
    for (const auto& g : *games)
      if (g.Title == title) return g;
    ADD_FAILURE() << "no game " << title;
    return {};
  }
  std::string asset(const std::string& id, const std::string& file) {
    return "/store_item_assets/steam/apps/" + id + "/" + file;
  }
};

TEST(Enrich, ArtThenDetailsThenTheArtTheDetailsNamed) {
  Catalog c;
  c.steamGame("620", "Portal 2");
  c.steamGame("999", "Delisted");
  ASSERT_TRUE(c.svc->Rescan(c.ctx));
  // Twice the size that is stored: the check on the cover file below expects 600 by 900, half of
  // each side with the shape unchanged.
  c.net.server.answer(c.asset("620", "library_600x900_2x.jpg"), {200, "image/jpeg", jpeg(1200, 1800)});
  c.net.server.answer(c.asset("620", "library_hero.jpg"), {503, "text/plain", "busy"});
  c.net.server.answer("/api/appdetails?l=english&appids=620",
                      {200, "application/json",
                       json{{"620", {{"success", true}, {"data", {{"short_description", "Portals."},
                                                                  {"header_image", c.net.url("/header.jpg")}}}}}}.dump()});
  c.net.server.answer("/api/appdetails?l=english&appids=999", {200, "application/json", R"({"999":{"success":false}})"});
  c.net.server.answer("/header.jpg", {200, "image/jpeg", jpeg(460, 215)});

  // The hero's host is busy: the cover is kept, the game stays in the art pass, the task backs off
  // before asking for details.
  auto step = c.svc->enrichOnce(c.ctx);
  EXPECT_TRUE(step.didWork);
  EXPECT_TRUE(step.backOff);
  EXPECT_EQ(json::parse(c.row("Portal 2").Art), json({{"cover", "cover.jpg"}}));
  // Still 0 although the cover is already stored: a picture that was found is saved at once, but
  // the art pass counts as finished only when no kind had trouble.
  EXPECT_EQ(c.row("Portal 2").ArtAt, 0);
  EXPECT_EQ(c.row("Portal 2").MetaAt, 0);
  const auto id = c.row("Portal 2").ID;
  auto cover = c.svc->ArtFile(c.ctx, id, "cover", false, std::nullopt);
  ASSERT_TRUE(cover) << cover.error().message();
  const Image img = decodedFile(*cover);
  EXPECT_EQ(std::pair(img.width, img.height), std::pair(600, 900));

  // The host is back: the art pass ends, the details arrive and name a wide picture the
  // game lacks, which reopens its art pass; the delisted game keeps what it had, no back-off.
  c.net.server.answer(c.asset("620", "library_hero.jpg"), {200, "image/jpeg", jpeg(1920, 1080)});
  // Moving the clock gives this step its own time, so the MetaAt checks below can only pass with a
  // value written now.
  c.clock += 60;
  step = c.svc->enrichOnce(c.ctx);
  EXPECT_TRUE(step.didWork);
  EXPECT_FALSE(step.backOff);
  auto portal = c.row("Portal 2");
  EXPECT_EQ(json::parse(portal.Art), json({{"cover", "cover.jpg"}, {"hero", "hero.jpg"}}));
  EXPECT_EQ(portal.MetaAt, c.clock);
  EXPECT_EQ(portal.ArtAt, 0);  // reopened for the wide picture
  auto meta = storedMetaFromJSON(portal.Meta);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Meta.Description, "Portals.");
  // The address is stored with the details, where artSources picks it up when the reopened art
  // pass runs.
  EXPECT_EQ(meta->OnlineArt, (ArtSources{{"wide", {c.net.url("/header.jpg")}}}));
  auto delisted = c.row("Delisted");
  // The store's "no" is an answer as well, so the time is recorded and the game isn't looked up
  // again.
  EXPECT_EQ(delisted.MetaAt, c.clock);
  EXPECT_NE(delisted.ArtAt, 0);  // no pictures anywhere, and no trouble: done
  // The column holds an empty JSON object rather than empty text, which json::parse would reject
  // with an exception.
  EXPECT_EQ(json::parse(delisted.Art), json::object());

  step = c.svc->enrichOnce(c.ctx);
  EXPECT_TRUE(step.didWork);
  // The new picture is added to the stored ones; a pass must not drop the kinds that earlier
  // passes found.
  EXPECT_EQ(json::parse(c.row("Portal 2").Art), json({{"cover", "cover.jpg"}, {"wide", "wide.jpg"}, {"hero", "hero.jpg"}}));
  EXPECT_EQ(c.row("Portal 2").ArtAt, c.clock);
  // Nothing left: the next pass pair finds no work.
  step = c.svc->enrichOnce(c.ctx);
  EXPECT_FALSE(step.didWork);
  EXPECT_FALSE(step.backOff);
  for (const auto& s : c.net.server.seen()) EXPECT_EQ(s.userAgent, "hearthplay-test/2") << s.path;
}

// The pictures have no answers here, which counts as no trouble, so the back-off comes from the
// failed details lookup alone.
TEST(Enrich, TroubleWithDetailsLeavesTheGameForLater) {
  Catalog c;
  c.steamGame("620", "Portal 2");
  ASSERT_TRUE(c.svc->Rescan(c.ctx));
  c.net.server.answer("/api/appdetails?l=english&appids=620", {500, "text/plain", "oops"});
  auto step = c.svc->enrichOnce(c.ctx);
  EXPECT_TRUE(step.didWork);
  EXPECT_TRUE(step.backOff);
  // With MetaAt still 0 the game remains in line for a later details pass, unlike a game the store
  // says it doesn't have.
  EXPECT_EQ(c.row("Portal 2").MetaAt, 0);
  EXPECT_NE(c.logs->text().find("game details lookup failed"), std::string::npos);
  EXPECT_NE(c.logs->text().find("Portal 2"), std::string::npos);
}

// Rescan isn't called here, so the game can only appear through the scan that Run makes itself.
TEST(Enrich, RunFetchesPicturesAfterEveryScanAndStopsWithItsContext) {
  Catalog c;
  c.steamGame("620", "Portal 2");
  c.net.server.answer(c.asset("620", "library_600x900_2x.jpg"), {200, "image/jpeg", jpeg(600, 900)});
  // Run gets a context of its own, so cancelling it leaves c.ctx usable for the queries of this
  // thread.
  auto ctx = Context::background().withCancel();
  std::thread run([&] { c.svc->Run(ctx); });
  auto hasCover = [&] {
    // Called from the test's thread while Run is at work in the other; a failed query or a game
    // not yet listed just means "not yet".
    auto g = c.svc->Games(c.ctx, false, std::nullopt);
    return g && g->size() == 1 && (*g)[0].Art == std::vector<std::string>{"cover"};
  };
  // Waits for at most 500 sleeps of 20 ms, about ten seconds, and stops as soon as the cover is
  // there.
  for (int i = 0; i < 500 && !hasCover(); ++i) std::this_thread::sleep_for(20ms);
  // This must not be an ASSERT: returning early would destroy a thread that hasn't been joined,
  // and that ends the whole process. The cancel and the join have to be reached either way.
  EXPECT_TRUE(hasCover());
  ctx.cancel();
  run.join();  // both tasks have ended
}

}  // namespace
}  // namespace hp::library
