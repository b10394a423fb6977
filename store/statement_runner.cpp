// Written for DuckDB 1.4.4: stands on ClientConfig::get_result_collector, which DuckDB calls with
// the plan of every statement it starts, before any of its tasks runs, and which may throw to
// drop the statement (an auto-committed one is then rolled back, nothing of it having run); on
// SQLStatement::Copy; and on DuckDB committing an auto-committed statement in
// PendingQueryResult::Execute, after its tasks. Check this file first when DuckDB is upgraded.
#include "store/statement_runner.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "duckdb.hpp"
#include "duckdb/execution/operator/helper/physical_result_collector.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/pending_query_result.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "duckdb/parser/statement/transaction_statement.hpp"
#include "store/sql.h"

namespace kavo_nox {
namespace {

// How often a statement starts at most. It starts again after it waited for its turn, which it
// misses only when a writer whose transaction was open took its tables in between (and let them
// go, or it would not have had its turn), or when another connection changed the catalog so that
// DuckDB bound it to other tables than the ones it waited for.
constexpr int kMaxStarts = 64;

constexpr char kTablesBusy[] =
    "the tables the statement writes kept changing while it waited for them; run it again";

duckdb::unique_ptr<duckdb::SQLStatement> AsDuckDb(std::unique_ptr<duckdb::SQLStatement> statement) {
  return duckdb::unique_ptr<duckdb::SQLStatement>(statement.release());
}

}  // namespace

StatementRunner::StatementRunner(duckdb::Connection& connection, TableWriteLocks& locks)
    : connection_(connection), locks_(locks) {
  connection_.context->config.get_result_collector =
      [this](duckdb::ClientContext& context,
             duckdb::PreparedStatementData& data) -> duckdb::PhysicalOperator& {
    return Collector(context, data);
  };
}

StatementRunner::~StatementRunner() {
  connection_.context->config.get_result_collector = nullptr;
  Ended();
}

std::vector<std::unique_ptr<duckdb::SQLStatement>> StatementRunner::Parse(const std::string& sql,
                                                                          std::string& error) {
  std::vector<std::unique_ptr<duckdb::SQLStatement>> statements;
  try {
    for (auto& statement : connection_.ExtractStatements(sql)) {
      statements.push_back(std::move(statement));
    }
  } catch (const std::exception& e) {
    // DuckDB words a parse failure of a whole text in its own way; the text runs nowhere, as it
    // fails again before any statement of it runs.
    const std::unique_ptr<duckdb::QueryResult> failed = connection_.Query(sql);
    error = ResultChainError(*failed);
    if (error.empty()) error = duckdb::ErrorData(e).Message();
    statements.clear();
  }
  return statements;
}

std::string StatementRunner::Run(std::unique_ptr<duckdb::SQLStatement> statement) {
  std::string error;
  const std::unique_ptr<duckdb::PendingQueryResult> pending =
      Start(std::move(statement), nullptr, error);
  if (!pending) return error;
  struct End {
    StatementRunner& runner;
    ~End() { runner.Ended(); }
  } end{*this};
  try {
    for (;;) {
      const duckdb::PendingExecutionResult state = pending->ExecuteTask();
      if (state == duckdb::PendingExecutionResult::EXECUTION_ERROR) return pending->GetError();
      if (duckdb::PendingQueryResult::IsExecutionFinished(state)) break;
      if (state == duckdb::PendingExecutionResult::BLOCKED) pending->WaitForTask();
    }
    ExecutionEnded();
    const std::unique_ptr<duckdb::QueryResult> result = pending->Execute();
    return result->HasError() ? result->GetError() : std::string();
  } catch (const std::exception& e) {
    return duckdb::ErrorData(e).Message();
  }
}

std::unique_ptr<duckdb::PendingQueryResult> StatementRunner::Start(
    std::unique_ptr<duckdb::SQLStatement> statement, MakeCollector make_collector,
    std::string& error) {
  Ended();
  make_collector_ = std::move(make_collector);
  commits_itself_ = connection_.IsAutoCommit();
  // What a transaction the text left open appended is no concern of a later one.
  if (commits_itself_) transaction_ = TableWrites();
  const duckdb::StatementType type = statement->type;
  if (type == duckdb::StatementType::TRANSACTION_STATEMENT) {
    const duckdb::TransactionType transaction =
        statement->Cast<duckdb::TransactionStatement>().info->type;
    commits_transaction_ = transaction == duckdb::TransactionType::COMMIT;
    ends_transaction_ = commits_transaction_ || transaction == duckdb::TransactionType::ROLLBACK;
    // The rows the transaction appended reach their tables as the COMMIT ends.
    if (commits_transaction_) committing_ = TakeToCommit(locks_, transaction_);
  }
  // Neither a query nor a transaction statement writes a table: they never start again.
  const bool may_write = type != duckdb::StatementType::SELECT_STATEMENT &&
                         type != duckdb::StatementType::TRANSACTION_STATEMENT;
  std::unique_ptr<duckdb::PendingQueryResult> pending;
  for (int starts = 1;; ++starts) {
    std::unique_ptr<duckdb::SQLStatement> again;
    if (may_write && commits_itself_ && starts < kMaxStarts) {
      again.reset(statement->Copy().release());
    }
    start_again_ = false;
    try {
      pending = connection_.PendingQuery(AsDuckDb(std::move(statement)), false);
    } catch (const std::exception& e) {
      error = duckdb::ErrorData(e).Message();
      break;
    }
    if (!pending->HasError() || !start_again_ || !again) break;
    // Nothing of it ran and DuckDB rolled its transaction back: wait for its turn here, with no
    // transaction open, and start it again.
    if (!turn_) turn_.emplace();
    locks_.AwaitTurn(ClaimToRun(started_), *turn_);
    statement = std::move(again);
  }
  make_collector_ = nullptr;
  if (pending && pending->HasError()) {
    error = pending->GetError();
    pending.reset();
  }
  if (!pending) Ended();
  return pending;
}

duckdb::PhysicalOperator& StatementRunner::Collector(duckdb::ClientContext& context,
                                                     duckdb::PreparedStatementData& data) {
  started_ = WritesOfPlan(context, data.physical_plan->Root());
  if (!commits_itself_) {
    running_ = TakeToRun(locks_, started_);
  } else if (started_.empty()) {
    turn_.reset();  // it writes nothing after all (the catalog changed): nobody waits behind it
  } else {
    if (!turn_) turn_.emplace();
    std::optional<TableWriteLocks::Held> taken = locks_.TryStart(ClaimToRun(started_), *turn_);
    if (!taken) {
      start_again_ = true;
      throw duckdb::TransactionException(kTablesBusy);
    }
    running_ = std::move(*taken);
  }
  if (make_collector_) return make_collector_(context, data);
  return duckdb::PhysicalResultCollector::GetResultCollector(context, data);
}

void StatementRunner::ResultBegun() { running_.Release(); }

void StatementRunner::ExecutionEnded() {
  running_.Release();
  if (commits_transaction_) return;
  if (commits_itself_) {
    committing_ = TakeToCommit(locks_, started_);
    return;
  }
  AddTables(transaction_.appended, started_.appended);
  transaction_.unknown |= started_.unknown;
}

void StatementRunner::Ended() {
  running_.Release();
  committing_.Release();
  turn_.reset();
  started_ = TableWrites();
  if (ends_transaction_) transaction_ = TableWrites();
  commits_transaction_ = false;
  ends_transaction_ = false;
}

void RunCallerTexts(duckdb::Connection& connection, TableWriteLocks& locks,
                    const std::vector<std::string>& texts) {
  StatementRunner runner(connection, locks);
  for (const std::string& sql : texts) {
    if (sql.empty()) continue;
    std::string error;
    std::vector<std::unique_ptr<duckdb::SQLStatement>> statements = runner.Parse(sql, error);
    for (std::unique_ptr<duckdb::SQLStatement>& statement : statements) {
      if (!error.empty()) break;
      error = runner.Run(std::move(statement));
    }
    if (!error.empty()) throw std::runtime_error("DuckDB execute failed: " + error);
  }
}

}  // namespace kavo_nox
