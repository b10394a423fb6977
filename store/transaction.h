// The store's one way of changing several things at once: an explicit transaction on the
// operation's own connection.
#pragma once

#include <exception>

#include "store/declared_writes.h"
#include "store/sql.h"

namespace kavo_nox {

// Runs "BEGIN", then body(), then "COMMIT" on connection, holding what writes names: the tables
// it updates from the moment DuckDB begins the transaction until body() has returned, then the
// tables it appends to for the COMMIT (DeclaredWrites::Begin, Commit). A failing BEGIN propagates
// unchanged (nothing has been changed). When body() or the COMMIT throws, "ROLLBACK" is run, still
// holding what was held, and the ORIGINAL exception propagates: an error of the ROLLBACK itself is
// dropped, because after a failed COMMIT DuckDB has already ended the transaction and the
// ROLLBACK can only report that none is active. A transaction a failed ROLLBACK might leave open
// ends when the caller closes the connection, which every store operation does on its way out.
template <typename Body>
void RunInTransaction(duckdb::Connection& connection, DeclaredWrites& writes, Body&& body) {
  writes.Begin();
  try {
    body();
    writes.Commit();
  } catch (...) {
    try {
      ExecuteSql(connection, "ROLLBACK");
    } catch (const std::exception&) {
    }
    writes.End();
    throw;
  }
}

}  // namespace kavo_nox
