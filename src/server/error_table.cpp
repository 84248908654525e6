/*
 * Collects rows of fixed errors and picks the answer for an incoming one: adding stages a batch
 * apart from the stored rows, so a conflict changes nothing, and looking up takes the first stored
 * match.
 */
#include "server/error_table.h"

#include <algorithm>

namespace hp::server {

Result<void> ErrorTable::add(std::span<const ErrorAnswer> rows) {
  std::vector<ErrorAnswer> fresh;
  for (const auto& row : rows) {
    auto same = [&](const ErrorAnswer& have) { return have.error == row.error; };
    const ErrorAnswer* have = nullptr;
    if (auto it = std::find_if(rows_.begin(), rows_.end(), same); it != rows_.end()) have = &*it;
    else if (auto jt = std::find_if(fresh.begin(), fresh.end(), same); jt != fresh.end()) have = &*jt;
    if (!have) {
      fresh.push_back(row);
      continue;
    }
    if (have->status != row.status || have->words != row.words)
      return fail(ErrConflictingAnswer.withSuffix(fmt::format("\"{}\"", row.error->message())));
  }
  rows_.insert(rows_.end(), fresh.begin(), fresh.end());
  return ok();
}

std::optional<ErrorTable::Answer> ErrorTable::find(const Error& err) const {
  // Rows keep pointers, not copies, so the errors they name must outlive the table.
  for (const auto& row : rows_)
    if (is(err, *row.error)) return Answer{row.status, row.words == Words::Own ? row.error->message() : err.message()};
  return std::nullopt;
}

}  // namespace hp::server
