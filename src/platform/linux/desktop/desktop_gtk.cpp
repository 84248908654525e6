// The desktop on GTK 3: WebKitGTK for the windows, a StatusNotifierItem (Ayatana
// AppIndicator) for the tray, libnotify for notifications. Every call here runs on the
// thread that runs the GTK loop; post() and quit() are the ways in from other threads.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "platform/desktop.h"

namespace hp::platform {
namespace {

// Takes ownership of e and frees it, so the caller must not use it afterwards. A null e is
// accepted and gives, for example, "script: unknown error".
Error gerror(GError* e, std::string_view what) {
  Error err(fmt::format("{}: {}", what, e ? e->message : "unknown error"));
  if (e) g_error_free(e);
  return err;
}

// Heap-held work for g_idle_add: runs once, then is freed.
gboolean runPosted(gpointer p) {
  (*static_cast<std::function<void()>*>(p))();
  // Removing the source after one run makes GLib call freePosted, which deletes the function that
  // has just run.
  return G_SOURCE_REMOVE;
}
void freePosted(gpointer p) { delete static_cast<std::function<void()>*>(p); }

// The heap copy belongs to the GLib source from here on. Adding a source is allowed from other
// threads, while the work runs on the thread that iterates the default main context. Default
// priority puts it ahead of ordinary idle work, so redraws can't starve it.
void postWork(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(work)), freePosted);
}

// The page calls its functions through one message handler that answers each call.
constexpr const char* kHandler = "hearthplay";

// Builds the script that defines one window function per entry, each a wrapper round a message to
// onMessage. For a function "add", the page's add(1, 2) posts {"name":"add","args":[1,2]} and
// returns a promise. A good reply is JSON text, parsed into the result; a refusal is thrown again
// as an Error with a readable message. Doubled braces are fmt's escape for single ones, and
// dumping the names as JSON gives a correctly quoted array literal.
std::string bindingScript(const std::vector<std::pair<std::string, PageFunction>>& functions) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& [name, fn] : functions) names.push_back(name);
  return fmt::format(
      "(() => {{ const h = window.webkit.messageHandlers.{0};"
      " for (const name of {1}) window[name] = (...args) => h.postMessage(JSON.stringify({{name, args}}))"
      ".then((t) => JSON.parse(t), (e) => {{ throw new Error(e && e.message ? e.message : String(e)); }}); }})();",
      kHandler, names.dump());
}

// The GTK window and this object can end in either order. When the user closes the window,
// onDestroy clears the pointers and the object lives on, its methods doing nothing or answering
// with an error. When the object goes first, the destructor takes the window with it. Signal
// handlers get the raw object as user data, so it must stay at one address.
class GtkWindowImpl : public Window {
 public:
  explicit GtkWindowImpl(WindowOptions o) : opts_(std::move(o)) {}
  // Handlers are disconnected first because gtk_widget_destroy emits "destroy", and onDestroy must
  // not run on an object being taken apart. After a close by the user the pointers are already
  // null and nothing is left to do.
  ~GtkWindowImpl() override {
    if (manager_) g_signal_handlers_disconnect_by_data(manager_, this);
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      if (view_) g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(window_);
    }
  }

  // The message handler and the user script must be in place before the page is loaded in the last
  // step, or the page could start without its functions. The window itself stays hidden until
  // show().
  Result<void> create() {
    WebKitWebsiteDataManager* data = nullptr;
    if (!opts_.storageDir.empty()) {
      auto dir = opts_.storageDir.string();
      data = webkit_website_data_manager_new("base-data-directory", (dir + "/data").c_str(), "base-cache-directory",
                                             (dir + "/cache").c_str(), nullptr);
    } else {
      // Without a storage directory, cookies, local storage and cache stay in memory and are gone
      // with the data manager.
      data = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference by now, so the local one can go.
    g_object_unref(data);
    manager_ = webkit_user_content_manager_new();
    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager_, nullptr));
    g_object_unref(context);
    g_object_unref(manager_);  // the view holds it
    if (!view_) return fail("couldn't make the web view");

    WebKitSettings* s = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kHandler, nullptr))
      return fail("couldn't bind the window's functions");
    // The detail after the colons limits the signal to one handler name, which must match the name
    // registered above and the one used in bindingScript.
    g_signal_connect(manager_, fmt::format("script-message-with-reply-received::{}", kHandler).c_str(),
                     G_CALLBACK(&GtkWindowImpl::onMessage), this);
    // The semicolon and line break close the start script, so neither a missing semicolon nor a
    // trailing line comment in it can swallow the bindings.
    std::string script = opts_.startScript + ";\n" + bindingScript(opts_.functions);
    // Injected at document start, so the page's own scripts can call the functions from their
    // first line; top frame only, so embedded frames don't get them.
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, us);
    webkit_user_script_unref(us);
    // Nothing but our own document: links and navigations away are refused.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::onPolicy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkWindowImpl::onContextMenu), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::onLoadChanged), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_icon_name(GTK_WINDOW(window_), "applications-games");
    // One minimum above zero is enough to make the window resizable. With both at zero it is fixed
    // at width by height.
    if (opts_.minWidth > 0 || opts_.minHeight > 0) {
      GdkGeometry g{};
      g.min_width = opts_.minWidth;
      g.min_height = opts_.minHeight;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
    } else {
      // GTK shrinks a window that can't be resized to its requested size and ignores the default
      // size, so the size has to be requested here.
      gtk_widget_set_size_request(window_, opts_.width, opts_.height);
      gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    }
    // The container takes over the view's floating reference, so destroying the window also ends
    // the view.
    gtk_container_add(GTK_CONTAINER(window_), view_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::onDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::onDestroy), this);
    gtk_widget_show(view_);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view_), opts_.page.c_str(), nullptr);
    return ok();
  }

  void show() override {
    if (!window_) return;
    gtk_widget_show(window_);
    // Showing alone would leave a minimised window minimised, and presenting it asks for it to be
    // raised and focused.
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }
  void hide() override {
    if (window_) gtk_widget_hide(window_);
  }
  bool visible() const override { return window_ && gtk_widget_get_visible(window_); }
  // Takes the same path as the title bar's close button, through onDelete, so onCloseRequest can
  // still refuse.
  void requestClose() override {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }

  // Runs script in the page and hands its result to done as JSON text. Calls made before the page
  // has loaded are queued and replayed by onLoadChanged in the order they came. On a closed window
  // done is called at once with an error; otherwise the answer comes later, on the GTK thread.
  void evaluate(std::string script, std::function<void(Result<std::string>)> done) override {
    if (!view_) return done(fail("the window is closed"));
    if (!loaded_) {
      afterLoad_.push_back([this, script = std::move(script), done = std::move(done)]() mutable {
        evaluate(std::move(script), std::move(done));
      });
      return;
    }
    // The script is placed inside an expression, so it must be one expression and not a list of
    // statements. Awaiting it means a promise is settled first: "Promise.resolve(1 + 1)" gives the
    // text "2".
    std::string body = "return JSON.stringify(await (" + script + "));";
    // WebKit's C callback can carry one pointer, so done moves to the heap; the callback below
    // takes it into a unique_ptr that frees it on both the error and the success path.
    auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view_), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::function<void(Result<std::string>)>> cb(static_cast<std::function<void(Result<std::string>)>*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) return (*cb)(fail(gerror(err, "script")));
          // JSON.stringify yields undefined for a value with no JSON form, such as undefined
          // itself or a function. Answering "null" keeps the text parseable.
          char* s = jsc_value_is_undefined(v) ? g_strdup("null") : jsc_value_to_string(v);
          std::string text = s ? s : "";
          g_free(s);
          g_object_unref(v);
          (*cb)(text);
        },
        cb);
  }

  // Saves the visible part of the page, not its full scroll height, as a PNG. The job outlives
  // this call because the snapshot arrives later; the callback owns it and calls done once on
  // whichever path it leaves.
  void capture(std::filesystem::path png, std::function<void(Result<void>)> done) override {
    struct job {
      std::string path;
      std::function<void(Result<void>)> done;
    };
    if (!view_) return done(fail("the window is closed"));
    auto* j = new job{png.string(), std::move(done)};
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(view_), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<job> j(static_cast<job*>(p));
          GError* err = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!surface) return j->done(fail(gerror(err, "capture the window")));
          auto st = cairo_surface_write_to_png(surface, j->path.c_str());
          cairo_surface_destroy(surface);
          if (st != CAIRO_STATUS_SUCCESS) return j->done(failf("write {}: {}", j->path, cairo_status_to_string(st)));
          j->done(ok());
        },
        j);
  }

 private:
  // A FALSE return lets GTK go on to destroy the window, which leads to onDestroy. Without an
  // onCloseRequest the window simply closes.
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (!w->opts_.onCloseRequest) return FALSE;
    return w->opts_.onCloseRequest() ? FALSE : TRUE;  // TRUE keeps the window
  }

  // The widgets are on their way out, so the pointers are cleared here; the null checks in show(),
  // evaluate(), capture() and the destructor depend on it.
  static void onDestroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->manager_) g_signal_handlers_disconnect_by_data(w->manager_, w);
    w->window_ = nullptr;
    w->view_ = nullptr;
    w->manager_ = nullptr;
  }

  // Answers one call from the page, by value or by error, so that the page's promise settles.
  // Functions run right here on the GTK thread, so a slow one holds up the whole interface.
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    auto answerError = [&](const std::string& msg) { webkit_script_message_reply_return_error_message(reply, msg.c_str()); };
    // With exceptions turned off, bad JSON parses to a discarded value that is not an object. That
    // test has to come first, since indexing an array or a string by key would throw; a missing
    // key reads as null and fails the type checks.
    nlohmann::json call = nlohmann::json::parse(text, nullptr, false);
    if (!call.is_object() || !call["name"].is_string() || !call["args"].is_array()) {
      answerError("bad call");
      return TRUE;
    }
    const std::string name = call["name"];
    for (const auto& [n, fn] : w->opts_.functions) {
      if (n != name) continue;
      Result<nlohmann::json> r = fail("something went wrong on the PC");
      // An exception must not travel up through GTK's C code, so it becomes an error the page can
      // show.
      try {
        r = fn(call["args"]);
      } catch (const std::exception& e) {
        r = fail(e.what());
      }
      if (!r) {
        answerError(r.error().message());
      } else {
        JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), r->dump().c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      }
      return TRUE;
    }
    answerError("no such function: " + name);
    return TRUE;
  }

  // TRUE means the decision has been made here; FALSE leaves it to WebKit's default handling.
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
    // Navigation is let through until loaded_ is set, because the load_html call in create()
    // passes here as well. New windows are refused at any time.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && static_cast<GtkWindowImpl*>(self)->loaded_) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    // Only selected text keeps a menu (to copy it); reload, inspect and the like go.
    if (!webkit_hit_test_result_context_is_selection(hit)) return TRUE;
    // Removing an item changes the menu's own list, so the loop walks a shallow copy. Freeing the
    // copy frees its nodes and leaves the items alone.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i; i = i->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(i->data);
      if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_COPY)
        webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    return FALSE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (ev != WEBKIT_LOAD_FINISHED || w->loaded_) return;
    // Set before the queue is replayed: each queued entry calls evaluate() again and would
    // otherwise just be queued once more.
    w->loaded_ = true;
    auto pending = std::move(w->afterLoad_);
    for (auto& f : pending) f();
  }

  WindowOptions opts_;
  // Null before create() gets to them and again after onDestroy, which is how the other methods
  // tell that there is no window.
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  WebKitUserContentManager* manager_ = nullptr;
  bool loaded_ = false;
  std::vector<std::function<void()>> afterLoad_;
};

// A tray icon with a menu built once from the options. Menu handlers hold pointers back to this
// object and its slots, so both must stay where they are while the menu exists.
class IndicatorTray : public Tray {
 public:
  explicit IndicatorTray(TrayOptions o) : opts_(std::move(o)) {
    indicator_ = app_indicator_new(opts_.id.c_str(), "applications-games", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    menu_ = gtk_menu_new();
    // A new menu has a floating reference. Sinking it gives this object a reference of its own,
    // which the destructor drops after destroying the widget.
    g_object_ref_sink(menu_);
    for (size_t i = 0; i < opts_.menu.size(); ++i) {
      const auto& e = opts_.menu[i];
      // An empty label stands for a separator, which gets no slot and no handler.
      GtkWidget* item = e.label.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.label.c_str());
      if (!e.label.empty()) {
        // Slots are allocated one by one because GTK keeps their addresses, and a growing vector
        // of plain slots would move them.
        slots_.push_back(std::make_unique<slot>(slot{this, i}));
        g_signal_connect(item, "activate", G_CALLBACK(&IndicatorTray::onActivate), slots_.back().get());
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      if (i == 0) first_ = item;
    }
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The first menu entry doubles as the action for a middle click on the icon.
    if (first_) app_indicator_set_secondary_activate_target(indicator_, first_);
    app_indicator_set_title(indicator_, opts_.title.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~IndicatorTray() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  void setTitle(std::string_view text) override {
    std::string t(text);
    app_indicator_set_title(indicator_, t.c_str());
  }

 private:
  TrayOptions opts_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* first_ = nullptr;
  struct slot {
    IndicatorTray* tray;
    size_t index;
  };
  static void onActivate(GtkMenuItem*, gpointer p) {
    auto* s = static_cast<slot*>(p);
    // The index refers to opts_.menu, separators included, so that list must not change after
    // construction. An entry without an action does nothing.
    if (auto& a = s->tray->opts_.menu[s->index].action) a();
  }
  std::vector<std::unique_ptr<slot>> slots_;
};

class GtkDesktop : public Desktop {
 public:
  ~GtkDesktop() override {
    if (notifyReady_) notify_uninit();
  }
  void post(std::function<void()> work) override { postWork(std::move(work)); }
  // Returns at once if quit() came first. If quit() comes just after this check, the work it
  // posted is still waiting and ends the loop as soon as it starts.
  void run() override {
    if (!quitting_.load()) gtk_main();
  }
  void quit() override {
    quitting_.store(true);
    // gtk_main_quit belongs on the GTK thread and needs a running loop, hence the post and the
    // level check.
    postWork([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  Result<std::unique_ptr<Window>> openWindow(WindowOptions o) override {
    auto w = std::make_unique<GtkWindowImpl>(std::move(o));
    if (auto r = w->create(); !r) return fail(r.error());
    return std::unique_ptr<Window>(std::move(w));
  }

  std::unique_ptr<Tray> openTray(TrayOptions o) override { return std::make_unique<IndicatorTray>(std::move(o)); }

  Result<void> notify(std::string_view title, std::string_view text) override {
    // libnotify is started by the first notification, and a failed start is tried again on the
    // next call. The destructor shuts it down only if it did start.
    if (!notifyReady_ && !(notifyReady_ = notify_init("Hearthplay"))) return fail("notifications: can't start");
    std::string t(title), b(text);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), "applications-games");
    GError* err = nullptr;
    gboolean shown = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!shown) return fail(gerror(err, "notification"));
    return ok();
  }

  void message(std::string_view text, MessageKind kind) override {
    std::string t(text);
    // The text goes in as an argument to "%s", so a percent sign in it is not read as a format.
    // gtk_dialog_run blocks the caller but runs a nested loop, so posted work can run while the
    // dialog is open.
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                          kind == MessageKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", t.c_str());
    gtk_window_set_title(GTK_WINDOW(d), "Hearthplay");
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
  }

  bool confirm(std::string_view text) override {
    std::string t(text);
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", t.c_str());
    gtk_window_set_title(GTK_WINDOW(d), "Hearthplay");
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    // Closing the dialog without choosing gives a different response and so counts as no.
    bool yes = gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_YES;
    gtk_widget_destroy(d);
    return yes;
  }

  Result<void> setClipboard(std::string_view text) override {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!c) return fail("open clipboard: not available");
    std::string t(text);
    gtk_clipboard_set_text(c, t.c_str(), static_cast<gint>(t.size()));
    gtk_clipboard_store(c);  // stays after the program ends, where a clipboard manager runs
    return ok();
  }

  Result<void> openURL(std::string_view url) override {
    std::string u(url);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) return fail(gerror(err, "open " + u));
    return ok();
  }

  Result<void> openPath(const std::filesystem::path& path) override {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
    if (!uri) return fail(gerror(err, "open " + path.string()));
    bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &err);
    g_free(uri);
    if (!opened) return fail(gerror(err, "open " + path.string()));
    return ok();
  }

  // GTK_THEME wins when set and not empty: "Adwaita:dark" gives Dark and "Adwaita" gives Light.
  // Otherwise the GTK settings decide, and they can give only Dark or Unknown, since a theme name
  // without "dark" in it is not taken as a sign of a light one.
  ColorScheme colorScheme() const override {
    auto darkName = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
      return s.find("dark") != std::string::npos;
    };
    if (const char* theme = std::getenv("GTK_THEME"); theme && *theme)
      return darkName(theme) ? ColorScheme::Dark : ColorScheme::Light;
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return ColorScheme::Unknown;
    gboolean preferDark = FALSE;
    gchar* name = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &name, nullptr);
    bool dark = preferDark || (name && darkName(name));
    g_free(name);
    return dark ? ColorScheme::Dark : ColorScheme::Unknown;
  }

 private:
  // Atomic because quit() may be called from a thread other than the one in run().
  std::atomic<bool> quitting_{false};
  bool notifyReady_ = false;
};

}  // namespace

// Returns null when there is no usable display and puts the reason in why, which may itself be
// null. An empty DISPLAY or WAYLAND_DISPLAY counts as unset. gtk_init_check reports failure where
// gtk_init would end the program.
std::unique_ptr<Desktop> OpenDesktop(Error* why) {
  auto set = [why](std::string text) {
    if (why) *why = Error(std::move(text));
    return nullptr;
  };
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wl || !*wl)) return set("no display");
  if (!gtk_init_check(nullptr, nullptr)) return set("the display can't be opened");
  return std::make_unique<GtkDesktop>();
}

}  // namespace hp::platform
