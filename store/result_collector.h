// SQL texts whose last statement hands its rows to the store as DuckDB produces them.
//
// The rows of a query leave DuckDB through its result collector, the operator at the top of
// every plan. The store installs its own collector for the last statement of a text: each data
// chunk of the result goes to a ChunkReceiver on the DuckDB thread that produced it, to be
// encoded there, in parallel, instead of being gathered into a materialised or buffered result
// that one thread then reads. The receiver may park a chunk's sink (it is woken later) or stop
// the query's sinks altogether, so a result is never held whole unless the receiver keeps it.
//
// No DuckDB header is included here; the connection, the chunk and the types are forward
// declarations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/statement_runner.h"
#include "store/table_write_locks.h"

namespace duckdb {
class Connection;
class DataChunk;
class PendingQueryResult;
struct LogicalType;
}  // namespace duckdb

namespace kavo_nox {

// What a sink does with a chunk, told by the receiver.
enum class SinkStep {
  kTaken,   // the chunk was used; send the next
  kParked,  // no room now: the receiver keeps the wake function and calls it once later, and
            // the same chunk is offered again then
  kStop,    // nothing more is wanted: the query's sinks end and the query finishes early
};

// The state one sink thread keeps between its chunks (its encoder's buffers, for example).
class SinkThreadState {
 public:
  virtual ~SinkThreadState() = default;
};

// Receives the chunks of one statement's result. Every method but Begin is called on DuckDB's
// threads, several at once; the receiver guards its own state.
class ChunkReceiver {
 public:
  virtual ~ChunkReceiver() = default;

  // The result's column names and types, before any chunk; called once, on the thread that
  // starts the statement. A receiver that cannot take such a result returns false: every sink
  // then stops at once and the statement ends early.
  virtual bool Begin(const std::vector<std::string>& names,
                     const std::vector<duckdb::LogicalType>& types) = 0;

  // The state of a new sink thread.
  virtual std::unique_ptr<SinkThreadState> NewSinkThread() = 0;

  // One non-empty chunk of batch `batch` (0 for every chunk of a result without order). With
  // kParked, wake is called exactly once later, by another thread, and the chunk comes again.
  // The chunk may be flattened; it must not be kept. An exception thrown here fails the query
  // with its message.
  virtual SinkStep Receive(duckdb::DataChunk& chunk, uint64_t batch, SinkThreadState& thread,
                           std::function<void()> wake) = 0;

  // Every batch below min_batch is complete: no chunk of one of them comes any more.
  virtual void CompleteBatchesBelow(uint64_t min_batch) = 0;

  // How many times parked sinks were woken so far; grows only.
  virtual uint64_t wakes() const = 0;

  // Called by the thread that runs the statement when DuckDB reports every runnable task
  // blocked. When a sink is parked here, waits until wakes() differs from `seen`, at most
  // `limit`, and returns true; returns false at once when no sink is parked here, so that the
  // caller waits for DuckDB's own blocked tasks instead.
  virtual bool AwaitWake(uint64_t seen, std::chrono::milliseconds limit) = 0;
};

// One SQL text on a connection, its last statement started with a receiver as its collector.
class CollectedQuery {
 public:
  // Runs every statement of sql but the last on connection, each to its end and in order, then
  // prepares the last one with receiver as its collector and starts it: DuckDB's threads may
  // call the receiver from then on. Every statement holds the table locks its writes need, as
  // StatementRunner takes them; the last one lets go of its locks for running once its result
  // sends its first rows, so that nothing is held while the receiver waits for its reader.
  // Errors: "DuckDB query failed: " + DuckDB's text, of the first statement that fails (the
  // later ones do not run) or of the text when it does not parse (nothing runs). A text without
  // statements starts nothing and has no columns.
  CollectedQuery(duckdb::Connection& connection, TableWriteLocks& locks, const std::string& sql,
                 std::shared_ptr<ChunkReceiver> receiver);

  // A statement started but never run is interrupted and run to its end here. Must not run while
  // Run does.
  ~CollectedQuery();

  CollectedQuery(const CollectedQuery&) = delete;
  CollectedQuery& operator=(const CollectedQuery&) = delete;

  // The last statement returns rows (a query, not DDL, INSERT, UPDATE, DELETE and the like).
  bool returns_rows() const { return returns_rows_; }

  // Column names as DuckDB reports them and DuckDB's texts of their types, in result order.
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::string>& type_texts() const { return type_texts_; }

  // Runs the last statement to its end on the calling thread, DuckDB's threads helping, and
  // returns DuckDB's error text, empty when it succeeded. Call once; later calls return "".
  std::string Run();

  // Asks the running statement to stop soon, from any thread; Run then returns an error text.
  void Interrupt();

 private:
  duckdb::Connection& connection_;
  std::shared_ptr<ChunkReceiver> receiver_;
  StatementRunner runner_;
  std::unique_ptr<duckdb::PendingQueryResult> pending_;
  bool returns_rows_ = false;
  std::vector<std::string> names_;
  std::vector<std::string> type_texts_;
};

}  // namespace kavo_nox
