/*
 * Parses the command line from left to right against one table of specs, filling in a copy of the
 * caller's defaults. The same table produces the usage text, so the names accepted and the names
 * listed agree. Options with a value are stored through the spec's set function, switches through
 * boolField, which looks the name up again. A new switch therefore needs both a table entry and a
 * boolField branch, because parseOptions dereferences the pointer it returns. Parsing stops at the
 * first error, help request or non-option.
 */
#include "cmd/options.h"

#include <fmt/format.h>

#include <functional>
#include <optional>

namespace hp::cmd {

namespace {

// A switch leaves set null. An option with a value must supply it, since the parser calls it
// without checking.
struct Spec {
  const char* name;
  bool isBool;
  const char* help;
  std::function<void(Options&, const std::string&)> set;
  std::function<std::string(const Options&)> shownDefault;  // empty = none shown
};

// Accepts these exact spellings only, so "yes" and "tRUE" fail. On failure out is left as it was.
bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return out = true, true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return out = false, true;
  return false;
}

const std::vector<Spec>& specs() {
  static const std::vector<Spec> table = {
      {"addr", false, "address to listen on", [](Options& o, const std::string& v) { o.addr = v; },
       [](const Options& o) { return o.addr; }},
      {"data", false, "folder for the database, key and log", [](Options& o, const std::string& v) { o.data = v; },
       [](const Options& o) { return o.data; }},
      {"name", false, "name shown on the sign-in screen", [](Options& o, const std::string& v) { o.name = v; },
       [](const Options& o) { return o.name; }},
      {"headless", true, "run without the window", nullptr, nullptr},
      {"portable", true, "run from here without offering to install", nullptr, nullptr},
      {"background", true, "start with no window, tray icon only", nullptr, nullptr},
      {"uninstall", true, "remove Hearthplay from this PC", nullptr, nullptr},
      {"elevated-setup", true, "(internal) firewall rules and controller driver; needs administrator rights", nullptr,
       nullptr},
      {"remove-firewall", true, "(internal) with --elevated-setup: remove the firewall rules instead", nullptr, nullptr},
      {"driver", false, "(internal) with --elevated-setup: path of the controller driver installer to run",
       [](Options& o, const std::string& v) { o.driver = v; }, nullptr},
      {"after-update", true, "(internal) restarted by the updater; wait for the old copy to exit", nullptr, nullptr},
      {"first-run", true, "(internal) first launch after installing", nullptr, nullptr},
  };
  return table;
}

bool* boolField(Options& o, const std::string& name) {
  if (name == "headless") return &o.headless;
  if (name == "portable") return &o.portable;
  if (name == "background") return &o.background;
  if (name == "uninstall") return &o.uninstall;
  if (name == "elevated-setup") return &o.elevatedSetup;
  if (name == "remove-firewall") return &o.removeFirewall;
  if (name == "after-update") return &o.afterUpdate;
  if (name == "first-run") return &o.firstRun;
  return nullptr;
}

}  // namespace

// Each entry takes two lines, such as "  -addr string" and then the indented help text. An empty
// default is left out instead of being shown as empty quotes.
std::string usageText(const Options& defaults) {
  std::string out = "Usage of hearthplay:\n";
  for (const auto& s : specs()) {
    out += fmt::format("  -{}{}\n    \t{}", s.name, s.isBool ? "" : " string", s.help);
    if (s.shownDefault) {
      auto d = s.shownDefault(defaults);
      if (!d.empty()) out += fmt::format(" (default \"{}\")", d);
    }
    out += "\n";
  }
  return out;
}

ParseResult parseOptions(const std::vector<std::string>& args, const Options& defaults) {
  ParseResult r;
  // Options absent from the command line keep the caller's values.
  r.options = defaults;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an empty argument ends the options too. Arguments from there on are not read,
    // and the outcome stays Ok.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    // Strips at most two dashes, so "---addr" leaves "-addr" and is refused below.
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    // Has to come before the syntax check, which would reject the empty body that "--" leaves.
    if (a == "--") break;
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      r.outcome = ParseOutcome::Error;
      r.error = "bad flag syntax: " + a;
      return r;
    }
    std::optional<std::string> value;
    // Splits at the first '=', so "-name=a=b" gives "a=b". "-name=" gives an empty value that
    // still counts as present and does not take the next argument.
    if (auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (body == "h" || body == "help") {
      r.outcome = ParseOutcome::Help;
      return r;
    }
    const Spec* spec = nullptr;
    for (const auto& s : specs())
      if (body == s.name) spec = &s;
    if (!spec) {
      r.outcome = ParseOutcome::Error;
      r.error = "flag provided but not defined: -" + body;
      return r;
    }
    // A switch never consumes the next argument: "-headless false" turns headless on and then
    // stops at "false". Switching it off takes "-headless=false".
    if (spec->isBool) {
      bool v = true;
      if (value && !parseBool(*value, v)) {
        r.outcome = ParseOutcome::Error;
        r.error = fmt::format("invalid boolean value \"{}\" for -{}", *value, body);
        return r;
      }
      *boolField(r.options, body) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        r.outcome = ParseOutcome::Error;
        r.error = "flag needs an argument: -" + body;
        return r;
      }
      // The next argument is taken even if it starts with a dash, so "-name -headless" sets the
      // name to "-headless". The increment keeps it from being parsed again.
      value = args[++i];
    }
    spec->set(r.options, *value);
  }
  return r;
}

}  // namespace hp::cmd
