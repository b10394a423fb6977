// Small helpers shared by the tests of the replication operations (JSON ingest, snapshot
// merge, CDC registration and apply): an in-memory store, rows read back as JSON texts, and
// the message of an expected failure.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "store/store.h"
#include "tests/store/error_of.h"

namespace kavo_nox {

class ReplicationTest : public ::testing::Test {
 protected:
  ReplicationTest() : store("", "") {}

  // Runs sql (several statements allowed) and returns the rows of the last one as JSON texts.
  std::vector<std::string> Rows(const std::string& sql) { return store.Query(sql, 0).rows; }

  void Run(const std::string& sql) { store.Query(sql, 0); }

  bool TableExists(const std::string& name) {
    return Rows("SELECT 1 FROM duckdb_tables() WHERE table_name = '" + name + "'").size() == 1;
  }

  Store store;
};

}  // namespace kavo_nox
