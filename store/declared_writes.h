// The writes of one of the store's own operations, named before it runs, and the table locks
// (store/table_write_locks.h) they need.
//
// No DuckDB header is included here.
#pragma once

#include <string>
#include <vector>

#include "store/table_write_locks.h"
#include "store/table_writes.h"

namespace duckdb {
class Connection;
}  // namespace duckdb

namespace kavo_nox {

// The tables an operation's statements update in place and append to, by the names it writes
// them by. While it lives, every statement that runs on the operation's connection (also one an
// appender runs) is checked against them before it runs, and one that writes another table
// fails: "the store's statement writes a table it has not locked: " + the table. That happens
// only where another connection replaced a named table in between. At most one per connection
// at a time, and none beside a StatementRunner.
class DeclaredWrites {
 public:
  // Finds the named tables (TableNamed) on connection.
  DeclaredWrites(duckdb::Connection& connection, TableWriteLocks& locks,
                 const std::vector<std::string>& updated, const std::vector<std::string>& appended);
  ~DeclaredWrites();

  DeclaredWrites(const DeclaredWrites&) = delete;
  DeclaredWrites& operator=(const DeclaredWrites&) = delete;

  // The updated tables, held for updating: take before the statements that update run.
  TableWriteLocks::Held Updating();

  // The appended tables, held for appending: take before the commit.
  TableWriteLocks::Held Committing();

  // Every named table alone: for one statement that updates and appends and commits itself.
  TableWriteLocks::Held Alone();

 private:
  duckdb::Connection& connection_;
  TableWriteLocks& locks_;
  TableWrites declared_;
};

}  // namespace kavo_nox
