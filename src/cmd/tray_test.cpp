// The tray icon of the real program, seen by a panel: a private session bus started here,
// with a stand-in for the panel's StatusNotifierWatcher and for the notification server,
// both speaking the real interfaces on threads of their own. The program is started with
// -background on the test run's display.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/tempdir.h"
#include "ui/ui.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace hp::cmd {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hp::testing::TempDir;

// Polls every 50 ms and stops at the first true result, so a condition may store what it found for
// the caller. The condition is tried once more after the deadline, so a change during the last
// sleep still counts, and a limit of zero still gets one check.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// A file that doesn't exist yet reads as an empty string, so callers can poll the log or print it
// in a failure message before the program has created it.
std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A process in a group of its own, killed with the group on every way out.
class Child {
 public:
  // Both pointer arrays are filled before fork because the panel's thread may be running by then,
  // and a forked copy of a threaded process may make only async-signal-safe calls until it execs.
  // They point into the by-value parameters, which live until the constructor returns. `argv[0]`
  // must be a path, as execve does no PATH search; a failed exec shows as exit status 127.
  Child(std::vector<std::string> argv, std::vector<std::string> env, int stdoutFd = -1) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    // Close-on-exec applies to this descriptor but not to the copies dup2 makes, so the new
    // program keeps 0, 1 and 2 without an extra one.
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    // The group is set on both sides of the fork. Whichever process runs first, the group exists
    // before the parent can send a signal to `-pid_`.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(devnull, 0);
      ::dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
      ::dup2(devnull, 2);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(devnull);
  }
  // Once the child has been reaped its number may belong to another process, so `exited_` keeps
  // the destructor from signalling it. The negative pid reaches helpers in the same group as well.
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Gives the exit status, 128 plus the signal number for a killed process (SIGKILL, 9, gives
  // 137), or -1 at the deadline. A timeout leaves the child running; the destructor deals with it
  // later.
  int waitExit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        ::kill(-pid_, SIGKILL);  // anything it left in its group
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }
  bool running() {
    return !exited_ && ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A session bus of this test's own.
class PrivateBus {
 public:
  // Starts the daemon with its standard output on a pipe and blocks until the first line arrives.
  // The parent closes its own write end first; otherwise a daemon that failed to start would leave
  // the read waiting forever instead of ending it. In that case, or when no pipe can be made, the
  // address is left empty, which the test checks.
  PrivateBus() {
    int p[2];
    if (::pipe(p) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
        env, p[1]);
    ::close(p[1]);
    std::string line;
    // Read byte by byte up to the newline: the daemon keeps its end open while it lives, so
    // waiting for end of file would hang.
    char c;
    // The daemon prints its address once it listens.
    while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(p[0]);
    address_ = line;
  }
  const std::string& address() const { return address_; }

 private:
  // Owns the daemon, which `--nofork` keeps as the direct child, so destroying the bus kills it.
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

// GDBus checks incoming calls against this description before they reach `onCall`, so the argument
// types here have to agree with the format strings used there.
const char* kWatcherXML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface></node>)";

// The inputs of Notify add up to `susssasa{sv}i`, which is what `onCall` unpacks; a change to one
// needs the same change to the other.
const char* kNotificationsXML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface></node>)";

// The panel's side: the StatusNotifierWatcher and a notification server, answering on a
// thread and main context of their own (libnotify's calls block the program's loop, so the
// answers must not depend on it).
class Panel {
 public:
  // Returns only after the thread has made its first connection attempt, so `loop_` is set and
  // `ok()` has its answer. `started_` means that the attempt is over, not that it succeeded.
  explicit Panel(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { loop(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return started_; });
  }
  // Quitting the loop lets the thread close the connection and free its GLib objects itself. The
  // join has to come before the members it uses are destroyed.
  ~Panel() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }

  // The bus name and object path which together address one tray icon.
  struct Item {
    std::string sender, path;
  };
  // Returns a copy, because the panel's thread may append while the test is looking at the list.
  std::vector<Item> items() {
    std::lock_guard lk(mu_);
    return items_;
  }
  // One "summary|body" string for each Notify call, in order of arrival; a restart of the panel
  // keeps them.
  std::vector<std::string> notifications() {
    std::lock_guard lk(mu_);
    return notes_;
  }
  bool ok() {
    std::lock_guard lk(mu_);
    return ok_;
  }

  // The panel restarts: its bus connection goes and comes back, the items forgotten.
  void restart() {
    // Done on the panel's thread, which owns the connection, and finished when this returns. The
    // list is emptied while disconnected, so a registration that follows the new connection can't
    // be wiped by it.
    run([this] {
      disconnect();
      {
        // Held for the clearing alone: `connect()` locks the same non-recursive mutex and would
        // deadlock.
        std::lock_guard lk(mu_);
        items_.clear();
      }
      connect();
    });
  }

 private:
  // Runs `f` on the panel's thread and waits for it. The wait is also what lets the job refer to
  // this function's local variables.
  void run(std::function<void()> f) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto* job = new std::function<void()>([&] {
      f();
      // Notifying with the lock held keeps the waiter from returning, and so destroying `cv`,
      // while notify_all is still at work.
      std::lock_guard lk(m);
      done = true;
      cv.notify_all();
    });
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer p) {
          (*static_cast<std::function<void()>*>(p))();
          // Makes the job run once. A repeat would use local variables of a `run` that has already
          // returned.
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
  }

  // The thread's whole life: set up the context, connect, report to the constructor, serve calls
  // until the destructor quits the loop, then release things in reverse order.
  void loop() {
    context_ = g_main_context_new();
    // Must precede `connect()`: GDBus delivers calls for an object to the context that was the
    // thread's default when the object was registered.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    connect();
    {
      std::lock_guard lk(mu_);
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    disconnect();
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Opens a connection that is not shared with other users of the bus in this process, so that
  // closing it really gives up the names. The objects are registered before the names are
  // requested, so a client that sees a name appear finds something behind it.
  void connect() {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      if (err) g_error_free(err);
      return;
    }
    static const GDBusInterfaceVTable vtable = {&Panel::onCall, &Panel::onGet, nullptr, {}};
    for (auto [xml, path] : {std::pair{kWatcherXML, "/StatusNotifierWatcher"}, {kNotificationsXML, "/org/freedesktop/Notifications"}}) {
      // The registration takes its own reference to the interface, so the parsed node can be
      // released right after. Index 0 is enough because each XML text declares a single interface.
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
      ids_.push_back(g_dbus_connection_register_object(conn_, path, node->interfaces[0], &vtable, this, nullptr, nullptr));
      g_dbus_node_info_unref(node);
    }
    // Stays true only if both requests are answered with 1, meaning this connection now owns the
    // name. A failed call leaves `code` at 0, and a name held by someone else is answered with 3;
    // either makes the result false.
    bool owned = true;
    for (auto name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "RequestName", g_variant_new("(su)", name, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      guint32 code = 0;
      if (r) {
        g_variant_get(r, "(u)", &code);
        g_variant_unref(r);
      }
      owned = owned && code == 1;
    }
    std::lock_guard lk(mu_);
    ok_ = owned;
  }

  // Does nothing without a connection, so it can follow a failed `connect()`.
  void disconnect() {
    if (!conn_) return;
    for (auto id : ids_) g_dbus_connection_unregister_object(conn_, id);
    ids_.clear();
    // Closing makes the bus drop both names, which is how the program can notice that the panel
    // has gone.
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    conn_ = nullptr;
  }

  // Serves both objects, telling calls apart by method name alone. Each branch has to answer the
  // invocation, or the caller would wait until its timeout.
  static void onCall(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar* iface, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* p = static_cast<Panel*>(self);
    std::string m = method;
    if (m == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // `&s` borrows the text from `params`, so the item below takes copies. From sender ":1.5",
      // "/a/b" becomes {":1.5", "/a/b"}, while "org.x.y" becomes {"org.x.y",
      // "/StatusNotifierItem"}, the default path.
      g_variant_get(params, "(&s)", &service);
      // An item names either its object path (then the sender is its bus name) or its bus name.
      Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
      {
        std::lock_guard lk(p->mu_);
        p->items_.push_back(item);
      }
      // Name and path are joined without a separator, as in ":1.5/a/b", the same form that `onGet`
      // lists.
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", iface, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (item.sender + item.path).c_str()), nullptr);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "RegisterStatusNotifierHost") {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter *actions, *hints;
      gint32 timeout;
      // The strings are borrowed, but the two iterators are allocated for the caller and have to
      // be freed even though nothing reads them.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      guint32 id = 0;
      {
        std::lock_guard lk(p->mu_);
        p->notes_.push_back(std::string(summary) + "|" + body);
        // The count after adding, so ids start at 1; zero is not a valid notification id.
        // `replaces` is not looked at, so a replacement adds an entry too.
        id = guint32(p->notes_.size());
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    } else {
      // GDBus has already turned away methods missing from the XML, so what arrives here is
      // CloseNotification, which needs an empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                         gpointer self) {
    auto* p = static_cast<Panel*>(self);
    std::string name = prop;
    // Tells an item that there is a host to display it.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // The one property left is RegisteredStatusNotifierItems, since GDBus passes on only names
    // declared in the XML.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : p->items()) g_variant_builder_add(&b, "s", (i.sender + i.path).c_str());
    return g_variant_builder_end(&b);
  }

  std::string address_;
  std::thread thread_;
  // This and the next three belong to the panel's thread; the destructor also reads `loop_`, which
  // is set before the constructor returns.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::vector<guint> ids_;
  // Guards the flags and lists below, which the panel's thread writes and the test reads.
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool ok_ = false;
  std::vector<Item> items_;
  std::vector<std::string> notes_;
};

// What a panel reads off an item and does with its menu, over a connection of its own.
class PanelClient {
 public:
  // The blocking calls made here wait on the test's thread, while the panel keeps answering the
  // program on its own.
  explicit PanelClient(const std::string& address) {
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~PanelClient() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  // Reads one property as text. A failed call, or a value that is neither a string nor an object
  // path, gives an empty string; "Title" is the first kind and "Menu" the second.
  std::string property(const Panel::Item& item, const char* name) {
    GVariant* r = g_dbus_connection_call_sync(conn_, item.sender.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!r) return "";
    GVariant* v = nullptr;
    // Unpacking adds a reference to the inner value, so both it and the reply are released once
    // the text has been copied.
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
  // The menu's entries (separators left out) as label and id.
  std::vector<std::pair<std::string, int>> menu(const Panel::Item& item) {
    std::vector<std::pair<std::string, int>> out;
    auto path = property(item, "Menu");
    if (path.empty()) return out;
    const gchar* none[] = {nullptr};
    // Asks for the tree below entry 0, the root, to unlimited depth (-1); an empty name list means
    // all properties. The reply holds a revision and then the root entry, whose third part is its
    // list of children.
    GVariant* r = g_dbus_connection_call_sync(conn_, item.sender.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii^as)", 0, -1, none), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                              nullptr, nullptr);
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child comes wrapped in a variant of its own and has to be unwrapped before its fields
      // can be read.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      GVariant* sub = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
      const gchar* label = nullptr;
      const gchar* type = nullptr;
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "type", "&s", &type);
      // An entry without a label is kept with an empty one, so it still counts towards the size
      // the test expects. The text is copied here, before `props` is released.
      if (!(type && std::string(type) == "separator")) out.emplace_back(label ? label : "", id);
      g_variant_unref(props);
      g_variant_unref(sub);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }
  // True means that the program answered the event, not that its effect is visible yet, so the
  // test waits for the effect separately.
  bool click(const Panel::Item& item, int id) {
    auto path = property(item, "Menu");
    GVariant* r = g_dbus_connection_call_sync(conn_, item.sender.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

// The program's window on the display, found by its title.
class XWindows {
 public:
  XWindows() : d_(XOpenDisplay(nullptr)) {}
  ~XWindows() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // The mapped window titled "Hearthplay" of process `pid` (other tests on the same display
  // may show windows of that title), or 0.
  Window shown(pid_t pid) {
    // Searches the whole tree, because a window manager may put the program's window inside a
    // frame of its own. IsViewable requires the ancestors to be mapped too, so a hidden window
    // gives 0.
    Window found = 0;
    walk(DefaultRootWindow(d_), [&](Window w) {
      XWindowAttributes a;
      if (!found && XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable && title(w) == "Hearthplay" &&
          ownerPID(w) == pid)
        found = w;
    });
    return found;
  }
  // What the window manager's close button does.
  void close(Window w) {
    // This asks the program to close the window rather than destroying it, which leaves the
    // program free to hide it instead. An empty event mask sends the message to the client that
    // created the window.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    // Sends the request now instead of leaving it in Xlib's output buffer.
    XFlush(d_);
  }

 private:
  // Empty for a window that has no name or has just gone.
  std::string title(Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(d_, w, &name) && name) out = name;
    if (name) XFree(name);
    return out;
  }
  long ownerPID(Window w) {
    Atom type;
    int format;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    // Xlib hands out 32-bit properties as an array of `long`, even where that is 64 bits wide,
    // hence the cast. A missing or odd property leaves -1, which matches no process.
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &left, &data) == Success && data && n == 1 && format == 32)
      pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
  }
  // Visits the windows below `w`, parents before children, but not `w` itself. One that vanishes
  // during the walk is passed over.
  void walk(Window w, const std::function<void(Window)>& f) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      f(kids[i]);
      walk(kids[i], f);
    }
    if (kids) XFree(kids);
  }
  Display* d_;
};

// Xlib's default handler ends the process on an error; with this one the failing request just
// reports failure to its caller.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// The bus and the panel come first because the icon needs them when the program starts. Locals are
// destroyed in reverse order, so after a failed assertion the program is killed before the panel
// and the bus go.
TEST(Tray, MenuShowsTheWindowComesBackWithThePanelAndQuits) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display (the test run starts Xvfb and sets DISPLAY)";
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  XSetErrorHandler(ignoreXErrors);  // windows may go while they are looked at
  XWindows x;
  ASSERT_TRUE(x.ok());

  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  Panel panel(bus.address());
  ASSERT_TRUE(panel.ok());

  TempDir runtime, data;
  // GTK and WebKit keep process-long caches they never free; the leak check of sanitizer
  // builds is told so.
  auto supp = data.path.parent_path() / (data.path.filename().string() + ".supp");
  // By default a reported leak makes the process exit with a non-zero status, which would fail the
  // exit check at the end. The temporary stream is closed by the end of the statement, so the file
  // is complete before the program starts.
  std::ofstream(supp) << "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
                         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libfontconfig.so\n"
                         "leak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libX11.so\n"
                         "leak:libepoxy.so\nleak:libayatana\nleak:libdbusmenu\nleak:libnotify.so\nleak:libgdk_pixbuf\n"
                         "leak:_dl_init\nleak:ERR_clear_error\nleak:RAND_get0_primary\nleak:RAND_get0_private\n"
                         "leak:RAND_get0_public\n";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Inherited values are left out rather than followed by a second entry, since a lookup usually
    // finds the first of two. DISPLAY stays, as the window needs it.
    if (!v.starts_with("XDG_RUNTIME_DIR=") && !v.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !v.starts_with("LSAN_OPTIONS="))
      env.emplace_back(v);
  }
  env.push_back("XDG_RUNTIME_DIR=" + runtime.path.string());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  env.push_back("LSAN_OPTIONS=suppressions=" + supp.string() + ":print_suppressions=0");
  // Without `-portable`, `run` refuses a start that isn't headless. Port 0 lets the system pick a
  // free one, so the test can't collide with another server.
  Child program({HP_HEARTHPLAY_BIN, "-portable", "-background", "-data", data.path.string(), "-addr", "127.0.0.1:0"}, env);

  // The icon registers with the panel, and says what the PC is doing.
  ASSERT_TRUE(waitFor([&] { return !panel.items().empty(); }, 90s)) << readFile(data.path / "hearthplay.log");
  auto item = panel.items().front();
  PanelClient client(bus.address());
  // The data folder is new, so nobody has an account yet.
  EXPECT_EQ(client.property(item, "Title"), "Hearthplay \u2014 Needs setup");
  auto menu = client.menu(item);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].first, "Open Hearthplay");
  EXPECT_EQ(menu[1].first, "Open in browser");
  EXPECT_EQ(menu[2].first, "Quit");

  // -background: the tray alone until asked.
  std::this_thread::sleep_for(2s);
  // An absence can't be waited for, so the fixed pause above gives a wrongly shown window time to
  // appear.
  EXPECT_EQ(x.shown(program.pid()), 0u);
  ASSERT_TRUE(client.click(item, menu[0].second));
  Window w = 0;
  // The assignment inside the condition keeps the window found by the successful poll, for closing
  // below.
  ASSERT_TRUE(waitFor([&] { return (w = x.shown(program.pid())) != 0; }, 60s));

  // Closing hides it and says once where the program went.
  x.close(w);
  ASSERT_TRUE(waitFor([&] { return x.shown(program.pid()) == 0; }, 30s));
  ASSERT_TRUE(waitFor([&] { return !panel.notifications().empty(); }, 30s));
  EXPECT_EQ(panel.notifications().front(), "Hearthplay|" + std::string(ui::TrayHintText));
  EXPECT_TRUE(fs::exists(data.path / "tray-hint-shown"));
  ASSERT_TRUE(client.click(item, menu[0].second));
  ASSERT_TRUE(waitFor([&] { return (w = x.shown(program.pid())) != 0; }, 60s));
  x.close(w);
  ASSERT_TRUE(waitFor([&] { return x.shown(program.pid()) == 0; }, 30s));
  std::this_thread::sleep_for(1s);
  // The second close must add nothing; the pause before it gives an unwanted notification time to
  // arrive.
  EXPECT_EQ(panel.notifications().size(), 1u);

  // The panel restarts: the icon registers again by itself.
  panel.restart();
  ASSERT_TRUE(panel.ok());
  // The restart emptied the list, so an entry here is a new registration. The item and its menu
  // are read afresh, as names, paths and ids needn't be the same.
  ASSERT_TRUE(waitFor([&] { return !panel.items().empty(); }, 60s));
  item = panel.items().front();
  menu = client.menu(item);
  ASSERT_EQ(menu.size(), 3u);

  // Quit ends the program in order.
  ASSERT_TRUE(client.click(item, menu[2].second));
  // Zero alone doesn't prove an orderly end, so the log is checked for the shutdown message as
  // well.
  EXPECT_EQ(program.waitExit(60s), 0);
  EXPECT_NE(readFile(data.path / "hearthplay.log").find("shutting down"), std::string::npos);
}

}  // namespace
}  // namespace hp::cmd
