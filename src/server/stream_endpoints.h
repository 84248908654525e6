#pragma once
// The stream endpoints: readiness and who plays, starting a stream (the browser's offer in,
// the PC's answer out), stopping it, and the two admin jobs that fetch what streaming needs.

#include <span>

#include "core/context.h"
#include "library/library.h"
#include "server/audit.h"
#include "server/endpoint_group.h"
#include "server/frame.h"
#include "server/household_rules.h"
#include "stream/stream.h"

namespace hp::server {

class StreamEndpoints final : public RoutesOf<StreamEndpoints> {
 public:
  // `bg` outlives requests: the downloads run on after the request that asked for them.
  StreamEndpoints(Frame& frame, stream::Manager& streams, library::Service& lib, const HouseholdRules& household,
                  AuditTrail audit, Context bg);

  static std::span<const Route<StreamEndpoints>> Routes();
  std::span<const ErrorAnswer> errorAnswers() const override;

 private:
  void handleStreamStatus(ResponseWriter& w, Request& r);
  void handleStreamStart(ResponseWriter& w, Request& r);
  void handleStreamStop(ResponseWriter& w, Request& r);
  void handleDownloadFFmpeg(ResponseWriter& w, Request& r);
  void handleInstallDriver(ResponseWriter& w, Request& r);

  Frame& frame_;
  stream::Manager& streams_;
  library::Service& lib_;
  const HouseholdRules& household_;
  AuditTrail audit_;
  Context bg_;
};

}  // namespace hp::server
