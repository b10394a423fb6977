// Written for DuckDB 1.4.4: checks statements through ClientConfig::get_result_collector, as
// store/statement_runner.cpp does.
#include "store/declared_writes.h"

#include <optional>
#include <stdexcept>

#include "duckdb.hpp"
#include "duckdb/execution/operator/helper/physical_result_collector.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/prepared_statement_data.hpp"

namespace kavo_nox {
namespace {

void AddNamed(duckdb::Connection& connection, const std::vector<std::string>& names,
              std::vector<LockedTable>& tables) {
  for (const std::string& name : names) {
    if (std::optional<LockedTable> table = TableNamed(connection, name)) {
      tables.push_back(std::move(*table));
    }
  }
}

}  // namespace

DeclaredWrites::DeclaredWrites(duckdb::Connection& connection, TableWriteLocks& locks,
                               const std::vector<std::string>& updated,
                               const std::vector<std::string>& appended)
    : connection_(connection), locks_(locks) {
  AddNamed(connection, updated, declared_.updated);
  AddNamed(connection, appended, declared_.appended);
  connection_.context->config.get_result_collector =
      [this](duckdb::ClientContext& context,
             duckdb::PreparedStatementData& data) -> duckdb::PhysicalOperator& {
    const TableWrites writes = WritesOfPlan(data.physical_plan->Root());
    if (!Covers(declared_, writes)) {
      const LockedTable* table = FirstNotAmong(writes.updated, declared_.updated);
      if (table == nullptr) table = FirstNotAmong(writes.appended, declared_.appended);
      throw duckdb::TransactionException(
          "a table the operation writes was replaced while it waited to run: " +
          (table != nullptr ? table->name : std::string("(unknown)")) + "; run it again");
    }
    return duckdb::PhysicalResultCollector::GetResultCollector(context, data);
  };
}

DeclaredWrites::~DeclaredWrites() { connection_.context->config.get_result_collector = nullptr; }

TableWriteLocks::Held DeclaredWrites::Updating() {
  return locks_.Take(declared_.updated, TableWrite::kUpdate);
}

TableWriteLocks::Held DeclaredWrites::Committing() {
  return locks_.Take(declared_.appended, TableWrite::kAppend);
}

TableWriteLocks::Held DeclaredWrites::Alone() {
  std::vector<LockedTable> tables = declared_.updated;
  tables.insert(tables.end(), declared_.appended.begin(), declared_.appended.end());
  return locks_.Take(std::move(tables), TableWrite::kBoth);
}

}  // namespace kavo_nox
