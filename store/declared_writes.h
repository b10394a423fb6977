// The writes of one of the store's own operations, named before it runs, and the table locks
// (store/table_write_locks.h) they need around its transaction.
//
// No DuckDB header is included here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/table_write_locks.h"
#include "store/table_writes.h"

namespace duckdb {
class Connection;
}  // namespace duckdb

namespace kavo_nox {

// The tables an operation writes, by the names it writes them by.
struct OperationWrites {
  std::vector<std::string> updated;   // rows changed in place by its statements
  std::vector<std::string> appended;  // rows appended, which its COMMIT adds
  bool alone = false;                 // every named table alone, from its start to its COMMIT's end
  // Tables it only reads (or drops): found with the others, so that DuckDB has begun the
  // transaction on their databases too before any lock is held.
  std::vector<std::string> read;
};

// One operation's transaction on its connection and the locks around it. While it lives, every
// statement that runs on the connection (also one an appender runs) is checked before it runs:
// one that writes a table that was not named fails ("a table the operation writes was replaced
// while it waited to run: " + the table + "; run it again"; only where another connection
// replaced a named table in between), and so does one that would update a table while its lock
// is not held, or a COMMIT that would add appended rows while theirs is not ("the store ran a
// statement without the lock on " + the table; a fault of the store's own code). At most one per
// connection at a time, and none beside a StatementRunner. Connection and locks outlive it.
class DeclaredWrites {
 public:
  DeclaredWrites(duckdb::Connection& connection, TableWriteLocks& locks, OperationWrites names);
  ~DeclaredWrites();

  DeclaredWrites(const DeclaredWrites&) = delete;
  DeclaredWrites& operator=(const DeclaredWrites&) = delete;

  // Runs "BEGIN" and finds the named tables (TableNamed) in the new transaction, which begins
  // DuckDB's transaction on their databases, then holds the tables it updates for updating (every
  // named table alone when alone), so that no lock is held while DuckDB begins a transaction. When
  // they cannot be had at once: "ROLLBACK", wait for the turn with no transaction open, and again.
  // A failing first BEGIN propagates unchanged.
  void Begin();

  // Lets go of the tables updated, holds the tables appended to for appending, and runs "COMMIT"
  // (the alone tables stay held through it). Throws DuckDB's failure as ExecuteSql does; the
  // transaction is then still to be rolled back.
  void Commit();

  // Lets go of everything held.
  void End();

 private:
  enum class Phase { kNone, kRunning, kCommitting };

  void Resolve();
  StartClaim Claim() const;
  void Check(const TableWrites& writes, bool commit) const;

  duckdb::Connection& connection_;
  TableWriteLocks& locks_;
  const OperationWrites names_;
  TableWrites declared_;
  Phase phase_ = Phase::kNone;
  std::optional<TableWriteLocks::Turn> turn_;
  TableWriteLocks::Held held_;
};

}  // namespace kavo_nox
