// The package service is PackageKit, asked over D-Bus; polkit asks the person at the PC.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/packages.h"

namespace hp::platform {
namespace {

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kPath = "/org/freedesktop/PackageKit";
constexpr const char* kManager = "org.freedesktop.PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";
// PackageKit's bit fields and enumerations.
constexpr std::uint64_t kFilterNone = 1ULL << 1;
// The same number as kFilterNone, 2, but from another set of bits: this one goes with
// InstallPackages, the other with Resolve.
constexpr std::uint64_t kOnlyTrusted = 1ULL << 1;
constexpr std::uint32_t kExitSuccess = 1;
constexpr std::uint32_t kInfoInstalled = 1;

// Flushes first, so messages still waiting to be sent go out before the connection is dropped.
struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
struct SlotCloser {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotCloser>;
struct MessageCloser {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageCloser>;

// r is a negative errno, the way sd-bus returns failures, and is negated for strerror: -13 reads
// "Permission denied".
Error errnoText(std::string_view what, int r) { return Error(fmt::format("{}: {}", what, std::strerror(-r))); }

// An empty address means the system bus. Any other address is dialled directly, which is how the
// tests reach their private bus.
Result<BusPtr> connect(const PackageService& where) {
  sd_bus* b = nullptr;
  if (where.address.empty()) {
    if (int r = sd_bus_open_system(&b); r < 0) return fail(errnoText("system bus", r));
    return BusPtr(b);
  }
  if (int r = sd_bus_new(&b); r < 0) return fail(errnoText("bus", r));
  // Owned from here on, so a failure in the steps below still releases the half-made connection.
  BusPtr bus(b);
  int r = sd_bus_set_address(b, where.address.c_str());
  // Makes sd-bus greet the bus daemon and get a unique name, as calls routed by service name need.
  // It has to be set before the start.
  if (r >= 0) r = sd_bus_set_bus_client(b, 1);
  if (r >= 0) r = sd_bus_start(b);
  if (r < 0) return fail(errnoText("bus " + where.address, r));
  return bus;
}

// A failed call: the service missing altogether is ErrNoPackageService.
Error callError(std::string_view what, const sd_bus_error& e, int r) {
  if (sd_bus_error_has_name(&e, SD_BUS_ERROR_SERVICE_UNKNOWN) || sd_bus_error_has_name(&e, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
    return ErrNoPackageService;
  // The text is copied out of e, so callers can free e afterwards. An error without a message
  // falls back to the errno text.
  if (e.message) return Error(fmt::format("{}: {}", what, e.message));
  return errnoText(what, r);
}

// What one transaction has said so far.
struct Transaction {
  // Filled in by begin, which also gives the signal handlers this struct's address, so a
  // Transaction must not be moved or copied after that.
  std::string path;
  bool finished = false;
  // Stays 0 until a readable Finished arrives. 0 isn't kExitSuccess, so an outcome that was never
  // learned counts as a failure.
  std::uint32_t exit = 0;
  std::string error;
  std::vector<std::pair<std::uint32_t, std::string>> packages;  // info, package id
  // Borrowed, so the function must outlive the transaction. Null or an empty function means no
  // progress is reported.
  const std::function<void(int)>* percent = nullptr;
  // Releasing a slot removes its match, so no handler is called with a pointer to a destroyed
  // Transaction.
  std::vector<SlotPtr> slots;
};

int onPackage(sd_bus_message* m, void* user, sd_bus_error*) {
  auto* t = static_cast<Transaction*>(user);
  std::uint32_t info = 0;
  const char* id = nullptr;
  const char* summary = nullptr;
  // id points into the message, which sd-bus frees later; the vector keeps a copy.
  if (sd_bus_message_read(m, "uss", &info, &id, &summary) >= 0 && id) t->packages.emplace_back(info, id);
  return 0;
}

int onErrorCode(sd_bus_message* m, void* user, sd_bus_error*) {
  auto* t = static_cast<Transaction*>(user);
  std::uint32_t code = 0;
  const char* details = nullptr;
  // Only keeps the text; the wait goes on until Finished. Without details, code 49 becomes "error
  // 49".
  if (sd_bus_message_read(m, "us", &code, &details) >= 0) t->error = details ? details : fmt::format("error {}", code);
  return 0;
}

int onFinished(sd_bus_message* m, void* user, sd_bus_error*) {
  auto* t = static_cast<Transaction*>(user);
  std::uint32_t exit = 0, runtime = 0;
  // An unreadable message still ends the wait, since runStep would otherwise loop until ctx ended.
  if (sd_bus_message_read(m, "uu", &exit, &runtime) >= 0) t->exit = exit;
  t->finished = true;
  return 0;
}

int onProperties(sd_bus_message* m, void* user, sd_bus_error*) {
  auto* t = static_cast<Transaction*>(user);
  const char* iface = nullptr;
  // The body opens with the name of the interface that changed, followed by a dictionary of
  // property names and variants.
  if (sd_bus_message_read(m, "s", &iface) < 0 || !iface || std::strcmp(iface, kTransaction) != 0) return 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) break;
    std::uint32_t value = 0;
    // A dictionary entry can be left only once its value has been consumed, so the values of other
    // keys are skipped explicitly. A failed read or skip gives up on the rest of this signal.
    if (key && std::strcmp(key, "Percentage") == 0 && sd_bus_message_read(m, "v", "u", &value) >= 0) {
      if (value <= 100 && t->percent && *t->percent) (*t->percent)(static_cast<int>(value));  // 101: not known
    } else if (sd_bus_message_skip(m, "v") < 0) {
      break;
    }
    sd_bus_message_exit_container(m);
  }
  return 0;
}

// A new transaction, listened to before anything is asked of it.
Result<void> begin(sd_bus* bus, Transaction& t) {
  // Leaves t with a path and four matches, ready for one runStep. The handlers don't run here but
  // later, when runStep processes the bus.
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kService, kPath, kManager, "CreateTransaction", &e, &reply, "");
  if (r < 0) {
    auto err = callError("package service", e, r);
    sd_bus_error_free(&e);
    return fail(err);
  }
  MessagePtr owned(reply);
  const char* path = nullptr;
  if (sd_bus_message_read(reply, "o", &path) < 0 || !path) return fail("package service: unreadable transaction");
  t.path = path;
  struct Signal {
    const char* iface;
    const char* member;
    sd_bus_message_handler_t fn;
  };
  static constexpr Signal signals[] = {{kTransaction, "Package", onPackage},
                                       {kTransaction, "ErrorCode", onErrorCode},
                                       {kTransaction, "Finished", onFinished},
                                       {"org.freedesktop.DBus.Properties", "PropertiesChanged", onProperties}};
  // A signal sent while no match exists isn't delivered to this connection. If Finished were
  // missed that way, runStep would wait until ctx ended.
  for (const auto& s : signals) {
    sd_bus_slot* slot = nullptr;
    // Matched by the transaction's own path: signals come from the service's unique name.
    if (int m = sd_bus_match_signal(bus, &slot, nullptr, t.path.c_str(), s.iface, s.member, s.fn, &t); m < 0)
      return fail(errnoText("package service: listen", m));
    t.slots.emplace_back(slot);
  }
  // Allows polkit to prompt the person. The list is null-terminated, as append_strv expects.
  const char* hints[] = {"interactive=true", nullptr};
  sd_bus_message* msg = nullptr;
  r = sd_bus_message_new_method_call(bus, &msg, kService, t.path.c_str(), kTransaction, "SetHints");
  if (r >= 0) r = sd_bus_message_append_strv(msg, const_cast<char**>(hints));
  // Takes msg before r is checked, so a failed append frees it too; if msg was never made, the
  // pointer is null and frees nothing.
  MessagePtr hintMsg(msg);
  if (r >= 0) r = sd_bus_call(bus, msg, 0, &e, nullptr);
  if (r < 0) {
    auto err = callError("package service: hints", e, r);
    sd_bus_error_free(&e);
    return fail(err);
  }
  return ok();
}

// Calls `member` (a 64-bit flag set and one string list) and waits until the transaction has
// finished, cancelling it when ctx ends.
Result<void> runStep(const Context& ctx, sd_bus* bus, Transaction& t, const char* member, std::uint64_t flags,
                     const std::string& item) {
  // Needs a t that has been through begin. Success means only that Finished arrived, so the caller
  // still has to check t.exit.
  sd_bus_message* msg = nullptr;
  int r = sd_bus_message_new_method_call(bus, &msg, kService, t.path.c_str(), kTransaction, member);
  MessagePtr owned(msg);
  const char* items[] = {item.c_str(), nullptr};
  if (r >= 0) r = sd_bus_message_append(msg, "t", flags);
  if (r >= 0) r = sd_bus_message_append_strv(msg, const_cast<char**>(items));
  sd_bus_error e = SD_BUS_ERROR_NULL;
  // Waits for the method's reply, not for the work. Signals that arrive meanwhile are queued by
  // sd-bus and reach the handlers in the loop below.
  if (r >= 0) r = sd_bus_call(bus, msg, 0, &e, nullptr);
  if (r < 0) {
    auto err = callError(fmt::format("package service: {}", member), e, r);
    sd_bus_error_free(&e);
    return fail(err);
  }
  while (!t.finished) {
    // Checked on every round, so a busy stream of signals can't hold off a cancellation. The
    // result of Cancel is ignored because ctx's error is what gets reported.
    if (ctx.done()) {
      (void)sd_bus_call_method(bus, kService, t.path.c_str(), kTransaction, "Cancel", nullptr, nullptr, "");
      return fail(ctx.err());
    }
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail(errnoText("package service", r));
    // Something was handled and more may be queued, so process again; waiting is right only once
    // it returns 0.
    if (r > 0) continue;
    // The limit is in microseconds: with no traffic, an ended ctx is noticed after about 0.2
    // seconds. An interrupted wait just goes round again.
    r = sd_bus_wait(bus, 200'000);
    if (r < 0 && r != -EINTR) return fail(errnoText("package service", r));
  }
  return ok();
}

}  // namespace

bool PackageServiceAvailable(const PackageService& where) {
  auto bus = connect(where);
  if (!bus) return false;
  // An int and not a bool, because sd-bus writes a D-Bus boolean as an int.
  int has = 0;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", nullptr, &reply, "s", kService) >= 0) {
    sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
  }
  if (has) return true;
  // Not running yet, but started on the first call.
  reply = nullptr;
  if (sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListActivatableNames", nullptr, &reply, "") < 0)
    return false;
  MessagePtr owned(reply);
  char** names = nullptr;
  if (sd_bus_message_read_strv(reply, &names) < 0 || !names) return false;
  bool found = false;
  for (char** n = names; *n; ++n) {
    // The loop runs on after a match because the strings are ours to free, along with the array
    // that holds them.
    found = found || std::strcmp(*n, kService) == 0;
    std::free(*n);
  }
  std::free(names);
  return found;
}

Result<void> InstallSystemPackage(const Context& ctx, const std::string& name, const std::function<void(int)>& percent,
                                  const PackageService& where) {
  HP_TRY(auto bus, connect(where));
  // The first transaction turns the name into a package id and the second installs that id. Both
  // are declared after bus, so their matches are released before the connection closes.
  Transaction resolve;
  HP_CHECK(begin(bus.get(), resolve));
  HP_CHECK(runStep(ctx, bus.get(), resolve, "Resolve", kFilterNone, name));
  if (resolve.exit != kExitSuccess)
    return failf("the package service couldn't look up {}: {}", name,
                 resolve.error.empty() ? "it gave up" : resolve.error);
  std::string id;
  for (const auto& [info, pkg] : resolve.packages) {
    // An installed match wins wherever it stands: for (2, a), (1, b) this returns success on b,
    // though a was already picked as the candidate. Progress isn't called in that case.
    if (info == kInfoInstalled) return ok();
    if (id.empty()) id = pkg;
  }
  if (id.empty()) return failf("the package service doesn't know the package {}", name);

  Transaction install;
  // Set before begin so that the first progress signal already finds it. The lookup leaves it null
  // and reports nothing.
  install.percent = &percent;
  HP_CHECK(begin(bus.get(), install));
  HP_CHECK(runStep(ctx, bus.get(), install, "InstallPackages", kOnlyTrusted, id));
  if (install.exit != kExitSuccess)
    return failf("install {}: {}", name, install.error.empty() ? "the package service gave up" : install.error);
  // The service may finish without reporting 100: after 10 and 50 the caller still sees 100. If
  // the service did report it, the caller sees it twice.
  if (percent) percent(100);
  return ok();
}

}  // namespace hp::platform
