// Collections as the library hands them out: names cleaned and checked here, the store's
// "no row" turned into the library's not-found.

#include <algorithm>

#include "core/printable.h"
#include "library/library.h"
#include "library/scan.h"
#include "store/store.h"

namespace hp::library {

namespace {

// Takes the row by value so that callers can move it in and its name and game IDs are moved on,
// not copied.
Collection fromRow(store::Collection c) { return Collection{c.ID, std::move(c.Name), std::move(c.GameIDs)}; }

}  // namespace

Result<std::string> cleanCollectionName(std::string_view name) {
  // Cleaning comes before trimming, because it turns tabs and line breaks into spaces: "\tRetro\n"
  // becomes " Retro " and then "Retro".
  std::string clean(trim(printableText(name)));
  // Characters, not bytes: a name of 40 accented letters is fine.
  const auto chars = codePoints(clean);
  // Counted on the cleaned text, so a name made only of control characters or blanks has length 0
  // and is refused, and surrounding blanks do not use up the 40.
  if (chars < 1 || chars > 40) return fail(ErrBadName);
  return clean;
}

nlohmann::json toJSON(const Collection& c) { return {{"id", c.ID}, {"name", c.Name}, {"gameIds", c.GameIDs}}; }

Result<std::vector<Collection>> Service::Collections(const Context& ctx) {
  HP_TRY(auto rows, store_.Collections(ctx));
  std::vector<Collection> out;
  out.reserve(rows.size());
  // Keeps the order in which the store returned the rows.
  for (auto& r : rows) out.push_back(fromRow(std::move(r)));
  return out;
}

Result<Collection> Service::CreateCollection(const Context& ctx, std::string_view name) {
  // A bad name is refused before the store is touched. The store gets the cleaned form, and the
  // returned collection is built from the store's row, not from the argument.
  HP_TRY(std::string clean, cleanCollectionName(name));
  HP_TRY(auto row, store_.CreateCollection(ctx, clean));
  return fromRow(std::move(row));
}

Result<void> Service::RenameCollection(const Context& ctx, std::int64_t id, std::string_view name) {
  HP_TRY(std::string clean, cleanCollectionName(name));
  if (auto r = store_.RenameCollection(ctx, id, clean); !r) return fail(notFound(r.error()));
  return ok();
}

Result<void> Service::DeleteCollection(const Context& ctx, std::int64_t id) {
  if (auto r = store_.DeleteCollection(ctx, id); !r) return fail(notFound(r.error()));
  return ok();
}

// The store's result is passed on as it is, without the not-found translation used for renaming
// and deleting.
Result<void> Service::ReorderCollections(const Context& ctx, std::span<const std::int64_t> ids) {
  return store_.ReorderCollections(ctx, ids);
}

Result<void> Service::AddToCollection(const Context& ctx, std::int64_t collectionID, std::int64_t gameID) {
  if (auto r = store_.AddToCollection(ctx, collectionID, gameID); !r) return fail(notFound(r.error()));
  return ok();
}

// Unlike AddToCollection, errors here reach the caller untranslated.
Result<void> Service::RemoveFromCollection(const Context& ctx, std::int64_t collectionID, std::int64_t gameID) {
  return store_.RemoveFromCollection(ctx, collectionID, gameID);
}

}  // namespace hp::library
