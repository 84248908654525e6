#pragma once
// The game library as the browser sees it: the list, single games with their art links, the
// pictures themselves, the library status, a rescan, and hiding games.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "library/library.h"
#include "server/audit.h"
#include "server/endpoint_group.h"
#include "server/frame.h"
#include "server/household_rules.h"

namespace hp::server {

// A game as the browser gets it: the library's JSON plus "art", kind -> picture link carrying
// the art version.
nlohmann::json toGameJSON(const library::Game& g);
// Answers 200 with the game as an admin sees it (hidden included, no collection filter).
void writeGame(const Frame& frame, library::Service& lib, ResponseWriter& w, const Request& r, std::int64_t id);

// The game list as sent to one view of the library at one catalog version: the JSON text, its
// coded forms and the tag of its content. Answers still being sent keep an entry alive after
// a newer one replaced it.
struct GameList {
  std::uint64_t version = 0;
  std::string tag;
  std::shared_ptr<const std::string> plain, gzip, br;  // gzip and br empty when they don't pay
};

// The encoded game lists by view. A view is everything the list depends on besides the
// catalog: whether hidden games are in it and which collections limit it. (A field that
// differs from person to person would make the person part of the view.)
class GameListCache {
 public:
  static std::string viewKey(const GameQuery& q);
  // The entry of that view made at exactly `version`, or null.
  std::shared_ptr<const GameList> find(const std::string& view, std::uint64_t version) const;
  // Keeps `list` unless the view already holds one of a later version.
  void put(const std::string& view, std::shared_ptr<const GameList> list);
  std::size_t size() const;
  // Held while a list is made, so that the phones that all ask after a change wait for one
  // encoding instead of making one each on two cores.
  std::mutex& making() { return making_; }

 private:
  static constexpr std::size_t kMaxViews = 64;
  mutable std::mutex mu_;
  std::mutex making_;
  std::map<std::string, std::shared_ptr<const GameList>, std::less<>> lists_;
};

class LibraryEndpoints final : public RoutesOf<LibraryEndpoints> {
 public:
  LibraryEndpoints(Frame& frame, library::Service& lib, const HouseholdRules& household, AuditTrail audit);

  static std::span<const Route<LibraryEndpoints>> Routes();
  std::span<const ErrorAnswer> errorAnswers() const override;

 private:
  void handleGames(ResponseWriter& w, Request& r);
  void handleGame(ResponseWriter& w, Request& r);
  void handleArt(ResponseWriter& w, Request& r);
  void handleLibraryStatus(ResponseWriter& w, Request& r);
  void handleRescan(ResponseWriter& w, Request& r);
  void handleUpdateGame(ResponseWriter& w, Request& r);

  Frame& frame_;
  library::Service& lib_;
  const HouseholdRules& household_;
  AuditTrail audit_;
  GameListCache lists_;
};

}  // namespace hp::server
