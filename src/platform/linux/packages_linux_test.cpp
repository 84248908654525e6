// The package service path against a stand-in PackageKit on a private session bus started
// here: the real bus names, object paths, methods and signals, with canned answers.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/packages.h"

namespace hp::platform {
namespace {

// dbus-daemon --session on a socket of its own; stopped with the object.
class PrivateBus {
 public:
  // The daemon prints its address as one line on the pipe. If it can't be run, the child exits,
  // the read meets the end of the pipe and address_ stays empty, which SetUp checks. The parent
  // closes its own write end first, as the read would otherwise never see that end.
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);  // its notes about fd limits
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[512];
    std::string line;
    ssize_t n;
    while (line.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0) line.append(buf, n);
    ::close(out[0]);
    if (auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
  }
  ~PrivateBus() {
    // pid_ is -1 when the pipe or fork failed, and kill with -1 would signal every process this
    // user may signal. The waitpid keeps the stopped daemon from staying behind as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The stand-in service. Packages it knows: name -> (package id, installed).
class FakePackageKit {
 public:
  struct Known {
    std::string id;
    bool installed = false;
  };
  // Read by the service thread while it answers a request, so the tests change this and
  // installError only between calls. mu covers calls alone.
  std::map<std::string, Known> known;
  std::string installError;  // non-empty: InstallPackages fails with this
  std::mutex mu;
  std::vector<std::string> calls;  // "Member arg" in order

  // Objects are registered before the name is requested, so a client that sees the name also finds
  // them. The thread starts last and from then on is the one user of bus_ until the destructor has
  // joined it.
  explicit FakePackageKit(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/PackageKit", "org.freedesktop.PackageKit", managerTable, this);
    // A fallback table answers for any path below tx, so /tx/1, /tx/2 and later ones need no
    // registration of their own.
    sd_bus_add_fallback_vtable(bus_, nullptr, "/org/freedesktop/PackageKit/tx", "org.freedesktop.PackageKit.Transaction",
                               transactionTable, nullptr, this);
    if (sd_bus_request_name(bus_, "org.freedesktop.PackageKit", 0) < 0) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        // Waits at most 50 milliseconds, which bounds how long the destructor's join takes once
        // the bus is quiet.
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~FakePackageKit() {
    stop_ = true;
    // Joined before the bus is closed, because the thread uses bus_ up to its last round. There is
    // no thread to join when the constructor returned early.
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  // Returns a copy made under the lock, so a test can walk it while the service thread goes on
  // recording.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }

 private:
  void record(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  static FakePackageKit* self(void* u) { return static_cast<FakePackageKit*>(u); }

  static int createTransaction(sd_bus_message* m, void* u, sd_bus_error*) {
    auto* f = self(u);
    // Counts up before use, so the first transaction is tx/1. The lookup and the install of one
    // request get different paths, and thus separate signals.
    const std::string path = "/org/freedesktop/PackageKit/tx/" + std::to_string(++f->next_);
    f->record("CreateTransaction");
    return sd_bus_reply_method_return(m, "o", path.c_str());
  }
  // Copies the strings and frees what sd-bus allocated. An unreadable list comes back empty.
  static std::vector<std::string> strv(sd_bus_message* m) {
    char** v = nullptr;
    std::vector<std::string> out;
    if (sd_bus_message_read_strv(m, &v) >= 0 && v) {
      for (char** p = v; *p; ++p) {
        out.emplace_back(*p);
        std::free(*p);
      }
      std::free(v);
    }
    return out;
  }
  // Sent from the path the request came in on, since the client matches signals by that path. The
  // trailing 0 is the run time, which the client reads and drops.
  static void finished(sd_bus_message* m, std::uint32_t exit) {
    sd_bus_emit_signal(sd_bus_message_get_bus(m), sd_bus_message_get_path(m), "org.freedesktop.PackageKit.Transaction",
                       "Finished", "uu", exit, 0u);
  }
  static int setHints(sd_bus_message* m, void* u, sd_bus_error*) {
    for (auto& h : strv(m)) self(u)->record("SetHints " + h);
    return sd_bus_reply_method_return(m, "");
  }
  // Package goes out before the method's reply, so the client has to keep signals that arrive
  // while it still waits for that reply. An unknown name gets no Package but still exit 1: the
  // lookup worked and found nothing.
  static int resolve(sd_bus_message* m, void* u, sd_bus_error*) {
    auto* f = self(u);
    std::uint64_t filter = 0;
    sd_bus_message_read(m, "t", &filter);
    for (auto& name : strv(m)) {
      f->record("Resolve " + name + " " + std::to_string(filter));
      if (auto it = f->known.find(name); it != f->known.end())
        sd_bus_emit_signal(sd_bus_message_get_bus(m), sd_bus_message_get_path(m), "org.freedesktop.PackageKit.Transaction",
                           "Package", "uss", it->second.installed ? 1u : 2u, it->second.id.c_str(), "a video tool");
    }
    int r = sd_bus_reply_method_return(m, "");
    finished(m, 1);
    return r;
  }
  // Replies first and then plays out the work as signals: three progress values, then an outcome.
  static int install(sd_bus_message* m, void* u, sd_bus_error*) {
    auto* f = self(u);
    std::uint64_t flags = 0;
    sd_bus_message_read(m, "t", &flags);
    for (auto& id : strv(m)) f->record("InstallPackages " + id + " " + std::to_string(flags));
    int r = sd_bus_reply_method_return(m, "");
    // Starts with 101 to check that the client drops it; just 10 and 50 should reach the callback.
    for (std::uint32_t p : {101u, 10u, 50u}) {
      const char* names[] = {nullptr};
      sd_bus_message* sig = nullptr;
      sd_bus_message_new_signal(sd_bus_message_get_bus(m), &sig, sd_bus_message_get_path(m),
                                "org.freedesktop.DBus.Properties", "PropertiesChanged");
      sd_bus_message_append(sig, "s", "org.freedesktop.PackageKit.Transaction");
      // Status comes before Percentage, so the client must skip a property it doesn't use to reach
      // the one it wants.
      sd_bus_message_append(sig, "a{sv}", 2, "Status", "u", 9u, "Percentage", "u", p);
      sd_bus_message_append_strv(sig, const_cast<char**>(names));
      sd_bus_send(nullptr, sig, nullptr);
      sd_bus_message_unref(sig);
    }
    // The error text has to precede Finished, because the client stops listening once it has seen
    // Finished. Exit 2 is simply not the success value, 1.
    if (!f->installError.empty()) {
      sd_bus_emit_signal(sd_bus_message_get_bus(m), sd_bus_message_get_path(m), "org.freedesktop.PackageKit.Transaction",
                         "ErrorCode", "us", 49u, f->installError.c_str());
      finished(m, 2);
    } else {
      finished(m, 1);
    }
    return r;
  }
  // Only records the call and sends no Finished; the client doesn't wait for one after cancelling.
  static int cancel(sd_bus_message* m, void* u, sd_bus_error*) {
    self(u)->record("Cancel");
    return sd_bus_reply_method_return(m, "");
  }

  // Static because sd-bus keeps using the table after registration. The argument signatures must
  // match what the client appends: "tas" is a 64-bit number and a string list.
  static constexpr sd_bus_vtable managerTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("CreateTransaction", "", "o", createTransaction, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable transactionTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetHints", "as", "", setHints, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Resolve", "tas", "", resolve, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("InstallPackages", "tas", "", install, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Cancel", "", "", cancel, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  // Atomic because the destructor sets it while the service thread reads it.
  std::atomic<bool> stop_{false};
  std::atomic<int> next_{0};
  std::thread thread_;
};

class PackagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without the daemon skips these tests, while a daemon that is there but gives no
    // address fails them.
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    bus = std::make_unique<PrivateBus>();
    ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
    where.address = bus->address();
  }
  // The fixture outlives the test body, so a FakePackageKit made there disconnects before the
  // daemon is stopped.
  std::unique_ptr<PrivateBus> bus;
  PackageService where;
};

TEST_F(PackagesTest, InstallsThroughTheServiceWithProgress) {
  FakePackageKit pk(where.address);
  pk.known["ffmpeg"] = {"ffmpeg;7:5.1.6-0+deb12u1;amd64;debian", false};
  ASSERT_TRUE(PackageServiceAvailable(where));
  // Needs no lock: progress is called on this thread, from inside InstallSystemPackage.
  std::vector<int> seen;
  auto r = InstallSystemPackage(Context::background(), "ffmpeg", [&](int p) { seen.push_back(p); }, where);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, (std::vector<int>{10, 50, 100}));  // 101 means "not known" and is not shown
  // Checks the order as well as the content: hints precede the work in both transactions, and the
  // trailing 2 is the flag value sent with each.
  EXPECT_EQ(pk.seen(), (std::vector<std::string>{"CreateTransaction", "SetHints interactive=true", "Resolve ffmpeg 2",
                                                 "CreateTransaction", "SetHints interactive=true",
                                                 "InstallPackages ffmpeg;7:5.1.6-0+deb12u1;amd64;debian 2"}));
}

TEST_F(PackagesTest, AnswersAndRefusals) {
  FakePackageKit pk(where.address);
  pk.known["ffmpeg"] = {"ffmpeg;5.1;amd64;installed", true};
  auto r = InstallSystemPackage(Context::background(), "ffmpeg", {}, where);
  EXPECT_TRUE(r);
  // The lookup reports info 1, so the client must stop there with success and never ask for an
  // install.
  for (const auto& call : pk.seen()) EXPECT_FALSE(call.starts_with("InstallPackages")) << "installed already";

  r = InstallSystemPackage(Context::background(), "nosuch", {}, where);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the package service doesn't know the package nosuch");

  // Now known but not installed, so the lookup passes and the refusal comes from the install step,
  // with the service's own text in the message.
  pk.known["ffmpeg"] = {"ffmpeg;5.1;amd64;debian", false};
  pk.installError = "Not authorized";
  r = InstallSystemPackage(Context::background(), "ffmpeg", {}, where);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "install ffmpeg: Not authorized");
}

// No FakePackageKit is made, so the bus works but nobody owns the name. That has to surface as
// ErrNoPackageService and not as a general bus error.
TEST_F(PackagesTest, NoServiceOnTheBus) {
  EXPECT_FALSE(PackageServiceAvailable(where));
  auto r = InstallSystemPackage(Context::background(), "ffmpeg", {}, where);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrNoPackageService)) << r.error().message();
}

}  // namespace
}  // namespace hp::platform
