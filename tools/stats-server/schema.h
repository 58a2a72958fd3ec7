// The collector's one schema, the same in SQLite and PostgreSQL. The
// collector creates it and brings an older database up to date itself.
#pragma once

#include <string>

#include "database.h"

constexpr int kSchemaVersion = 1;

// Applies every migration the database has not seen, each in a transaction.
bool Migrate(Database& db, std::string& error);
// 0 for a database the collector has never touched.
int SchemaVersionOf(Database& db);
