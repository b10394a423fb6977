// Written for DuckDB 1.4.4: checks statements through ClientConfig::get_result_collector, as
// store/statement_runner.cpp does, and stands on DuckDB beginning a transaction on a database as
// a statement of the transaction is first bound to one of its tables (here, as TableNamed
// prepares one): the transaction sees what was committed before that moment, not before BEGIN.
#include "store/declared_writes.h"

#include <stdexcept>
#include <utility>

#include "duckdb.hpp"
#include "duckdb/execution/operator/helper/physical_result_collector.hpp"
#include "duckdb/execution/operator/helper/physical_transaction.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "store/sql.h"

namespace kavo_nox {
namespace {

// Looks each name up in the connection's current transaction and adds the tables found; a name
// TableNamed does not resolve is skipped, so it is neither declared nor locked.
void AddNamed(duckdb::Connection& connection, const std::vector<std::string>& names,
              std::vector<LockedTable>& tables) {
  for (const std::string& name : names) {
    if (std::optional<LockedTable> table = TableNamed(connection, name)) {
      AddTables(tables, {std::move(*table)});
    }
  }
}

// True only for a plan whose root is a COMMIT transaction statement; BEGIN and ROLLBACK give
// false.
bool IsCommit(const duckdb::PhysicalOperator& root) {
  return root.type == duckdb::PhysicalOperatorType::TRANSACTION &&
         root.Cast<duckdb::PhysicalTransaction>().info->type == duckdb::TransactionType::COMMIT;
}

}  // namespace

DeclaredWrites::DeclaredWrites(duckdb::Connection& connection, TableWriteLocks& locks,
                               OperationWrites names)
    : connection_(connection), locks_(locks), names_(std::move(names)) {
  // Every statement planned on this connection, COMMIT included, passes through Check before
  // DuckDB builds its result collector, so a refused statement throws before it runs.
  connection_.context->config.get_result_collector =
      [this](duckdb::ClientContext& context,
             duckdb::PreparedStatementData& data) -> duckdb::PhysicalOperator& {
    const duckdb::PhysicalOperator& root = data.physical_plan->Root();
    Check(WritesOfPlan(context, root), IsCommit(root));
    return duckdb::PhysicalResultCollector::GetResultCollector(context, data);
  };
}

// The hook captures this, so it is cleared before the object goes.
DeclaredWrites::~DeclaredWrites() { connection_.context->config.get_result_collector = nullptr; }

void DeclaredWrites::Begin() {
  ExecuteSql(connection_, "BEGIN");
  try {
    for (;;) {
      // Resolved again on each round, so that after a ROLLBACK and a wait the claim follows what
      // the names resolve to in the newly begun transaction.
      Resolve();
      // The turn is made once, kept through the retries and dropped once the locks are held.
      if (!turn_) turn_.emplace();
      if (std::optional<TableWriteLocks::Held> taken = locks_.TryStart(Claim(), *turn_)) {
        held_ = std::move(*taken);
        phase_ = Phase::kRunning;
        turn_.reset();
        return;
      }
      // Waiting with the transaction begun would leave it blind to what the writers it waits
      // for commit; so it waits with none.
      ExecuteSql(connection_, "ROLLBACK");
      locks_.AwaitTurn(Claim(), *turn_);
      ExecuteSql(connection_, "BEGIN");
    }
  } catch (...) {
    End();
    // Rolls back only while a transaction is still open, and through Query, which reports failure
    // in its result, so the original exception is the one that propagates.
    if (!connection_.IsAutoCommit()) connection_.Query("ROLLBACK");
    throw;
  }
}

void DeclaredWrites::Commit() {
  // Not alone: the update locks are let go and the append locks taken for the COMMIT; alone, held_
  // already covers every named table for both.
  if (!names_.alone) {
    held_.Release();
    held_ = locks_.Take(declared_.appended, TableWrite::kAppend);
  }
  // Only this phase lets Check pass a COMMIT while appended tables are declared.
  phase_ = Phase::kCommitting;
  ExecuteSql(connection_, "COMMIT");
  End();
}

void DeclaredWrites::End() {
  phase_ = Phase::kNone;
  held_.Release();
  turn_.reset();
}

void DeclaredWrites::Resolve() {
  declared_ = TableWrites();
  std::vector<LockedTable> read;
  AddNamed(connection_, names_.read, read);
  AddNamed(connection_, names_.updated, declared_.updated);
  AddNamed(connection_, names_.appended, declared_.appended);
  // Alone: both lists become every named table; for example, updated {a} and appended {b} give
  // updated {a, b} and appended {a, b}.
  if (names_.alone) {
    AddTables(declared_.updated, declared_.appended);
    declared_.appended = declared_.updated;
  }
}

StartClaim DeclaredWrites::Claim() const {
  if (names_.alone) return StartClaim{declared_.updated, TableWrite::kBoth, false, {}};
  return StartClaim{declared_.updated, TableWrite::kUpdate, false, declared_.appended};
}

void DeclaredWrites::Check(const TableWrites& writes, bool commit) const {
  // A planned write outside the declared tables is reported as a replaced table, naming the first
  // such updated table, else the first appended one.
  if (!Covers(declared_, writes)) {
    const LockedTable* table = FirstNotAmong(writes.updated, declared_.updated);
    if (table == nullptr) table = FirstNotAmong(writes.appended, declared_.appended);
    throw duckdb::TransactionException(
        "a table the operation writes was replaced while it waited to run: " +
        (table != nullptr ? table->name : std::string("(unknown)")) + "; run it again");
  }
  const auto unlocked = [](const std::vector<LockedTable>& tables) {
    return "the store ran a statement without the lock on " +
           (tables.empty() ? std::string("(unknown)") : tables.front().name);
  };
  // Updates need the running phase; when alone, the next test covers every write instead.
  if (!writes.updated.empty() && phase_ != Phase::kRunning && !names_.alone) {
    throw duckdb::TransactionException(unlocked(writes.updated));
  }
  if (names_.alone && !writes.empty() && phase_ != Phase::kRunning) {
    throw duckdb::TransactionException(unlocked(declared_.updated));
  }
  // A COMMIT while appended tables are declared needs the committing phase, which only Commit
  // sets.
  if (commit && !declared_.appended.empty() && phase_ != Phase::kCommitting) {
    throw duckdb::TransactionException(unlocked(declared_.appended));
  }
}

}  // namespace kavo_nox
