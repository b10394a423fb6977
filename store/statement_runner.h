// Caller SQL on one connection, statement by statement, each holding the table locks that its
// writes need (store/table_write_locks.h) while it runs and while it commits. DuckDB hands the
// runner the plan of every statement it starts before any task of it runs (as it asks for the
// statement's result collector), and the writes are read off the plan there:
// - the tables it updates in place (or alters) are held from its start until its execution has
//   ended or its result has sent its first rows (every write of a plan lies below its result);
// - the tables it appends to are held for appending around its commit: at its own end when the
//   connection commits every statement, at the COMMIT of the transaction otherwise, also when
//   that COMMIT comes in a later text on the same runner;
// - a statement whose writes cannot be told holds every table alone at both moments.
// Queries take nothing. A statement the connection commits on its own takes its locks only once
// DuckDB has begun its transaction, and does not wait for them with that transaction begun: it
// would see its tables as they were before the writers it waited for had committed, and a
// FORCE CHECKPOINT waiting for those writers would wait for it too. When they cannot be had at
// once, DuckDB drops the statement before anything of it has run, the runner waits for its turn
// with no transaction open, and starts the statement again (from a copy). Inside a transaction of
// the caller's, whose view of the tables is fixed anyway, the statement waits where it is.
//
// No DuckDB header is included here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/table_write_locks.h"
#include "store/table_writes.h"

namespace duckdb {
class ClientContext;
class Connection;
class PendingQueryResult;
class PhysicalOperator;
class PreparedStatementData;
class SQLStatement;
}  // namespace duckdb

namespace kavo_nox {

class StatementRunner {
 public:
  // How the result of a started statement leaves DuckDB: its result collector, made when DuckDB
  // starts the statement.
  using MakeCollector = std::function<duckdb::PhysicalOperator&(duckdb::ClientContext&,
                                                                duckdb::PreparedStatementData&)>;

  // Sees every statement that runs on connection from now on, until destroyed. At most one
  // StatementRunner per connection at a time; connection and locks outlive it. A transaction that
  // one text leaves open and a later text on the same runner commits holds what the earlier
  // text's statements appended at its COMMIT.
  StatementRunner(duckdb::Connection& connection, TableWriteLocks& locks);
  ~StatementRunner();

  StatementRunner(const StatementRunner&) = delete;
  StatementRunner& operator=(const StatementRunner&) = delete;

  // The statements of sql, or none and DuckDB's own text of the failure in error when it does not
  // parse.
  std::vector<std::unique_ptr<duckdb::SQLStatement>> Parse(const std::string& sql,
                                                           std::string& error);

  // Runs statement to its end and drops its result. Returns DuckDB's error text, empty on
  // success.
  std::string Run(std::unique_ptr<duckdb::SQLStatement> statement);

  // Starts statement with its result leaving through make_collector and returns it pending, its
  // locks for the run held; on failure returns null with DuckDB's text in error (nothing held).
  // A statement that had to wait for its turn too often fails with "the tables the statement
  // writes kept changing while it waited for them; run it again".
  // The caller runs its tasks, then calls ExecutionEnded, PendingQueryResult::Execute (where
  // DuckDB commits) and Ended, also when a task fails.
  std::unique_ptr<duckdb::PendingQueryResult> Start(std::unique_ptr<duckdb::SQLStatement> statement,
                                                    MakeCollector make_collector,
                                                    std::string& error);

  // The started statement's result sends its first rows: its writes are done, what it held for
  // them goes. Any thread, also while ExecutionEnded runs.
  void ResultBegun();

  // The started statement's tasks have ended: what it held for running goes, and what its commit
  // needs is taken (or noted for the transaction's COMMIT).
  void ExecutionEnded();

  // The started statement has ended: everything it held goes.
  void Ended();

 private:
  duckdb::PhysicalOperator& Collector(duckdb::ClientContext& context,
                                      duckdb::PreparedStatementData& data);

  duckdb::Connection& connection_;
  TableWriteLocks& locks_;
  MakeCollector make_collector_;

  // The statement started last: its plan's writes as DuckDB started it, whether it must start
  // again, whether the connection commits it on its own, its place in line while it starts
  // again, and what it holds.
  TableWrites started_;
  bool start_again_ = false;
  bool commits_itself_ = true;
  bool commits_transaction_ = false;
  bool ends_transaction_ = false;
  std::optional<TableWriteLocks::Turn> turn_;
  TableWriteLocks::Held running_;
  TableWriteLocks::Held committing_;

  // The explicit transaction open on the connection: what its statements appended.
  TableWrites transaction_;
};

// Runs every statement of each caller text on connection, text after text, each statement to its
// end and in order, with the locks its writes need; empty texts are skipped. The texts share one
// StatementRunner, so that a transaction one text begins and a later one commits holds what it
// appended at its COMMIT. Throws std::runtime_error "DuckDB execute failed: " + DuckDB's text of
// the first failure (the later statements and texts do not run), or of a text that does not
// parse. A transaction left open stays open on connection.
void RunCallerTexts(duckdb::Connection& connection, TableWriteLocks& locks,
                    const std::vector<std::string>& texts);

}  // namespace kavo_nox
