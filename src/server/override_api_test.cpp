// Game overrides over loopback: the real server, account service and library service on a
// fresh database, a fake Steam folder, and uploads sent as a browser's form sends them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/files.h"
#include "library/library.h"
#include "library/picture.h"
#include "server/api_test_util.h"

namespace hp::server::testing {
namespace {

using store::testing::Rows;

// Made only of letters, digits and dashes, so upload() can put it in the Content-Type without
// quotes.
constexpr std::string_view kBoundary = "----hpFormBoundary7MA4YWxkTrZu0gW";

// Encodes a w by h PNG at four bytes per pixel. Red steps by 4 and repeats every 64 pixels, green
// and blue stay 0, and alpha is 255 throughout.
std::string picture(int w, int h) {
  // Widening w first makes the whole size calculation run in std::size_t rather than int.
  library::Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0), true};
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = std::uint8_t(i % 256);
    img.rgba[i + 3] = 255;
  }
  return *library::encodePNG(img);
}

// A form with one part per (field name, content), as the browser's FormData sends it.
std::string form(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [name, content] : parts)
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"../../x.png\"\r\n"
                        "Content-Type: image/png\r\n\r\n",
                        kBoundary, name) +
            content + "\r\n";
  // Each part already ended with a line break, which together with this closing line forms the
  // last delimiter.
  return body + fmt::format("--{}--\r\n", kBoundary);
}

// Gives each test a running server with one game, an admin and a member. The helpers send requests
// as a chosen session and read the results back, either through the API or straight from the audit
// table.
class OverrideAPI : public ApiTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper returns only from that helper, so the wrapper is what
    // stops SetUp() here.
    ASSERT_NO_FATAL_FAILURE(openAccounts());
    openLibrary({{"10", "Alpha"}});
    ServerOptions o;
    // The options take a raw pointer, so the library has to be open before serve() and stay alive
    // while the server uses it.
    o.library = lib.get();
    ASSERT_NO_FATAL_FAILURE(serve(std::move(o)));
    ASSERT_NO_FATAL_FAILURE(firstAdmin("test"));
    memberSession = person("member", "mel").second;
    ASSERT_TRUE(lib->Rescan(ctx));
    // The id is known only after the rescan, and base is built from it, so these steps can't move
    // up.
    id = lib->Games(ctx, true, std::nullopt)->at(0).ID;
    base = fmt::format("/api/admin/games/{}", id);
  }

  // An empty content type is the form's own.
  Reply upload(const std::string& path, const std::string& session, std::string body, std::string contentType = "") {
    if (contentType.empty()) contentType = fmt::format("multipart/form-data; boundary={}", kBoundary);
    Call c;
    c.method = "POST";
    c.url = fmt::format("http://127.0.0.1:{}{}", http->port(), path);
    c.headers = {"X-Hearthplay: 1", "Content-Type: " + contentType};
    // An empty session sends no cookie at all, which is how the signed-out case is made.
    if (!session.empty()) c.headers.push_back("Cookie: hearthplay_session=" + session);
    c.body = std::move(body);
    c.sendBody = true;
    return request(c);
  }
  nlohmann::json gameAsMember() {
    auto r = call("GET", fmt::format("/api/games/{}", id), memberSession);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function that
    // returns a value.
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }
  Rows audit() const {
    // Reads the database file directly, so the check doesn't depend on an endpoint. The filter
    // leaves out events of other kinds, and ordering by id lets tests compare the rows as a
    // sequence.
    return store::testing::raw(dir.path / "hearthplay.db",
                               "SELECT user_id, event, detail FROM audit_log WHERE event LIKE 'game.%' ORDER BY id");
  }

  std::string memberSession, base;
  std::int64_t id = 0;
};

// Sends the refused renames first, while the title is still the scanned one, then makes one good
// rename and looks at it through the reply, the member's list, the overrides and the audit log.
TEST_F(OverrideAPI, RenameIsSeenByEveryoneAndRefusalsChangeNothing) {
  // The first title has 101 letters, one over the limit. An absent title, a number and an unknown
  // extra field all get the same "malformed request".
  struct Bad {
    std::string path, session, body;
    long status;
    std::string error;
  } bad[] = {
      {base + "/title", adminSession, fmt::format(R"({{"title": "{}"}})", std::string(101, 'x')), 400,
       "titles can be up to 100 letters"},
      {base + "/title", adminSession, "{}", 400, "malformed request"},
      {base + "/title", adminSession, R"({"title": 7})", 400, "malformed request"},
      {base + "/title", adminSession, R"({"title": "x", "hidden": true})", 400, "malformed request"},
      {"/api/admin/games/x/title", adminSession, R"({"title": "x"})", 400, "bad game id"},
      {"/api/admin/games/424242/title", adminSession, R"({"title": "x"})", 404, "game not found"},
      {base + "/title", memberSession, R"({"title": "x"})", 403, "only an admin can do that"},
      {base + "/title", "", R"({"title": "x"})", 401, "not signed in"},
  };
  for (const auto& c : bad) {
    auto r = call("PUT", c.path, c.session, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(errorText(r), c.error) << c.path << " " << c.body;
  }
  // Checked before the good rename: a refused request must leave neither an audit row nor a
  // changed title.
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(gameAsMember()["title"], "Alpha");

  // The spaces around the title are there to be trimmed; the reply is expected without them.
  auto r = call("PUT", base + "/title", adminSession, R"({"title": "  Alpha: Director's Cut "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["title"], "Alpha: Director's Cut");
  EXPECT_EQ(json(r)["id"], id);
  auto list = call("GET", "/api/games", memberSession);
  EXPECT_EQ(json(list)[0]["title"], "Alpha: Director's Cut");
  auto o = call("GET", base + "/overrides", adminSession);
  ASSERT_EQ(o.status, 200) << o.body;
  // The scanned title stays beside the override as baseTitle, and art is empty because no picture
  // was uploaded.
  EXPECT_EQ(json(o), nlohmann::json::parse(R"({"baseTitle": "Alpha", "title": "Alpha: Director's Cut", "art": []})"));
  // Exactly one row after eight refusals and one success, with the bare game id as its detail.
  EXPECT_EQ(audit(), (Rows{{std::to_string(adminID), "game.rename", std::to_string(id)}}));

  // The first element spells out its types, std::string path and long status, for the braced ones
  // after it to follow.
  for (auto [path, session, status] : {std::tuple{std::string("/api/admin/games/x/overrides"), adminSession, 400L},
                                       {"/api/admin/games/424242/overrides", adminSession, 404L},
                                       {base + "/overrides", memberSession, 403L}})
    EXPECT_EQ(call("GET", path, session).status, status) << path;
}

// Sets up a scanned cover, checks that refused uploads leave it in place, then uploads a
// replacement and resets it. The scanned picture is 40 by 60 and the upload 64 by 96, so the two
// can't be mistaken for each other.
TEST_F(OverrideAPI, UploadReplacesThePictureAndResetBringsTheScannedOneBack) {
  // The scan's own cover, which the upload covers and the reset brings back.
  const std::string scannedCover = picture(40, 60);
  ASSERT_TRUE(writeFileAtomic(lib->artDir() / std::to_string(id) / "cover.png", scannedCover));
  // The last argument comes back as the v value in the picture's link, so 1800000123 here fixes
  // scannedLink below.
  ASSERT_TRUE(st->SetGameArt(ctx, id, R"({"cover": "cover.png"})", 1'800'000'123));
  const std::string scannedLink = fmt::format("/api/games/{}/art/cover?v=1800000123", id);
  ASSERT_EQ(gameAsMember()["art"]["cover"], scannedLink);

  const std::string coverPath = base + "/art/cover";
  // Starts with a real GIF signature, so it is refused as an unsupported format.
  const std::string gif = "GIF89a" + std::string(64, '\1');
  std::string huge = picture(64, 64);
  // Zero padding takes the PNG to 10,690,560 bytes, past the picture limit of 10,485,760. Even
  // with the 200 KB note in front, the body stays below the request cap, so the picture check must
  // be what answers. The 12 MB row goes over the cap itself and gets 413 instead.
  huge.resize(10 * 1024 * 1024 + 200 * 1024, '\0');  // 10.2 MB, in a body of 10.4 MB
  // An empty contentType means the form's own; only the "not a form" row sets another.
  struct Bad {
    const char* what;
    std::string path, session, body, contentType;
    long status;
    std::string error;
  } bad[] = {
      {"body over the cap", coverPath, adminSession, std::string(12 * 1024 * 1024, 'p'), "", 413,
       "that picture is over 10 MB"},
      {"picture over 10 MB", coverPath, adminSession,
       form({{"note", std::string(200 * 1024, 'n')}, {"file", huge}}), "", 400,
       "that isn't a usable image: it is over 10 MB"},
      {"no file part", coverPath, adminSession, form({{"picture", picture(64, 64)}}), "", 400,
       "choose a picture to upload"},
      {"not a form", coverPath, adminSession, picture(64, 64), "image/png", 400, "choose a picture to upload"},
      {"gif", coverPath, adminSession, form({{"file", gif}}), "", 400,
       "that isn't a usable image: use a JPEG, PNG or WebP picture"},
      {"unknown kind", base + "/art/banner", adminSession, form({{"file", picture(64, 64)}}), "", 404,
       "game not found"},
      {"unknown game", "/api/admin/games/424242/art/cover", adminSession, form({{"file", picture(64, 64)}}), "", 404,
       "game not found"},
      {"bad id", "/api/admin/games/x/art/cover", adminSession, form({{"file", picture(64, 64)}}), "", 400,
       "bad game id"},
      {"member", coverPath, memberSession, form({{"file", picture(64, 64)}}), "", 403, "only an admin can do that"},
      {"signed out", coverPath, "", form({{"file", picture(64, 64)}}), "", 401, "not signed in"},
  };
  for (const auto& c : bad) {
    auto r = upload(c.path, c.session, c.body, c.contentType);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.error;
    EXPECT_EQ(errorText(r), c.error) << c.what;
  }
  // The same link as before, and no audit rows, after every refusal.
  EXPECT_EQ(gameAsMember()["art"]["cover"], scannedLink);
  EXPECT_TRUE(audit().empty());

  auto up = upload(coverPath, adminSession, form({{"file", picture(64, 96)}}));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string link = json(up)["art"]["cover"];
  EXPECT_NE(link, scannedLink);
  EXPECT_EQ(gameAsMember()["art"]["cover"], link);
  auto got = call("GET", link, memberSession);
  ASSERT_EQ(got.status, 200);
  // The upload is stored under its own name beside cover.png, so the scanned file isn't
  // overwritten. The served bytes are compared with that stored file, not with the PNG that was
  // sent.
  EXPECT_EQ(got.body, *readFile(lib->artDir() / std::to_string(id) / "override-cover.jpg"));
  auto decoded = library::decodePicture(got.body);
  ASSERT_TRUE(decoded);
  // The size shows that the stored picture is the uploaded one.
  EXPECT_EQ(std::pair(decoded->image.width, decoded->image.height), std::pair(64, 96));
  EXPECT_EQ(json(call("GET", base + "/overrides", adminSession))["art"], nlohmann::json::array({"cover"}));

  // Both refused resets come before the real one, so the exact audit comparison at the end also
  // proves that they left no row.
  EXPECT_EQ(call("DELETE", base + "/art/banner", adminSession).status, 404);
  EXPECT_EQ(call("DELETE", coverPath, memberSession).status, 403);
  auto reset = call("DELETE", coverPath, adminSession);
  ASSERT_EQ(reset.status, 200) << reset.body;
  // The old link returns unchanged, v value included, and the next check fetches it to see that
  // the scanned file's bytes survived.
  EXPECT_EQ(json(reset)["art"]["cover"], scannedLink);
  EXPECT_EQ(call("GET", scannedLink, memberSession).body, scannedCover);

  const std::string admin = std::to_string(adminID), detail = fmt::format("{}/cover", id);
  // For game 1 the detail would be "1/cover". Only the successful upload and reset may appear, in
  // that order.
  EXPECT_EQ(audit(), (Rows{{admin, "game.art", detail}, {admin, "game.art-reset", detail}}));
}

}  // namespace
}  // namespace hp::server::testing
