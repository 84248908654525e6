#pragma once
// Service errors as the browser gets them: one row per fixed error with its HTTP status and
// the words the person reads. Rows match by identity, so an error wrapped on its way up is
// answered like the bare one.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace hp::server {

// Two rows for one error that answer differently.
inline const Error ErrConflictingAnswer = Error::fixed("two answers for one error");

// Which text the person reads.
enum class Words {
  Own,   // the fixed error's own text, whatever was wrapped around it on the way up
  Full,  // the whole text, wrapping included: the detail is theirs to read ("...: it is over 10 MB")
};

struct ErrorAnswer {
  const Error* error;
  int status;
  Words words = Words::Own;
};

class ErrorTable {
 public:
  // Adds the rows after those already there. A row for an error the table already holds is
  // accepted when it answers the same way, refused (ErrConflictingAnswer, nothing added)
  // otherwise.
  Result<void> add(std::span<const ErrorAnswer> rows);

  struct Answer {
    int status;
    std::string text;
  };
  // The answer of the first row whose error `err` is or wraps.
  std::optional<Answer> find(const Error& err) const;

 private:
  std::vector<ErrorAnswer> rows_;
};

}  // namespace hp::server
