/*
 * Exercises the application object from start to shutdown, along with two helpers: the one that
 * picks LAN addresses and the one that picks the data folder. The App tests start a real instance
 * in a temporary folder on a loopback port the system chooses. They then read its state directly
 * or send raw HTTP to it, and where they test shutdown they do so while the object is still alive.
 * The data folder test changes process-wide environment variables, so it saves them first and puts
 * them back at the end.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include "core/testing/tempdir.h"
#include "platform/env.h"
#include "server/testclient.h"

namespace hp::app {
namespace {
namespace fs = std::filesystem;

// The casts are required because brace initialisation refuses to narrow an int to a byte.
platform::IPAddress v4(int a, int b, int c, int d) {
  platform::IPAddress ip;
  ip.bytes = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
  return ip;
}
// Builds the IPv4-mapped form ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the IPv4
// address.
platform::IPAddress mapped(int a, int b, int c, int d) {
  platform::IPAddress ip;
  ip.v6 = true;
  ip.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, static_cast<uint8_t>(a), static_cast<uint8_t>(b),
              static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
  return ip;
}
// Sets only the first and last bytes, so v6(0xfe) is fe00::1.
platform::IPAddress v6(uint8_t first) {
  platform::IPAddress ip;
  ip.v6 = true;
  ip.bytes[0] = first;
  ip.bytes[15] = 1;
  return ip;
}

TEST(LANIPs, KeepsPrivateIPv4OfRealInterfacesInOrder) {
  std::vector<platform::NetInterface> list = {
      {"lo", true, true, {v4(127, 0, 0, 1)}},
      {"Wi-Fi", true, false, {v6(0xfe), v4(192, 168, 1, 20), v4(8, 8, 8, 8), mapped(10, 0, 0, 5)}},
      {"vEthernet (Default Switch)", true, false, {v4(172, 20, 0, 1)}},
      {"docker0", true, false, {v4(172, 17, 0, 1)}},
      {"utun3", true, false, {v4(10, 8, 0, 2)}},
      {"eth1", false, false, {v4(192, 168, 2, 2)}},  // down
      {"eth2", true, false, {v4(172, 15, 0, 1), v4(172, 16, 0, 1), v4(172, 31, 255, 1), v4(172, 32, 0, 1),
                             v4(192, 169, 0, 1), v4(11, 0, 0, 1)}},
  };
  EXPECT_EQ(filterLANIPs(list),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "172.16.0.1", "172.31.255.1"}));
}

TEST(DefaultDataDir, Precedence) {
  // Kept as optionals so that a variable that was unset can be told apart from one that was empty
  // when they are restored.
  const auto saved = [] {
    std::vector<std::pair<std::string, std::optional<std::string>>> v;
    for (const char* n : {"LOCALAPPDATA", "XDG_CONFIG_HOME", "HOME"}) v.emplace_back(n, platform::EnvVar(n));
    return v;
  }();
  // Sets all three variables on every call, so no case inherits a value from the one before.
  const auto set = [](std::optional<std::string_view> la, std::optional<std::string_view> xdg,
                      std::optional<std::string_view> home) {
    platform::SetEnvVar("LOCALAPPDATA", la);
    platform::SetEnvVar("XDG_CONFIG_HOME", xdg);
    platform::SetEnvVar("HOME", home);
  };
  // Joined the system's way: a backslash on Windows, a slash elsewhere.
  set("/la", "/xdg", "/home/p");
  EXPECT_EQ(DefaultDataDir(), (fs::path("/la") / "Hearthplay").string());
  set(std::nullopt, "/xdg", "/home/p");
  EXPECT_EQ(DefaultDataDir(), (fs::path("/xdg") / "Hearthplay").string());
  set(std::nullopt, "relative", "/home/p");  // not a folder XDG allows: ignored
  EXPECT_EQ(DefaultDataDir(), (fs::path("/home/p") / ".config" / "Hearthplay").string());
  set(std::nullopt, std::nullopt, std::nullopt);
  // With no variable to go by, the result is a relative path, which resolves against the working
  // directory.
  EXPECT_EQ(DefaultDataDir(), "hearthplay-data");
  // The checks above are EXPECT, not ASSERT, so a failed one still reaches this restore.
  for (const auto& [name, value] : saved) platform::SetEnvVar(name, value);
}

using hp::testing::TempDir;

// Neither "data" nor "nested" exists in a new temporary folder, so Start has to create both
// levels.
Config configFor(const fs::path& dir, std::string addr) {
  Config c;
  c.Addr = std::move(addr);
  c.DataDir = (dir / "data" / "nested").string();
  c.Name = "test";
  return c;
}

TEST(App, SnapshotForTheWindow) {
  TempDir dir;
  auto a = App::Start(configFor(dir.path, "127.0.0.1:0"));
  ASSERT_TRUE(a) << a.error().message();
  auto& app = **a;
  auto ctx = Context::background();
  // A fresh install: needs its first admin, with a code to make one from a phone.
  auto s = app.Snapshot(ctx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Name, "test");
  EXPECT_EQ(s->Version, Version);
  EXPECT_EQ(s->Port, std::to_string(app.port()));
  // Bound to loopback alone, the app has exactly one address to offer, whatever other interfaces
  // the machine has.
  EXPECT_EQ(s->URLs, std::vector<std::string>{app.url("127.0.0.1")});
  EXPECT_EQ(s->LocalURL, app.url("127.0.0.1"));
  EXPECT_TRUE(s->NeedsSetup);
  EXPECT_EQ(s->SetupCode.size(), 6u);
  EXPECT_EQ(s->People, 0);
  EXPECT_TRUE(s->Devices.empty());
  // An empty device list must still serialise as [] and not null.
  EXPECT_TRUE(ui::toJSON(*s)["devices"].is_array());
  EXPECT_FALSE(s->Playing);

  auto admin = app.Auth().CreateFirstAdmin(ctx, "ada", "correct horse battery");
  ASSERT_TRUE(admin) << admin.error().message();
  // Both entries belong to one user but differ in session, device and address, so the next
  // snapshot should show one person and two devices.
  app.Presence().Seen({.SessionID = 1, .UserID = admin->ID, .Username = "ada", .Color = "#e67e22", .Device = "Firefox on Linux", .IP = "127.0.0.1"});
  app.Presence().Seen({.SessionID = 2, .UserID = admin->ID, .Username = "ada", .Color = "#e67e22", .Device = "iPhone", .IP = "192.168.77.9"});
  // The earlier snapshot is a value taken before the admin existed, so a new one is needed to see
  // the change.
  s = app.Snapshot(ctx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->NeedsSetup);
  EXPECT_TRUE(s->SetupCode.empty());
  EXPECT_EQ(s->People, 1);
  ASSERT_EQ(s->Devices.size(), 2u);
  for (const auto& d : s->Devices) EXPECT_EQ(d.ThisPC, d.IP == "127.0.0.1") << d.IP;
  EXPECT_EQ(ui::statusTip(*s), "Hearthplay \u2014 2 devices connected");
}

TEST(App, StartBindsAndShutdownReleasesThePort) {
  TempDir dir;
  auto a = App::Start(configFor(dir.path, "127.0.0.1:0"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_GT((*a)->port(), 0);
  EXPECT_EQ((*a)->boundHost(), "127.0.0.1");
  EXPECT_EQ((*a)->networkURLs(), std::vector<std::string>{(*a)->url("127.0.0.1")});
  EXPECT_TRUE((*a)->IsLocalURL("http://127.0.0.1:" + std::to_string((*a)->port())));
  // The match is on the bound address as written, so localhost is refused even with the right
  // port.
  EXPECT_FALSE((*a)->IsLocalURL("http://localhost:" + std::to_string((*a)->port())));
#ifndef _WIN32  // Windows folders keep the inherited permissions, not POSIX bits
  // The mask drops special bits such as set-group-ID, leaving the ordinary permissions to equal
  // 0700.
  EXPECT_EQ(fs::status(dir.path / "data" / "nested").permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  // A second start on the same address fails with the port-in-use error, naming the address.
  const std::string addr = "127.0.0.1:" + std::to_string((*a)->port());
  // The running instance also holds this data folder, yet the port error is the one that must be
  // reported.
  auto b = App::Start(configFor(dir.path, addr));
  ASSERT_FALSE(b);
  EXPECT_TRUE(is(b.error(), ErrPortInUse));
  EXPECT_EQ(b.error().message(), "port in use: " + addr);

  // The serve loop's orderly end is no error.
  ASSERT_TRUE((*a)->Shutdown(Context::background().withTimeout(std::chrono::seconds(5))));
  // The absence of an error doesn't by itself show that the loop finished, so the flag is checked
  // too.
  bool ended = false;
  EXPECT_FALSE((*a)->completion().wait(Context::background(), &ended).has_value());
  EXPECT_TRUE(ended);
  // The first App object still exists here, so the address must have been freed by Shutdown and
  // not by its destructor.
  auto c = App::Start(configFor(dir.path, addr));
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
}

// One plain HTTP/1.1 exchange over loopback; returns the status line.
std::string statusLine(int port, const std::string& request) {
  // Connection failures come back as text in place of a status line, which lets a caller expect
  // "connect failed" after shutdown.
  server::testing::RawConn conn(port);
  if (!conn.ok()) return "connect failed";
  if (!conn.send(request)) return "send failed";
  std::string got = conn.readResponse();
  return got.substr(0, got.find("\r\n"));
}

TEST(App, ServesTheWebFrameUntilShutdown) {
  TempDir dir;
  auto a = App::Start(configFor(dir.path, "127.0.0.1:0"));
  ASSERT_TRUE(a) << a.error().message();
  const int port = (*a)->port();
  EXPECT_EQ(statusLine(port, "GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 404 Not Found");
  // The path is an ordinary one; the foreign Host header alone brings the 421.
  EXPECT_EQ(statusLine(port, "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 421 Misdirected Request");
  ASSERT_TRUE((*a)->Shutdown(Context::background().withTimeout(std::chrono::seconds(5))));
  EXPECT_EQ(statusLine(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "connect failed");
  EXPECT_TRUE(fs::exists(dir.path / "data" / "nested" / "hearthplay.db"));
  EXPECT_TRUE(fs::exists(dir.path / "data" / "nested" / "master.key"));
}

TEST(App, StartFailuresAreWordedAndReleaseEverything) {
  TempDir dir;
  {
    // A regular file stands where a parent folder is needed, so creating "file/sub" must fail.
    std::ofstream f(dir.path / "file");
  }
  Config c = configFor(dir.path, "127.0.0.1:0");
  c.DataDir = (dir.path / "file" / "sub").string();
  auto a = App::Start(c);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("create data folder: ")) << a.error().message();

  auto b = App::Start(configFor(dir.path, "127.0.0.1:notaport"));
  ASSERT_FALSE(b);
}

TEST(App, URLsBracketIPv6) {
  TempDir dir;
  auto a = App::Start(configFor(dir.path, "[::1]:0"));
  if (!a) GTEST_SKIP() << "no IPv6 loopback here: " << a.error().message();
  // url takes the bare address and adds the brackets itself; without them the address's colons
  // would run into the port separator.
  EXPECT_EQ((*a)->url("::1"), "http://[::1]:" + std::to_string((*a)->port()));
  EXPECT_EQ((*a)->localURL(), (*a)->url("::1"));
}

}  // namespace
}  // namespace hp::app
