// The tables a statement writes, read off its physical plan, for the locks of
// store/table_write_locks.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/table_write_locks.h"

namespace duckdb {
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
  bool unknown = false;               // an operator whose writes are not known here

  bool empty() const { return updated.empty() && appended.empty() && !unknown; }
};

// The writes of the plan under root: INSERT (also COPY ... FROM, which DuckDB plans as one),
// UPDATE (in place; appended as well where DuckDB deletes and inserts the rows instead), and
// MERGE INTO by its actions, as which DuckDB also plans INSERT ... ON CONFLICT and INSERT OR
// REPLACE. DELETE changes no column data and is left out. An operator an extension adds is
// unknown.
TableWrites WritesOfPlan(const duckdb::PhysicalOperator& root);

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
// to is among allowed.appended, and writes is unknown only where allowed is.
bool Covers(const TableWrites& allowed, const TableWrites& writes);

}  // namespace kavo_nox
