// Written for DuckDB 1.4.4: stands on the fields of its physical INSERT, BATCH_INSERT, UPDATE,
// MERGE_INTO, ALTER (the binder fills in the catalog and schema of the ALTER's table) and
// CREATE_INDEX operators (ALTER TABLE ... ADD PRIMARY KEY)
// and on PhysicalOperator::GetChildren, which also yields the plan of a prepared statement under
// EXECUTE. Check this file first when DuckDB is upgraded.
#include "store/table_writes.h"

#include <algorithm>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/execution/operator/persistent/physical_batch_insert.hpp"
#include "duckdb/execution/operator/persistent/physical_delete.hpp"
#include "duckdb/execution/operator/persistent/physical_insert.hpp"
#include "duckdb/execution/operator/persistent/physical_merge_into.hpp"
#include "duckdb/execution/operator/persistent/physical_update.hpp"
#include "duckdb/execution/operator/schema/physical_alter.hpp"
#include "duckdb/execution/operator/schema/physical_create_art_index.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "duckdb/parser/parsed_data/alter_table_info.hpp"

namespace kavo_nox {
namespace {

bool Holds(const std::vector<LockedTable>& tables, const void* storage) {
  return std::any_of(tables.begin(), tables.end(),
                     [&](const LockedTable& table) { return table.storage == storage; });
}

// Adds the table as the locks know it to tables, unless it needs no lock or is there already.
void Add(const duckdb::TableCatalogEntry& table, std::vector<LockedTable>& tables) {
  // The entry's accessors are not const in DuckDB; none of them changes it.
  auto& entry = const_cast<duckdb::TableCatalogEntry&>(table);
  if (!entry.IsDuckTable() || entry.ParentCatalog().IsTemporaryCatalog()) return;
  const void* storage = &entry.GetStorage();
  if (Holds(tables, storage)) return;
  tables.push_back({storage, entry.ParentCatalog().GetName() + "." + entry.ParentSchema().name +
                                 "." + entry.name});
}

// The table an ALTER TABLE changes, as its statement was bound.
void AddAltered(duckdb::ClientContext& context, const duckdb::AlterInfo& info,
                std::vector<LockedTable>& tables) {
  if (info.type != duckdb::AlterType::ALTER_TABLE) return;
  duckdb::optional_ptr<duckdb::TableCatalogEntry> table;
  try {
    table = duckdb::Catalog::GetEntry<duckdb::TableCatalogEntry>(
        context, info.catalog, info.schema, info.name, duckdb::OnEntryNotFound::RETURN_NULL);
  } catch (const std::exception&) {
    // Not a table after all: the statement fails as DuckDB runs it, writing nothing.
  }
  if (table) Add(*table, tables);
}

void Collect(duckdb::ClientContext& context, const duckdb::PhysicalOperator& op,
             TableWrites& writes) {
  switch (op.type) {
    case duckdb::PhysicalOperatorType::INSERT: {
      // Without a table it is CREATE TABLE ... AS, whose table no one else sees yet.
      const auto& insert = op.Cast<duckdb::PhysicalInsert>();
      if (insert.insert_table) Add(*insert.insert_table, writes.appended);
      break;
    }
    case duckdb::PhysicalOperatorType::BATCH_INSERT: {
      const auto& insert = op.Cast<duckdb::PhysicalBatchInsert>();
      if (insert.insert_table) Add(*insert.insert_table, writes.appended);
      break;
    }
    case duckdb::PhysicalOperatorType::UPDATE: {
      const auto& update = op.Cast<duckdb::PhysicalUpdate>();
      Add(update.tableref, writes.updated);
      if (update.update_is_del_and_insert) Add(update.tableref, writes.appended);
      break;
    }
    case duckdb::PhysicalOperatorType::MERGE_INTO:
      for (const auto& action : op.Cast<duckdb::PhysicalMergeInto>().actions) {
        if (action->op) Collect(context, *action->op, writes);
      }
      break;
    case duckdb::PhysicalOperatorType::ALTER:
      AddAltered(context, *op.Cast<duckdb::PhysicalAlter>().info, writes.altered);
      break;
    case duckdb::PhysicalOperatorType::CREATE_INDEX: {
      // ALTER TABLE ... ADD PRIMARY KEY is planned as the index it builds; CREATE INDEX is not an
      // ALTER and takes nothing.
      const auto& index = op.Cast<duckdb::PhysicalCreateARTIndex>();
      if (index.alter_table_info) Add(index.table, writes.altered);
      break;
    }
    case duckdb::PhysicalOperatorType::EXTENSION:
      writes.unknown = true;
      break;
    default:
      break;
  }
  for (const duckdb::PhysicalOperator& child : op.GetChildren()) Collect(context, child, writes);
}

}  // namespace

TableWrites WritesOfPlan(duckdb::ClientContext& context, const duckdb::PhysicalOperator& root) {
  TableWrites writes;
  Collect(context, root, writes);
  return writes;
}

StartClaim ClaimToRun(const TableWrites& writes) {
  StartClaim claim;
  claim.everything = writes.unknown;
  claim.appended = writes.appended;
  if (writes.altered.empty()) {
    claim.tables = writes.updated;
  } else {
    claim.tables = writes.altered;
    AddTables(claim.tables, writes.updated);
    claim.write = TableWrite::kBoth;
  }
  return claim;
}

TableWriteLocks::Held TakeToRun(TableWriteLocks& locks, const TableWrites& writes) {
  if (writes.unknown) return locks.TakeAll();
  const StartClaim claim = ClaimToRun(writes);
  return locks.Take(claim.tables, claim.write);
}

TableWriteLocks::Held TakeToCommit(TableWriteLocks& locks, const TableWrites& writes) {
  return writes.unknown ? locks.TakeAll() : locks.Take(writes.appended, TableWrite::kAppend);
}

std::optional<LockedTable> TableNamed(duckdb::Connection& connection, const std::string& name) {
  // A DELETE is bound to its table as every statement that writes one is; preparing runs
  // nothing.
  const std::unique_ptr<duckdb::PreparedStatement> prepared =
      connection.Prepare("DELETE FROM " + name);
  if (prepared->HasError() || !prepared->data->physical_plan) return std::nullopt;
  const duckdb::PhysicalOperator& root = prepared->data->physical_plan->Root();
  if (root.type != duckdb::PhysicalOperatorType::DELETE_OPERATOR) return std::nullopt;
  std::vector<LockedTable> tables;
  Add(root.Cast<duckdb::PhysicalDelete>().tableref, tables);
  if (tables.empty()) return std::nullopt;
  return tables.front();
}

const LockedTable* FirstNotAmong(const std::vector<LockedTable>& tables,
                                 const std::vector<LockedTable>& among) {
  const auto it = std::find_if(tables.begin(), tables.end(), [&](const LockedTable& table) {
    return !Holds(among, table.storage);
  });
  return it == tables.end() ? nullptr : &*it;
}

void AddTables(std::vector<LockedTable>& to, const std::vector<LockedTable>& more) {
  for (const LockedTable& table : more) {
    if (!Holds(to, table.storage)) to.push_back(table);
  }
}

bool Covers(const TableWrites& allowed, const TableWrites& writes) {
  return (allowed.unknown || !writes.unknown) &&
         FirstNotAmong(writes.updated, allowed.updated) == nullptr &&
         FirstNotAmong(writes.appended, allowed.appended) == nullptr &&
         FirstNotAmong(writes.altered, allowed.altered) == nullptr;
}

}  // namespace kavo_nox
