/*
 * Exercises version ordering, manifest checks, key loading and the whole update path of the
 * manager against a local HTTPS server. A throwaway Ed25519 key signs the manifests, and its
 * public half goes into the manager's options, so the signatures are really checked. The fixture
 * serves a manifest and a download, then a test calls Check to learn of the version, Apply to
 * start the work and waitApply before it looks at the outcome. Files on disk, the status and the
 * recorded launches and quits together show whether the swap happened, was refused or was rolled
 * back.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/files.h"
#include "core/testing/tempdir.h"
#include "library/https_test_server.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "update/update.h"

namespace hp::update {
namespace {
namespace fs = std::filesystem;
using library::testing::Answer;
using library::testing::HttpsServer;

// A fresh Ed25519 key pair per instance, so a signature by one TestKey does not verify under
// another. The private half is kept as PEM for signManifest, the public half as raw bytes for
// Verify.
struct TestKey {
  std::string privatePEM;
  Bytes pub;
  TestKey() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* b = BIO_new(BIO_s_mem());
    // The null cipher and passphrase arguments write the key unencrypted, so signManifest needs no
    // password.
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // This yields a pointer into the BIO's own buffer, so the text must be copied out before
    // BIO_free.
    long n = BIO_get_mem_data(b, &data);
    privatePEM.assign(data, static_cast<std::size_t>(n));
    BIO_free(b);
    pub.resize(32);
    // In and out value: the room in pub on entry, the key's length on return. A raw Ed25519 public
    // key is 32 bytes.
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &len);
    EVP_PKEY_free(k);
  }
};

// Hashes in one call and encodes the n bytes that EVP_Digest reports, which is 32 for SHA-256,
// giving 64 hex digits.
std::string sha256Hex(std::string_view s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return hexEncode(std::span<const std::uint8_t>(d, n));
}

// Builds a manifest whose checksum and size really belong to `file`. Tests that want a bad one
// change a field afterwards and either sign again, to reach a later check, or leave the signature
// stale.
Manifest signedFor(const TestKey& k, std::string version, std::string_view file, std::string url = {}) {
  Manifest m{.Version = std::move(version), .URL = std::move(url), .SHA256 = sha256Hex(file),
             .Size = static_cast<std::int64_t>(file.size()), .Notes = "better", .Published = "today"};
  // Signing comes last because the signature covers the other fields; a change made after this
  // line makes it stale.
  m.Sig = *signManifest(m, k.privatePEM);
  return m;
}

TEST(Version, ParsesAndOrders) {
  struct Case {
    std::string_view a, b;
    bool newer;
  } cases[] = {
      {"v1.4.0", "1.3.9", true},        {"1.4.0", "1.4.0-rc2", true},    {"1.4.0-rc2", "1.4.0", false},
      {"1.4.0-rc10", "1.4.0-rc9", false}, {"1.4", "1.3.0", false},       {"1.10.0", "1.9.9", true},
      {"1.4.0+build7", "1.4.0", false}, {" 2.0.0 ", "1.99.99", true},    {"1.4.0", "1.4.0", false},
      {"1.4.x", "1.0.0", false},        {"1..0", "0.0.1", false},        {"99999999999999999999.0.0", "1.0.0", false},
  };
  // Newer answers false when either side doesn't parse, so "1.4" is not newer than "1.3.0", and
  // 99999999999999999999, too big for 64 bits, doesn't beat 1.0.0. The rc10 row pins byte order:
  // '1' sorts before '9'.
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(parseVersion("1.4").error().message(), "\"1.4\" is not major.minor.patch");
  // The "v" and "+abc" are dropped and the rest splits at the dash, which leaves 2.1.3 and "rc1".
  EXPECT_EQ(parseVersion("v2.1.3-rc1+abc")->Pre, "rc1");
}

TEST(Verify, RefusesInItsOrder) {
  TestKey key;
  const auto good = signedFor(key, "1.5.0", "program");
  EXPECT_TRUE(Verify(good, key.pub));

  auto upper = good;
  // Only the letter case of the hex digits changes, so the digest is the same number but no longer
  // in the accepted spelling.
  for (auto& c : upper.SHA256) c = static_cast<char>(std::toupper(c));
  upper.Sig = *signManifest(upper, key.privatePEM);  // a valid signature does not rescue it
  auto zero = good;
  zero.Size = 0;
  zero.Sig = *signManifest(zero, key.privatePEM);
  auto forged = good;
  forged.Size += 1;  // signed fields changed after signing
  auto badVersion = good;
  // Not signed again, so its signature is stale too. The expected message names the version, which
  // proves that the version is checked before the signature.
  badVersion.Version = "1.5";
  auto shortSig = good;
  // Valid base64, but it decodes to 32 bytes where an Ed25519 signature has 64. It must give the
  // same answer as a forged one.
  shortSig.Sig = base64Encode(std::string(32, 'x'));
  const struct {
    const Manifest& m;
    std::string_view err;
  } cases[] = {
      {upper, "update has a bad checksum"},
      {zero, "update has a bad size"},
      {forged, "the update's signature doesn't match"},
      {shortSig, "the update's signature doesn't match"},
      {badVersion, "update has a bad version: \"1.5\" is not major.minor.patch"},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.m, key.pub);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // Callers can recognise this failure by its error value, not just by its text.
  EXPECT_TRUE(is(Verify(forged, key.pub).error(), ErrBadSignature));
  TestKey other;
  EXPECT_TRUE(is(Verify(good, other.pub).error(), ErrBadSignature));
}

TEST(Manager, RefusesAKeyThatIsNot32Bytes) {
  // "AAAA" is good base64 but decodes to three bytes, the second entry isn't base64, and the third
  // has extra characters after a valid key.
  for (const std::string& k : std::vector<std::string>{"AAAA", "not base64", std::string(BuiltInPublicKey) + "AAAA"}) {
    Options o;
    o.PublicKey = k;
    auto m = Manager::New(o);
    ASSERT_FALSE(m) << k;
    EXPECT_EQ(m.error().message(), "update: built-in public key is invalid");
  }
  EXPECT_TRUE(Manager::New(Options{}));  // the built-in key is a valid one
}

// An installed program in a temporary folder, an HTTPS update server trusted through its own
// root, and a manager whose launches and quits are recorded.
#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
#else
constexpr const char* kExeSuffix = "";
#endif

class ManagerTest : public ::testing::Test {
 protected:
  // Puts the old program in the install folder and saves the server's root certificate where
  // options() points the HTTP client. The manager is left to the tests, so they can change options
  // first.
  void SetUp() override {
    install = tmp.path / "install";
    fs::create_directories(install);
    exe = install / (std::string("hearthplay") + kExeSuffix);
    ASSERT_TRUE(writeFileAtomic(exe, oldProgram));
    roots = tmp.path / "roots.pem";
    ASSERT_TRUE(writeFileAtomic(roots, server.rootPEM()));
  }

  // Builds a new set of options per call with the same paths, so a test can use options().Dir to
  // find the folder of a manager made earlier. The callbacks capture the fixture, which outlives
  // managers local to a test body.
  Options options() {
    Options o;
    o.Current = "1.4.0";
    o.Dir = tmp.path / "data" / "updates";
    o.ExePath = exe;
    o.InstallDir = install;
    o.ManifestURL = server.base() + "/latest.json";
    o.PublicKey = base64Encode(key.pub);
    o.AllowDev = false;
    o.Client = platform::HTTPClient{.timeout = std::chrono::seconds(30), .extraRootsFile = roots};
    o.Streaming = [this] { return streaming.load(); };
    o.Quit = [this] { ++quits; };
    o.Launch = [this](const fs::path& p, const std::vector<std::string>& args) -> Result<void> {
      // The path and then its arguments go into one flat list, and they are recorded even when the
      // launch is set to fail. The list is a plain vector, so tests read it after waitApply.
      launched.push_back(p.string());
      for (auto& a : args) launched.push_back(a);
      if (launchFails) return fail("exec format error");
      return ok();
    };
    o.RestartArgs = {"-headless"};
    return o;
  }

  // Serves `file` as version `version`; `served` is what the download address answers.
  void publish(std::string version, std::string_view file, std::optional<std::string> served = {}) {
    // The manifest describes `file` even when `served` differs, which imitates a damaged download
    // behind a correctly signed announcement.
    auto m = signedFor(key, std::move(version), file, server.base() + "/hearthplay-next");
    server.answer("/latest.json", Answer{200, "application/json", manifestJSON(m)});
    server.answer("/hearthplay-next", Answer{200, "application/octet-stream", served.value_or(std::string(file))});
  }

  // Takes the value out of New's result without a check, so it suits only options known to be
  // valid.
  std::unique_ptr<Manager> make() { return std::move(*Manager::New(options())); }

  std::string programNow() { return *readFile(exe); }

  TestKey key;
  HttpsServer server;
  hp::testing::TempDir tmp{"hp-update-test-"};
  fs::path install, exe, roots;
  const std::string oldProgram = "old program";
  const std::string newProgram = "new program, a little longer";
  // Atomic because the manager's callbacks may run on another thread than the test that sets or
  // reads these.
  std::atomic<bool> streaming{false};
  std::atomic<int> quits{0};
  bool launchFails = false;
  std::vector<std::string> launched;
};

TEST_F(ManagerTest, ChecksDownloadsSwapsAndRestarts) {
  publish("1.5.0", newProgram);
  auto m = make();
  ASSERT_TRUE(m->Check(Context::background()));
  auto s = m->Status();
  // Check only announces the version: the state stays idle and nothing is installed until Apply.
  EXPECT_EQ(s.State, "idle");
  EXPECT_TRUE(s.Available);
  EXPECT_EQ(s.Latest, "1.5.0");
  EXPECT_EQ(s.Notes, "better");
  EXPECT_NE(s.LastCheck, TimePoint{});
  ASSERT_FALSE(server.seen().empty());
  EXPECT_EQ(server.seen().back().userAgent, "hearthplay/1.4.0");

  ASSERT_TRUE(m->Apply());
  // Apply returns while the work is still going on, so files, launches and quits can't be judged
  // before this.
  m->waitApply();
  // Success ends in "updating", not "idle", because this process has been asked to quit in favour
  // of the new one.
  EXPECT_EQ(m->Status().State, "updating");
  EXPECT_EQ(programNow(), newProgram);
  EXPECT_EQ(*readFile(install / kOldName), oldProgram);
  // The configured restart arguments come first, then the two flags that the manager adds itself.
  EXPECT_EQ(launched, (std::vector<std::string>{exe.string(), "-headless", "--after-update", "--background"}));
  EXPECT_EQ(quits, 1);
  // The replacement was written from downloaded bytes, so it has to be given the execute
  // permission to be startable.
  EXPECT_TRUE(fs::perms::owner_exec == (fs::status(exe).permissions() & fs::perms::owner_exec));
}

#ifdef _WIN32
// The real case on Windows: the program being replaced is running. It is renamed aside (a
// running program's file may be renamed, not deleted or written), the new one takes its
// name and starts, and the old file goes once its program has ended.
TEST_F(ManagerTest, SwapsTheRunningProgramAndTheNextStartRemovesTheOld) {
  // A real program to run: the process tests' child, copied beside this test by the build.
  auto child = readFile(platform::RunningProgram().parent_path() / "hp_win_child.exe");
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(writeFileAtomic(exe, *child));
  platform::ProcessOptions po;
  po.program = exe.string();
  // The child must stay alive through the whole swap; that it still runs afterwards is checked
  // below.
  po.args = {"sleep", "120000"};
  auto running = platform::Process::start(Context::background(), std::move(po));
  ASSERT_TRUE(running) << running.error().message();
  ASSERT_TRUE(running->running());

  // Windows ignores bytes after the end of an executable's image, so the copy still starts while
  // its size and checksum differ from the old one.
  const std::string newer = *child + "the newer build";  // still a program that starts
  publish("1.5.0", newer);
  auto o = options();
  o.Launch = nullptr;  // the real start, detached, in the program's folder
  auto made = Manager::New(std::move(o));
  ASSERT_TRUE(made);
  auto& m = *made;
  ASSERT_TRUE(m->Check(Context::background()));
  ASSERT_TRUE(m->Apply());
  m->waitApply();
  EXPECT_EQ(m->Status().State, "updating") << m->Status().Error;
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(programNow(), newer);
  EXPECT_EQ(*readFile(install / kOldName), *child);
  EXPECT_TRUE(running->running());

  // The old program ends; the new copy's start removes its file.
  running->kill();
  // Windows keeps the file locked against deletion until the process is gone, so killing it
  // without waiting would race with the removal.
  running->wait();
  auto logs = std::make_shared<MemorySink>();
  CleanupOld(exe, Logger(logs));
  // The removal need not be finished when CleanupOld returns, so the test polls for up to 60
  // seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(install / kOldName) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(install / kOldName)) << logs->text();
  EXPECT_EQ(programNow(), newer);
}

// Only the per-user install folder updates itself; a copy anywhere else is "not installed".
TEST(DefaultInstallDir, IsThePerUserInstallFolder) {
  const auto saved = platform::EnvVar("LOCALAPPDATA");
  platform::SetEnvVar("LOCALAPPDATA", R"(C:\Users\Mia\AppData\Local)");
  // The program runs from Downloads here, yet the result is built from LOCALAPPDATA and not from
  // the program's own folder.
  EXPECT_EQ(DefaultInstallDir(R"(C:\Users\Mia\Downloads\hearthplay.exe)"),
            fs::path(R"(C:\Users\Mia\AppData\Local)") / "Programs" / "Hearthplay");
  platform::SetEnvVar("LOCALAPPDATA", std::nullopt);
  // Without the variable the answer is empty, even for a program that does sit in the usual
  // install folder.
  EXPECT_TRUE(DefaultInstallDir(R"(C:\Users\Mia\AppData\Local\Programs\Hearthplay\hearthplay.exe)").empty());
  // An unset variable is restored as unset, not as an empty one, so later tests see the
  // environment as it was.
  platform::SetEnvVar("LOCALAPPDATA", saved ? std::optional<std::string_view>(*saved) : std::nullopt);
}
#endif

TEST_F(ManagerTest, RefusedDownloadsLeaveNothingStaged) {
  // The program is 28 bytes long. One byte less or more is caught by size; changing "n" to "N"
  // keeps 28 bytes, so only the checksum can catch it.
  const struct {
    std::string served;
    std::string_view err;
  } cases[] = {
      {newProgram.substr(1), "downloaded file is the wrong size (27 bytes, expected 28)"},
      {newProgram + "!", "downloaded file is the wrong size (29 bytes, expected 28)"},
      {std::string(newProgram).replace(0, 1, "N"), "downloaded file doesn't match its checksum"},
  };
  for (const auto& c : cases) {
    publish("1.5.0", newProgram, c.served);
    auto m = make();
    ASSERT_TRUE(m->Check(Context::background()));
    ASSERT_TRUE(m->Apply());
    m->waitApply();
    EXPECT_EQ(m->Status().State, "error");
    EXPECT_EQ(m->Status().Error, c.err);
    // Neither the partial download nor a staged file may remain, or a later attempt could pick up
    // refused bytes.
    EXPECT_FALSE(fs::exists(options().Dir / kPartName));
    EXPECT_FALSE(fs::exists(options().Dir / kStagedName));
    EXPECT_EQ(programNow(), oldProgram);
    EXPECT_EQ(quits, 0);
  }
}

TEST_F(ManagerTest, CheckRefusesBadManifests) {
  auto huge = signedFor(key, "1.5.0", newProgram, server.base() + "/x");
  huge.Size = kMaxUpdateSize + 1;
  // Signed again after the change, so the size limit is what refuses it and not the signature. One
  // byte over the limit is enough.
  huge.Sig = *signManifest(huge, key.privatePEM);
  auto badSig = signedFor(key, "1.5.0", newProgram, server.base() + "/x");
  badSig.Version = "1.6.0";
  const struct {
    Answer answer;
    std::string_view err;  // the start of the message
  } cases[] = {
      {Answer{200, "application/json", manifestJSON(badSig)}, "the update's signature doesn't match"},
      {Answer{200, "application/json", manifestJSON(huge)}, "update is too large"},
      {Answer{200, "application/json", "{\"version\": 5}"},
       "the update information is unreadable: \"version\": expected a string, got an integer"},
      // Only the first 64 KiB are read.
      {Answer{200, "application/json", "{\"notes\": \"" + std::string(70000, 'n') + "\"}"},
       "the update information is unreadable: "},
      {Answer{503, "text/plain", "down"}, "the update server answered 503 X"},
  };
  for (const auto& c : cases) {
    server.answer("/latest.json", c.answer);
    auto m = make();
    auto r = m->Check(Context::background());
    ASSERT_FALSE(r) << c.err;
    // Compares only the start, since the JSON parser's own wording follows the prefix in the
    // cut-off case. That answer exceeds 65536 bytes, so its string never closes.
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
    EXPECT_EQ(m->Status().State, "error");
    EXPECT_EQ(m->Status().Error, r.error().message());
  }
  // An http download address is refused when the download starts.
  auto plain = signedFor(key, "1.5.0", newProgram, "http://localhost/hearthplay-next");
  server.answer("/latest.json", Answer{200, "application/json", manifestJSON(plain)});
  auto m = make();
  // The manifest is correctly signed and Check accepts it; the address is refused only in the work
  // that Apply starts.
  ASSERT_TRUE(m->Check(Context::background()));
  ASSERT_TRUE(m->Apply());
  m->waitApply();
  EXPECT_EQ(m->Status().Error, "update has an unsafe download address");
}

TEST_F(ManagerTest, RefusesWhileStreamingAndWhenNotInstalled) {
  publish("1.5.0", newProgram);
  auto m = make();
  // Nothing has been checked yet, so the manager knows of no version to install.
  EXPECT_EQ(m->Apply().error().message(), "there is no update to install");
  ASSERT_TRUE(m->Check(Context::background()));
  streaming = true;
  EXPECT_EQ(m->Apply().error().message(), "someone is streaming. Try again when they're done");

  auto o = options();
  // The program is outside this folder, which is what makes the copy count as not installed.
  o.InstallDir = tmp.path / "elsewhere";
  auto outside = std::move(*Manager::New(o));
  const auto before = server.seen().size();
  EXPECT_EQ(outside->Status().State, "not-installed");
  EXPECT_TRUE(outside->Check(Context::background()));
  EXPECT_EQ(outside->Apply().error().message(), "this copy of Hearthplay isn't installed, so it can't update itself");
  // Check succeeded without contacting the server: the number of requests seen has not changed.
  EXPECT_EQ(server.seen().size(), before);

  o = options();
  o.Current = "1.4.0-beta";
  EXPECT_EQ(std::move(*Manager::New(o))->Apply().error().message(), "development builds don't update");
}

// A stream starts while the download runs: the swap waits and the file stays staged.
TEST_F(ManagerTest, StagedFileIsCheckedAgainAndReplacedByNewerAnnouncements) {
  publish("1.5.0", newProgram);
  auto o = options();
  std::atomic<int> asked{0};
  // The first call makes the count 1 and answers false, the second makes it 2 and answers true, so
  // the download completes but the swap is held back.
  o.Streaming = [&] { return ++asked > 1; };  // Apply's own check passes, the swap's does not
  auto m = std::move(*Manager::New(o));
  ASSERT_TRUE(m->Check(Context::background()));
  ASSERT_TRUE(m->Apply());
  m->waitApply();
  EXPECT_EQ(m->Status().State, "ready");
  const fs::path staged = o.Dir / kStagedName;
  ASSERT_TRUE(fs::exists(staged));

  // Tampered with while it waited: the next attempt finds out.
  { std::ofstream(staged, std::ios::binary | std::ios::trunc) << std::string(newProgram).replace(0, 1, "X"); }
  // With the count this far below zero the next calls answer false, so streaming no longer holds
  // back the swap and the altered file is reached. It still has 28 bytes, so size alone wouldn't
  // give it away.
  asked = -100;
  ASSERT_TRUE(m->Apply());
  m->waitApply();
  EXPECT_EQ(m->Status().Error, "couldn't install the update: the downloaded file changed");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(programNow(), oldProgram);
  EXPECT_EQ(quits, 0);

  // Staged again, then a newer version is announced: the staged file goes.
  asked = 0;
  // The count starts from zero again and the bad file is gone, so this downloads afresh and stops
  // before the swap as at first.
  ASSERT_TRUE(m->Apply());
  m->waitApply();
  ASSERT_EQ(m->Status().State, "ready");
  publish("1.6.0", newProgram + "6");
  ASSERT_TRUE(m->Check(Context::background()));
  // A staged 1.5.0 must not be installed under the 1.6.0 announcement, so the state falls back
  // from "ready" and a new download is needed.
  EXPECT_EQ(m->Status().State, "idle");
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(ManagerTest, StartFailureRollsBack) {
  publish("1.5.0", newProgram);
  launchFails = true;
  auto m = make();
  ASSERT_TRUE(m->Check(Context::background()));
  ASSERT_TRUE(m->Apply());
  m->waitApply();
  EXPECT_EQ(m->Status().State, "error");
  // The launch comes after the files have changed places, so a failure there must put the old
  // program back under its name and leave this process running.
  EXPECT_EQ(m->Status().Error, "couldn't install the update: start the new program: exec format error");
  EXPECT_EQ(programNow(), oldProgram);
  EXPECT_FALSE(fs::exists(install / kOldName));
  EXPECT_EQ(quits, 0);
}

TEST_F(ManagerTest, WithAutomaticUpdatesOffTheLoopOnlyChecks) {
  publish("1.5.0", newProgram);
  auto o = options();
  o.Auto = [] { return false; };
  // The first check comes almost at once, while the hour-long intervals keep a second one from
  // running during the test.
  o.FirstDelay = std::chrono::milliseconds(1);
  o.Interval = std::chrono::hours(1);
  o.RetryEvery = std::chrono::hours(1);
  auto m = std::move(*Manager::New(o));
  auto ctx = Context::background().withCancel();
  std::thread loop([&] { m->Run(ctx); });
  while (m->Status().LastCheck == TimePoint{}) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Run returns once its context is cancelled, so this has to come before the join.
  ctx.cancel();
  loop.join();
  EXPECT_EQ(m->Status().State, "idle");
  EXPECT_TRUE(m->Status().Available);
  EXPECT_FALSE(m->Status().Auto);
  // The check found 1.5.0, but with Auto answering false the loop must not download it.
  EXPECT_FALSE(fs::exists(o.Dir / kStagedName));
}

}  // namespace
}  // namespace hp::update
