#pragma once
// The game library as the browser sees it: the list, single games with their art links, the
// pictures themselves, the library status, a rescan, and hiding games.

#include <cstdint>
#include <span>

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
};

}  // namespace hp::server
