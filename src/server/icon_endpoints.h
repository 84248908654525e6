#pragma once
// The application icon, drawn by the server in any accent colour (SVG, and PNG in the sizes
// home screens ask for), and the web manifest whose icon links wear the accent of whoever is
// signed in on that browser. Both routes are public: browsers fetch them outside the app's
// own requests.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "server/accounts.h"
#include "server/endpoint_group.h"
#include "server/frame.h"
#include "server/webfiles.h"

namespace hp::server {

inline constexpr std::string_view kDefaultAccent = "7C9CFF";

// Six hexadecimal digits, any case.
bool isAccent(std::string_view hex);
// The icon in a 32-unit square: the accent as a rounded square, four dark dots.
std::string iconSVG(std::string_view hex);
// The same design as an n × n PNG without rounded corners (home screens cut their own shape),
// each pixel blending the accent and the dots' colour by how much of it the dots cover.
Result<std::string> iconPNG(std::string_view hex, int n);

class IconEndpoints final : public RoutesOf<IconEndpoints> {
 public:
  // Without `sessions` or `auth` every browser gets the default accent.
  IconEndpoints(SessionLookup* sessions, auth::Service* auth, std::shared_ptr<const WebFiles> web);

  static std::span<const Route<IconEndpoints>> Routes();

  // The accent of the person signed in with the request's session cookie, upper case; the
  // default for anyone else.
  std::string accentFor(const Request& r) const;

 private:
  void handleIcon(ResponseWriter& w, Request& r);
  void handleManifest(ResponseWriter& w, Request& r);

  SessionLookup* sessions_;
  auth::Service* auth_;
  std::shared_ptr<const WebFiles> web_;
};

}  // namespace hp::server
