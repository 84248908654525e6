#pragma once
// Collections and overrides: everyone sees the collections holding games they may see;
// admins make, rename, order and fill them, and give a game their own title and pictures.
// Every change is audited once the library has made it.

#include <span>

#include "library/library.h"
#include "server/audit.h"
#include "server/endpoint_group.h"
#include "server/frame.h"
#include "server/household_rules.h"

namespace hp::server {

class CollectionEndpoints final : public RoutesOf<CollectionEndpoints> {
 public:
  CollectionEndpoints(Frame& frame, library::Service& lib, const HouseholdRules& household, AuditTrail audit);

  static std::span<const Route<CollectionEndpoints>> Routes();
  std::span<const ErrorAnswer> errorAnswers() const override;

 private:
  void handleCollections(ResponseWriter& w, Request& r);
  void handleCreateCollection(ResponseWriter& w, Request& r);
  void handleReorderCollections(ResponseWriter& w, Request& r);
  void handleRenameCollection(ResponseWriter& w, Request& r);
  void handleDeleteCollection(ResponseWriter& w, Request& r);
  void handleCollectionAdd(ResponseWriter& w, Request& r);
  void handleCollectionRemove(ResponseWriter& w, Request& r);
  void collectionMember(ResponseWriter& w, Request& r, bool add);

  // override_endpoints.cpp
  void handleGameOverrides(ResponseWriter& w, Request& r);
  void handleSetGameTitle(ResponseWriter& w, Request& r);
  void handleUploadArt(ResponseWriter& w, Request& r);
  void handleResetArt(ResponseWriter& w, Request& r);

  Frame& frame_;
  library::Service& lib_;
  const HouseholdRules& household_;
  AuditTrail audit_;
};

}  // namespace hp::server
