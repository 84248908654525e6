/*
 * Ties a process to the game by comparing its executable's path with the install folder as plain
 * text. normDir brings the folder into a form that ends in one separator, and belongsToGame and
 * under match against that form. WaitForGame polls the front window and returns a gameProc whose
 * folder is already normalised, as GameRunning needs it. GameInFront instead builds a callback
 * that keeps its own window query and last answer behind a mutex.
 */
#include "platform/foreground.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/text.h"

namespace hp::platform {
namespace {

// Programs that are never the game, by lower-case file name: the store clients, browsers
// and desktop shells that may sit in front or run from inside a game folder.
constexpr std::array kExcluded = {
    // Windows
    "explorer.exe", "steam.exe", "steamwebhelper.exe", "epicgameslauncher.exe", "galaxyclient.exe",
    "galaxyclient helper.exe", "hearthplay.exe", "msedge.exe", "chrome.exe", "firefox.exe", "searchhost.exe",
    "shellexperiencehost.exe", "startmenuexperiencehost.exe", "lockapp.exe", "applicationframehost.exe",
    // Linux
    "steam", "steamwebhelper", "hearthplay", "chromium", "chrome", "google-chrome", "msedge", "firefox",
    "firefox-esr", "firefox-bin", "gnome-shell", "plasmashell", "kwin_x11", "kwin_wayland", "xfdesktop",
    "xfce4-panel", "nautilus"};

// A backslash anywhere or a leading drive letter decides, so "d:/games" counts as Windows although
// it has only forward slashes.
bool windowsStyle(std::string_view p) {
  if (p.find('\\') != std::string_view::npos) return true;
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

// Lexical cleaning with one separator: the volume ("c:", or the "\\" of a share) and the
// root are kept, "." dropped, ".." removes the element before it (never above the root).
std::string clean(std::string_view p, char sep) {
  std::string volume;
  if (sep == '\\') {
    if (p.size() >= 2 && p[1] == ':') {
      volume = std::string(p.substr(0, 2));
      p.remove_prefix(2);
    } else if (p.starts_with("\\\\")) {
      // One leading backslash is kept here and the second stays in p as the root, so a share path
      // comes out with both.
      volume = "\\";
      p.remove_prefix(1);
    }
  }
  const bool rooted = !p.empty() && p[0] == sep;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find(sep, i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // Without a root, a ".." that has nothing left to remove is kept: "a/../../b" gives "../b",
      // while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = volume;
  if (rooted) out += sep;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool under(std::string_view exePath, std::string_view dir) {
  // A closing backslash marks dir as a Windows path, which normDir has already made lower-case, so
  // only the executable's path is folded here. The closing separator also makes the prefix test
  // stop at a whole folder name.
  if (dir.ends_with('\\')) return lower(exePath).starts_with(dir);
  return exePath.starts_with(dir);
}

}  // namespace

std::string normDir(std::string_view path) {
  if (path.empty()) return {};
  const bool win = windowsStyle(path);
  const char sep = win ? '\\' : '/';
  std::string p(path);
  // clean splits on a single separator, so the slashes must be unified before it runs.
  if (win) std::replace(p.begin(), p.end(), '/', '\\');
  std::string out = clean(p, sep);
  while (!out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  if (win) out = lower(out);
  return out + sep;
}

std::string_view fileName(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool belongsToGame(std::string_view exePath, std::string_view dir) {
  const std::string name = lower(fileName(exePath));
  // Tested before the folder, so a launcher is refused even when dir is empty and would otherwise
  // accept it.
  if (std::find(kExcluded.begin(), kExcluded.end(), name) != kExcluded.end()) return false;
  if (dir.empty()) return true;
  return under(exePath, dir);
}

Result<gameProc> WaitForGame(const Context& ctx, std::string_view title, std::string_view installDir,
                             const Logger& log) {
  const std::string dir = normDir(installDir);
  const std::uint32_t own = CurrentProcessId();
  std::unique_ptr<ForegroundQuery> query;
  do {
    // The desktop may not be there yet (a session that starts before the display does).
    if (!query) {
      if (auto q = ForegroundQuery::open()) query = std::move(*q);
    }
    // In a do-while, continue jumps to the condition, so a skipped round still sleeps and still
    // notices that ctx has ended.
    if (!query) continue;
    auto w = query->active(true);
    if (!w || w->pid == 0 || w->pid == own) continue;
    const std::string path = ProcessPath(w->pid);
    if (path.empty()) continue;
    if (belongsToGame(path, dir) && w->fullscreen) {
      log.info("the game is full screen", {{"game", title}, {"program", fileName(path)}});
      return gameProc{w->pid, dir};
    }
  } while (ctx.sleep(std::chrono::milliseconds(300)));
  return fail(ctx.err());
}

std::function<bool()> GameInFront(std::string_view installDir, SteadyNow now) {
  struct State {
    std::mutex mu;
    std::string dir;
    std::uint32_t own = 0;
    SteadyNow now;
    std::unique_ptr<ForegroundQuery> query;
    bool evaluated = false;
    bool answer = false;
    std::chrono::steady_clock::time_point at{};
  };
  // std::function needs a copyable callable, and the mutex and query are not; copies of the
  // callback therefore share this one state.
  auto s = std::make_shared<State>();
  s->dir = normDir(installDir);
  s->own = CurrentProcessId();
  s->now = now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); });
  return [s] {
    // Held during the system calls too, because a query must not be used by two threads at once.
    std::lock_guard lk(s->mu);
    const auto t = s->now();
    if (s->evaluated && t - s->at <= std::chrono::milliseconds(150)) return s->answer;
    s->evaluated = true;
    s->at = t;
    // Set before the checks below, so an early return leaves a false answer that is also reused
    // for the next 150 ms.
    s->answer = false;
    if (!s->query) {
      if (auto q = ForegroundQuery::open()) s->query = std::move(*q);
      else return false;
    }
    auto w = s->query->active(false);
    if (!w || w->pid == 0 || w->pid == s->own) return false;
    const std::string path = ProcessPath(w->pid);
    if (!path.empty()) s->answer = belongsToGame(path, s->dir);
    return s->answer;
  };
}

bool GameRunning(const gameProc& game) {
  if (game.Dir.empty()) return ProcessAlive(game.PID);
  auto pids = ListProcesses();
  if (!pids) return true;
  for (auto pid : *pids) {
    const std::string path = ProcessPath(pid);
    // A process whose path can't be read is passed over and doesn't count as the game.
    if (!path.empty() && under(path, game.Dir)) return true;
  }
  return false;
}

}  // namespace hp::platform
