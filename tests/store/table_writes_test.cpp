// What the store reads off a statement's plan, and what it asks the table locks for from it.
// (What whole statements take is shown in concurrent_writes_test.cpp.)
#include "store/table_writes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/main/prepared_statement_data.hpp"

namespace kavo_nox {
namespace {

using ::testing::ElementsAre;

// An operator as an extension adds it to a plan: the store cannot tell what it writes.
class ExtensionOperator : public duckdb::PhysicalOperator {
 public:
  explicit ExtensionOperator(duckdb::PhysicalPlan& plan)
      : PhysicalOperator(plan, duckdb::PhysicalOperatorType::EXTENSION,
                         {duckdb::LogicalType::BIGINT}, 1) {}
};

TEST(WritesOfPlan, AnOperatorAnExtensionAddsMakesTheWritesUnknownWhereverItStands) {
  duckdb::DuckDB db(nullptr);
  duckdb::Connection connection(db);
  connection.Query("CREATE TABLE t (id INTEGER)");

  duckdb::PhysicalPlan alone(duckdb::Allocator::DefaultAllocator());
  EXPECT_TRUE(WritesOfPlan(*connection.context, alone.Make<ExtensionOperator>()).unknown);

  const auto prepared = connection.Prepare("UPDATE t SET id = 1");
  duckdb::PhysicalOperator& update = prepared->data->physical_plan->Root();
  EXPECT_FALSE(WritesOfPlan(*connection.context, update).unknown);
  update.children.push_back(prepared->data->physical_plan->Make<ExtensionOperator>());
  const TableWrites writes = WritesOfPlan(*connection.context, update);
  EXPECT_TRUE(writes.unknown);
  ASSERT_EQ(writes.updated.size(), 1u);
  EXPECT_EQ(writes.updated[0].name, "memory.main.t");
}

int storage_x = 0;
int storage_y = 0;
const LockedTable kX{&storage_x, "db.main.x"};
const LockedTable kY{&storage_y, "db.main.y"};

std::vector<std::string> Names(const std::vector<LockedTable>& tables) {
  std::vector<std::string> names;
  for (const LockedTable& table : tables) names.push_back(table.name);
  return names;
}

// A statement about to run holds what it updates for updating, what it alters (and with it what
// it updates) alone, everything alone when its writes are unknown, and lines up before what it
// appends to.
TEST(ClaimToRun, HoldsWhatIsUpdatedOrAlteredAndLinesUpBeforeWhatIsAppendedTo) {
  const StartClaim update = ClaimToRun(TableWrites{{kX}, {kY}, {}, false});
  EXPECT_THAT(Names(update.tables), ElementsAre("db.main.x"));
  EXPECT_EQ(update.write, TableWrite::kUpdate);
  EXPECT_FALSE(update.everything);
  EXPECT_THAT(Names(update.appended), ElementsAre("db.main.y"));

  const StartClaim alter = ClaimToRun(TableWrites{{kY}, {}, {kX}, false});
  EXPECT_THAT(Names(alter.tables), ElementsAre("db.main.x", "db.main.y"));
  EXPECT_EQ(alter.write, TableWrite::kBoth);

  EXPECT_TRUE(ClaimToRun(TableWrites{{kX}, {}, {}, true}).everything);
}

}  // namespace
}  // namespace kavo_nox
