// The store's tables, versioned in the database's PRAGMA user_version: a new
// database is made at the newest version, an older one is upgraded in place
// one version at a time, and one newer than this program knows is refused.
#pragma once

#include "store/Database.h"

namespace gatewaysim {

// The newest version this program writes.
int SchemaVersion();

// Brings the database to SchemaVersion(). Each step runs in a transaction of
// its own, which reads the version again, so processes that open one file at
// once upgrade it once. Throws DatabaseError for a newer database.
void UpgradeSchema(Database& db);

}  // namespace gatewaysim
