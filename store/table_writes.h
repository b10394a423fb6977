// The tables a statement writes, read off its physical plan, for the locks of
// store/table_write_locks.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/table_write_locks.h"

namespace duckdb {
class ClientContext;
class Connection;
class PhysicalOperator;
}  // namespace duckdb

namespace kavo_nox {

// What one statement writes. Tables of the temporary catalog (only their own connection reaches
// them), tables a statement creates and tables stored outside DuckDB are left out: no other
// connection's statement can meet a write to them inside DuckDB's storage.
struct TableWrites {
  std::vector<LockedTable> updated;   // rows changed in place while the statement runs
  std::vector<LockedTable> appended;  // rows appended, which the commit adds to the table
  std::vector<LockedTable> altered;   // ALTER TABLE: a new version of the table may be built
  bool unknown = false;               // an operator whose writes are not known here

  bool empty() const { return updated.empty() && appended.empty() && altered.empty() && !unknown; }
};

// The writes of the plan under root, which DuckDB bound on context: INSERT (also COPY ... FROM,
// which DuckDB plans as one), UPDATE (in place; appended as well where DuckDB deletes and inserts
// the rows instead), MERGE INTO by its actions, as which DuckDB also plans INSERT ... ON CONFLICT
// and INSERT OR REPLACE, and ALTER TABLE in every form (ADD, DROP and RENAME COLUMN, a new type,
// SET or DROP NOT NULL or DEFAULT, ADD PRIMARY KEY, the fields of a STRUCT, RENAME TO): most of
// them build a new version of the table on its row groups, and one rule for all is the simplest
// that holds. DELETE changes no column data and is left out. An operator an extension adds is
// unknown.
TableWrites WritesOfPlan(duckdb::ClientContext& context, const duckdb::PhysicalOperator& root);

// What a statement with these writes, about to run, asks the locks for (TableWriteLocks::
// TryStart): every table alone when its writes are unknown; the tables it alters, and those it
// updates, alone when it alters one; the tables it updates for updating otherwise; and a place in
// line before the tables it appends to.
StartClaim ClaimToRun(const TableWrites& writes);

// As ClaimToRun, taken by a statement whose transaction is open (a caller's): waits.
TableWriteLocks::Held TakeToRun(TableWriteLocks& locks, const TableWrites& writes);

// What the commit of these writes holds: every table alone when they are unknown, the tables
// appended to for appending otherwise. Waits; the committing transaction is open.
TableWriteLocks::Held TakeToCommit(TableWriteLocks& locks, const TableWrites& writes);

// The table that a statement writing `name` writes, found as DuckDB binds a statement on
// connection (its search path, temporary tables first); nullopt when the name is no table of
// DuckDB's own outside the temporary catalog (or none at all), which no lock is needed for.
std::optional<LockedTable> TableNamed(duckdb::Connection& connection, const std::string& name);

// The first of tables that is not among `among` (the same storage); null when every one is.
const LockedTable* FirstNotAmong(const std::vector<LockedTable>& tables,
                                 const std::vector<LockedTable>& among);

// Adds to `to` each of more that is not among it yet.
void AddTables(std::vector<LockedTable>& to, const std::vector<LockedTable>& more);

// True when every table that writes updates is among allowed.updated, every table it appends
// to is among allowed.appended, every table it alters among allowed.altered, and writes is
// unknown only where allowed is.
bool Covers(const TableWrites& allowed, const TableWrites& writes);

}  // namespace kavo_nox
