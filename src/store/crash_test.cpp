// A process killed (SIGKILL) in the middle of SyncGames must leave the previous catalog
// intact. The child process runs the real store over the real file; a pass-through SQLite
// VFS in the child only tells the parent when the transaction has written part of its
// frames to the WAL, and then holds the child still so the kill lands mid-transaction.

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "store/store.h"
#include "store/test_util.h"

namespace hp::store {
namespace {

using testing::raw;
using testing::Rows;
using hp::testing::TempDir;

// ---- a VFS that forwards everything to the default one and pauses before a WAL write ----

struct ShimFile {
  // Must stay the first member: SQLite passes around a pointer to this base, and the callbacks
  // cast it back to ShimFile.
  sqlite3_file base;
  // Points into the same allocation, right behind this struct, so it is never freed on its own.
  sqlite3_file* real;
  bool wal;
};

sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gShim;
int gNotifyFd = -1;
// Stays false while the store opens, so WAL writes made by opening don't use up the count.
bool gArmed = false;
int gWalWrites = 0;
// Counting from the moment of arming, 39 WAL writes go through and the 40th is held back. The
// number has to stay well below what the big sync writes, or the commit could already be in the
// file.
constexpr int kPauseBeforeWalWrite = 40;

// SQLite knows only the wrapper, while the default VFS knows only its own file. Each callback has
// to swap one for the other before it forwards.
sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int shimClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int shimRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return real(f)->pMethods->xRead(real(f), p, n, off); }
int shimWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  // The order of the tests matters: the counter moves only for a WAL file and only once armed.
  if (reinterpret_cast<ShimFile*>(f)->wal && gArmed && ++gWalWrites == kPauseBeforeWalWrite) {
    const char c = 'W';
    (void)!::write(gNotifyFd, &c, 1);
    // pause() returns after a handled signal, hence the loop. The write held here never reaches
    // the file.
    for (;;) pause();
  }
  return real(f)->pMethods->xWrite(real(f), p, n, off);
}
int shimTruncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int shimSync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int shimFileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int shimLock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int shimUnlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int shimCheckReserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int shimFileControl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int shimSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int shimDevice(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int shimShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
  return real(f)->pMethods->xShmMap(real(f), pg, sz, extend, pp);
}
int shimShmLock(sqlite3_file* f, int off, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), off, n, flags); }
void shimShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int shimShmUnmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int shimFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) {
  return real(f)->pMethods->xFetch(real(f), off, n, pp);
}
int shimUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

// Version 3 tells SQLite that the shared memory and fetch callbacks exist, and WAL mode normally
// relies on the shared memory ones. The entries are positional and must follow the order of the
// SQLite struct.
const sqlite3_io_methods kShimMethods = {
    3,           shimClose,         shimRead,       shimWrite,     shimTruncate,   shimSync,
    shimFileSize, shimLock,         shimUnlock,     shimCheckReserved, shimFileControl, shimSectorSize,
    shimDevice,  shimShmMap,        shimShmLock,    shimShmBarrier, shimShmUnmap,   shimFetch,
    shimUnfetch,
};

int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* sf = reinterpret_cast<ShimFile*>(f);
  // The default VFS builds its file in the bytes after the wrapper, which installShim reserves
  // through szOsFile.
  sf->real = reinterpret_cast<sqlite3_file*>(sf + 1);
  sf->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = gReal->xOpen(gReal, name, sf->real, flags, outFlags);
  // SQLite calls xClose whenever pMethods is set, even after a failed open, so a failure must
  // leave it null.
  sf->base.pMethods = rc == SQLITE_OK ? &kShimMethods : nullptr;
  return rc;
}

void installShim() {
  gReal = sqlite3_vfs_find(nullptr);
  // Starts as a copy of the default VFS, so everything apart from the name, file size and open
  // call goes straight to the original functions.
  gShim = *gReal;
  gShim.zName = "hp-crash-shim";
  gShim.szOsFile = static_cast<int>(sizeof(ShimFile)) + gReal->szOsFile;
  gShim.xOpen = shimOpen;
  // The 1 makes the shim the default, so the store picks it up without having to name a VFS.
  sqlite3_vfs_register(&gShim, 1);
}

// ---- the test ----

std::vector<Game> catalog(int n, const std::string& titlePrefix) {
  std::vector<Game> rows;
  for (int i = 0; i < n; ++i) {
    Game g;
    // Stores alternate by number, so 200 games split into 100 for each.
    g.Store = i % 2 ? "steam" : "gog";
    g.StoreID = std::to_string(i);
    g.Title = titlePrefix + std::to_string(i);
    // The padding makes rows large, so the sync touches many pages and writes plenty of WAL
    // frames. The id depends only on the number, so a second catalog with another prefix renames
    // the same games.
    g.InstallDir = "/games/" + std::string(200, 'd') + std::to_string(i);
    g.Launch = R"({"via":"Steam","args":")" + std::string(200, 'a') + R"("})";
    g.AddedAt = 100;
    g.ArtSources = R"({"cover":["https://img/)" + std::to_string(i) + R"(.jpg"]})";
    rows.push_back(std::move(g));
  }
  return rows;
}

TEST(StoreCrash, KilledMidSyncLeavesThePreviousCatalog) {
  TempDir dir;
  const Context ctx = Context::background();
  std::vector<Game> before;
  {
    auto s = Store::Open(ctx, dir.path);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->SyncGames(ctx, catalog(200, "old "), std::vector<std::string>{"gog", "steam"}, 1000));
    before = s->ListGames(ctx, true, std::nullopt).value();
    ASSERT_EQ(before.size(), 200u);
    // Closed before the fork, because an SQLite connection must not be carried into a child
    // process.
    ASSERT_TRUE(s->Close());
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: the same program, a fresh connection, a big rescan that renames every old
    // game, adds thousands and marks the rest not installed.
    close(fds[0]);
    gNotifyFd = fds[1];
    installShim();
    auto s = Store::Open(ctx, dir.path);
    // Leaves through _exit so that the child doesn't run the test program's own cleanup a second
    // time.
    if (!s) _exit(2);
    gArmed = true;
    auto r = s->SyncGames(ctx, catalog(1500, "new "), std::vector<std::string>{"gog", "steam"}, 2000);
    // Either letter means that the sync returned without being held, which the parent treats as a
    // failed setup.
    const char c = r ? 'D' : 'E';
    (void)!::write(fds[1], &c, 1);
    _exit(0);
  }

  // With the parent's copy of the write end closed, a child that dies early ends the pipe. The
  // read then gets nothing and got stays 0, without waiting out the two minutes.
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  const int ready = poll(&p, 1, 120'000);
  char got = 0;
  if (ready == 1) (void)!::read(fds[0], &got, 1);
  close(fds[0]);
  // Comes before the checks, so a failing assertion can't leave a paused child behind.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, 'W') << "the child did not stop inside the transaction (ready=" << ready << ")";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The killed transaction left frames in the WAL, but no commit.
  const auto wal = dir.path / "hearthplay.db-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  // Proves that part of the transaction did reach the disk. Without it, the unchanged catalog
  // below would prove little.
  EXPECT_GT(std::filesystem::file_size(wal), 32u * 1024u);

  // Opening makes SQLite recover the WAL, which ignores frames that no commit follows.
  auto s = Store::Open(ctx, dir.path);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ListGames(ctx, true, std::nullopt).value(), before);
  // None is hidden, and all 200 still wait for art and metadata because neither pass has run.
  EXPECT_EQ(s->CountGames(ctx).value(), (GameCounts{{{"gog", 100}, {"steam", 100}}, 0, 200, 200}));
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(raw(dir.path / "hearthplay.db", "PRAGMA integrity_check"), (Rows{{"ok"}}));
}

}  // namespace
}  // namespace hp::store
