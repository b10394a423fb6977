// Written for DuckDB 1.4.4: stands on ClientConfig::get_result_collector, which DuckDB calls with
// the plan of every statement it starts (after binding it anew where the catalog changed since
// it was prepared), before any of its tasks runs; on PreparedStatementData's plan and unbound
// statement; and on DuckDB committing an auto-committed statement in
// PendingQueryResult::Execute, after its tasks. Check this file first when DuckDB is upgraded.
#include "store/statement_runner.h"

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

// How often a statement is prepared again because DuckDB, starting it, bound it to other tables
// than the ones its locks cover. Each time takes a catalog change by another connection between
// the prepare and the start.
constexpr int kMaxPrepares = 16;

constexpr char kTablesChanged[] =
    "the tables a statement writes changed while it waited to run; run it again";

duckdb::unique_ptr<duckdb::SQLStatement> AsDuckDb(std::unique_ptr<duckdb::SQLStatement> statement) {
  return duckdb::unique_ptr<duckdb::SQLStatement>(statement.release());
}

void AddTables(std::vector<LockedTable>& to, const std::vector<LockedTable>& tables) {
  for (const LockedTable& table : tables) {
    bool known = false;
    for (const LockedTable& held : to) known |= held.storage == table.storage;
    if (!known) to.push_back(table);
  }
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
  std::unique_ptr<duckdb::PendingQueryResult> pending;
  const duckdb::StatementType type = statement->type;
  if (type == duckdb::StatementType::TRANSACTION_STATEMENT) {
    const duckdb::TransactionType transaction =
        statement->Cast<duckdb::TransactionStatement>().info->type;
    commits_transaction_ = transaction == duckdb::TransactionType::COMMIT;
    ends_transaction_ = commits_transaction_ || transaction == duckdb::TransactionType::ROLLBACK;
    // The rows the transaction appended reach their tables as the COMMIT ends.
    if (commits_transaction_) {
      committing_ = transaction_.unknown ? locks_.TakeAll()
                                         : locks_.Take(transaction_.appended, TableWrite::kAppend);
    }
  }
  if (type == duckdb::StatementType::TRANSACTION_STATEMENT ||
      type == duckdb::StatementType::SELECT_STATEMENT) {
    // Neither writes a table: run as DuckDB runs them, with nothing planned.
    try {
      pending = connection_.PendingQuery(AsDuckDb(std::move(statement)), false);
    } catch (const std::exception& e) {
      error = duckdb::ErrorData(e).Message();
    }
  } else {
    pending = StartPrepared(std::move(statement), error);
  }
  make_collector_ = nullptr;
  if (pending && pending->HasError()) {
    error = pending->GetError();
    pending.reset();
  }
  if (!pending) Ended();
  return pending;
}

std::unique_ptr<duckdb::PendingQueryResult> StatementRunner::StartPrepared(
    std::unique_ptr<duckdb::SQLStatement> statement, std::string& error) {
  for (int prepares = 1;; ++prepares) {
    try {
      prepared_ = connection_.Prepare(AsDuckDb(std::move(statement)));
    } catch (const std::exception& e) {
      error = duckdb::ErrorData(e).Message();
      return nullptr;
    }
    if (prepared_->HasError()) {
      error = prepared_->GetError();
      return nullptr;
    }
    duckdb::PreparedStatementData& data = *prepared_->data;
    if (data.properties.parameter_count > 0 || !data.physical_plan) {
      // It cannot run without values for its parameters; DuckDB says so in its own words.
      planned_ = TableWrites();
      return connection_.PendingQuery(data.unbound_statement->Copy(), false);
    }
    planned_ = WritesOfPlan(data.physical_plan->Root());
    running_ =
        planned_.unknown ? locks_.TakeAll() : locks_.Take(planned_.updated, TableWrite::kUpdate);
    replan_ = false;
    duckdb::vector<duckdb::Value> no_values;
    std::unique_ptr<duckdb::PendingQueryResult> pending = prepared_->PendingQuery(no_values, false);
    if (!pending->HasError() || !replan_ || !commits_itself_ || prepares == kMaxPrepares) {
      return pending;
    }
    // Nothing of it ran and DuckDB rolled its transaction back: prepare it again.
    running_.Release();
    statement.reset(data.unbound_statement->Copy().release());
  }
}

duckdb::PhysicalOperator& StatementRunner::Collector(duckdb::ClientContext& context,
                                                     duckdb::PreparedStatementData& data) {
  started_ = WritesOfPlan(data.physical_plan->Root());
  if (!Covers(planned_, started_)) {
    replan_ = true;
    throw duckdb::TransactionException(kTablesChanged);
  }
  if (make_collector_) return make_collector_(context, data);
  return duckdb::PhysicalResultCollector::GetResultCollector(context, data);
}

void StatementRunner::ResultBegun() { running_.Release(); }

void StatementRunner::ExecutionEnded() {
  running_.Release();
  if (commits_transaction_) return;
  if (commits_itself_) {
    committing_ =
        started_.unknown ? locks_.TakeAll() : locks_.Take(started_.appended, TableWrite::kAppend);
    return;
  }
  AddTables(transaction_.appended, started_.appended);
  transaction_.unknown |= started_.unknown;
}

void StatementRunner::Ended() {
  running_.Release();
  committing_.Release();
  prepared_.reset();
  planned_ = TableWrites();
  started_ = TableWrites();
  if (ends_transaction_) transaction_ = TableWrites();
  commits_transaction_ = false;
  ends_transaction_ = false;
}

void ExecuteCallerSql(duckdb::Connection& connection, TableWriteLocks& locks,
                      const std::string& sql) {
  StatementRunner runner(connection, locks);
  std::string error;
  std::vector<std::unique_ptr<duckdb::SQLStatement>> statements = runner.Parse(sql, error);
  for (std::unique_ptr<duckdb::SQLStatement>& statement : statements) {
    if (!error.empty()) break;
    error = runner.Run(std::move(statement));
  }
  if (!error.empty()) throw std::runtime_error("DuckDB execute failed: " + error);
}

}  // namespace kavo_nox
