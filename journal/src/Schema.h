// The journal's tables, and the steps that bring a file of any older schema
// version to this build's (journal::kSchemaVersion), in place.
#pragma once

#include <stdexcept>

#include "Sqlite.h"

namespace journal::detail {

// The file cannot be used by this build: a newer schema version, or a
// database that is not a journal.
class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the tables in a new file or upgrades an older one, in one write
// transaction; does nothing to a file already at this version. Throws
// SchemaError or SqliteError.
void PrepareSchema(Connection& db);

}  // namespace journal::detail
