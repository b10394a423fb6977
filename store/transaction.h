// The store's one way of changing several things at once: an explicit transaction on the
// operation's own connection.
#pragma once

#include <exception>

#include "store/declared_writes.h"
#include "store/sql.h"

namespace kavo_nox {

// Runs "BEGIN", then body(), then "COMMIT" on connection, holding what writes declares: the
// tables it updates from before BEGIN until body() has returned, then the tables it appends to
// for the COMMIT. A failing BEGIN propagates unchanged (nothing has been changed). When body()
// or the COMMIT throws, "ROLLBACK" is run and the ORIGINAL exception propagates: an error of the
// ROLLBACK itself is dropped, because after a failed COMMIT DuckDB has already ended the
// transaction and the ROLLBACK can only report that none is active. A transaction a failed
// ROLLBACK might leave open ends when the caller closes the connection, which every store
// operation does on its way out.
template <typename Body>
void RunInTransaction(duckdb::Connection& connection, DeclaredWrites& writes, Body&& body) {
  TableWriteLocks::Held held = writes.Updating();
  ExecuteSql(connection, "BEGIN");
  try {
    body();
    held.Release();
    held = writes.Committing();
    ExecuteSql(connection, "COMMIT");
  } catch (...) {
    try {
      ExecuteSql(connection, "ROLLBACK");
    } catch (const std::exception&) {
    }
    throw;
  }
}

}  // namespace kavo_nox
