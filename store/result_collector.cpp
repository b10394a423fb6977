// Written for DuckDB 1.4.4. Everything here stands on DuckDB classes that carry no promise of
// stability between versions: ClientConfig::get_result_collector, PhysicalResultCollector and
// the sink interface of PhysicalOperator (Sink, NextBatch, Combine, a BLOCKED sink woken through
// its InterruptState), the batch indexes of SourcePartitionInfo, and PhysicalPlanGenerator's
// tests of whether a plan keeps its order. Check this file first when DuckDB is upgraded.
#include "store/result_collector.h"

#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

#include "duckdb.hpp"
#include "duckdb/common/types/column/column_data_collection.hpp"
#include "duckdb/execution/operator/helper/physical_result_collector.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "duckdb/main/pending_query_result.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "duckdb/parallel/interrupt.hpp"
#include "store/sql.h"

namespace kavo_nox {
namespace {

// How long the statement's thread sleeps at most while its sinks wait for their reader: DuckDB
// reschedules the tasks it blocked itself (after a failure elsewhere in the query, for example)
// without a wake of ours, and a blocked task of another operator needs this thread when DuckDB
// runs without threads of its own.
constexpr std::chrono::milliseconds kParkedSleep{500};

[[noreturn]] void FailQuery(const std::string& error) {
  throw std::runtime_error("DuckDB query failed: " + error);
}

// How the collector keeps the result's order.
enum class ResultOrder {
  kNone,       // the plan has no order (the store runs with preserve_insertion_order off):
               // chunks in any order, on every thread
  kBatches,    // the plan has an order and numbers its chunks by batch: parallel sinks, the
               // receiver restores the order by batch index
  kOneThread,  // the plan has an order but no batch index: one sink thread, chunks in order
};

class CollectorGlobalState : public duckdb::GlobalSinkState {
 public:
  explicit CollectorGlobalState(duckdb::ClientProperties properties)
      : client_properties(std::move(properties)) {}
  duckdb::ClientProperties client_properties;
};

class CollectorLocalState : public duckdb::LocalSinkState {
 public:
  explicit CollectorLocalState(std::unique_ptr<SinkThreadState> state) : thread(std::move(state)) {}
  std::unique_ptr<SinkThreadState> thread;
};

// The top of the plan of the collected statement: hands every chunk to the receiver and keeps
// nothing; its result is an empty materialised result with the statement's columns.
class ReceivingCollector : public duckdb::PhysicalResultCollector {
 public:
  ReceivingCollector(duckdb::PhysicalPlan& physical_plan, duckdb::PreparedStatementData& data,
                     std::shared_ptr<ChunkReceiver> receiver, ResultOrder order, bool accepted,
                     std::function<void()> first_rows)
      : PhysicalResultCollector(physical_plan, data),
        receiver_(std::move(receiver)),
        order_(order),
        accepted_(accepted),
        first_rows_(std::move(first_rows)) {}

  duckdb::unique_ptr<duckdb::GlobalSinkState> GetGlobalSinkState(
      duckdb::ClientContext& context) const override {
    return duckdb::make_uniq<CollectorGlobalState>(context.GetClientProperties());
  }

  duckdb::unique_ptr<duckdb::LocalSinkState> GetLocalSinkState(
      duckdb::ExecutionContext&) const override {
    return duckdb::make_uniq<CollectorLocalState>(receiver_->NewSinkThread());
  }

  duckdb::SinkResultType Sink(duckdb::ExecutionContext&, duckdb::DataChunk& chunk,
                              duckdb::OperatorSinkInput& input) const override {
    if (!accepted_) return duckdb::SinkResultType::FINISHED;
    auto& local = input.local_state.Cast<CollectorLocalState>();
    const uint64_t batch = ReportBatches(local);
    if (chunk.size() == 0) return duckdb::SinkResultType::NEED_MORE_INPUT;
    // Every operator that writes a table lies below this one and has ended before a row gets
    // here.
    if (!rows_begun_.load(std::memory_order_relaxed) && !rows_begun_.exchange(true)) first_rows_();
    // The wake is called by another thread once the receiver has room; DuckDB then runs this
    // sink's task again with the same chunk. No DuckDB thread waits meanwhile.
    const duckdb::InterruptState interrupt = input.interrupt_state;
    switch (
        receiver_->Receive(chunk, batch, *local.thread, [interrupt] { interrupt.Callback(); })) {
      case SinkStep::kTaken:
        return duckdb::SinkResultType::NEED_MORE_INPUT;
      case SinkStep::kParked:
        return duckdb::SinkResultType::BLOCKED;
      case SinkStep::kStop:
        break;
    }
    return duckdb::SinkResultType::FINISHED;
  }

  duckdb::SinkNextBatchType NextBatch(duckdb::ExecutionContext&,
                                      duckdb::OperatorSinkNextBatchInput& input) const override {
    ReportBatches(input.local_state);
    return duckdb::SinkNextBatchType::READY;
  }

  duckdb::SinkCombineResultType Combine(duckdb::ExecutionContext&,
                                        duckdb::OperatorSinkCombineInput& input) const override {
    // A thread that ran out of input has moved its batch past every real one: the lowest batch
    // still in production is reported here for the last time.
    ReportBatches(input.local_state);
    return duckdb::SinkCombineResultType::FINISHED;
  }

  duckdb::unique_ptr<duckdb::QueryResult> GetResult(duckdb::GlobalSinkState& state) override {
    auto& global = state.Cast<CollectorGlobalState>();
    auto nothing = duckdb::make_uniq<duckdb::ColumnDataCollection>(
        duckdb::Allocator::DefaultAllocator(), types);
    return duckdb::make_uniq<duckdb::MaterializedQueryResult>(
        statement_type, properties, names, std::move(nothing), global.client_properties);
  }

  bool ParallelSink() const override { return order_ != ResultOrder::kOneThread; }

  bool SinkOrderDependent() const override { return true; }

  duckdb::OperatorPartitionInfo RequiredPartitionInfo() const override {
    return order_ == ResultOrder::kBatches ? duckdb::OperatorPartitionInfo::BatchIndex()
                                           : duckdb::OperatorPartitionInfo::NoPartitionInfo();
  }

 private:
  // Passes on the lowest batch still in production as this thread last saw it, and returns the
  // batch of the thread's current chunk (0 without batch order).
  uint64_t ReportBatches(duckdb::LocalSinkState& local) const {
    if (order_ != ResultOrder::kBatches) return 0;
    const duckdb::SourcePartitionInfo& info = local.partition_info;
    if (info.min_batch_index.IsValid()) {
      receiver_->CompleteBatchesBelow(info.min_batch_index.GetIndex());
    }
    return info.batch_index.IsValid() ? info.batch_index.GetIndex() : 0;
  }

  const std::shared_ptr<ChunkReceiver> receiver_;
  const ResultOrder order_;
  const bool accepted_;
  const std::function<void()> first_rows_;
  mutable std::atomic<bool> rows_begun_{false};
};

}  // namespace

CollectedQuery::CollectedQuery(duckdb::Connection& connection, TableWriteLocks& locks,
                               const std::string& sql, std::shared_ptr<ChunkReceiver> receiver)
    : connection_(connection), receiver_(receiver), runner_(connection, locks) {
  std::string error;
  std::vector<std::unique_ptr<duckdb::SQLStatement>> statements = runner_.Parse(sql, error);
  if (!error.empty()) FailQuery(error);
  if (statements.empty()) {
    receiver->Begin({}, {});
    return;
  }
  for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
    error = runner_.Run(std::move(statements[i]));
    if (!error.empty()) FailQuery(error);
  }

  bool begun = false;
  StatementRunner& runner = runner_;
  pending_ = runner_.Start(
      std::move(statements.back()),
      [receiver, &begun, &runner](
          duckdb::ClientContext& context,
          duckdb::PreparedStatementData& data) -> duckdb::PhysicalOperator& {
        duckdb::PhysicalOperator& root = data.physical_plan->Root();
        ResultOrder order = ResultOrder::kNone;
        if (duckdb::PhysicalPlanGenerator::PreserveInsertionOrder(context, root)) {
          order = duckdb::PhysicalPlanGenerator::UseBatchIndex(context, root)
                      ? ResultOrder::kBatches
                      : ResultOrder::kOneThread;
        }
        begun = true;
        const bool accepted = receiver->Begin(data.names, data.types);
        return data.physical_plan->Make<ReceivingCollector>(data, receiver, order, accepted,
                                                            [&runner] { runner.ResultBegun(); });
      },
      error);
  if (!pending_) FailQuery(error);
  returns_rows_ = pending_->properties.return_type == duckdb::StatementReturnType::QUERY_RESULT;
  names_ = pending_->names;
  type_texts_.reserve(pending_->types.size());
  for (const duckdb::LogicalType& type : pending_->types) type_texts_.push_back(type.ToString());
  // A statement that reached no collector delivers no chunk; the receiver still learns its
  // columns.
  if (!begun) receiver->Begin(pending_->names, pending_->types);
}

CollectedQuery::~CollectedQuery() {
  if (!pending_) return;
  Interrupt();
  Run();
}

std::string CollectedQuery::Run() {
  if (!pending_) return std::string();
  const std::unique_ptr<duckdb::PendingQueryResult> pending = std::move(pending_);
  struct End {
    StatementRunner& runner;
    ~End() { runner.Ended(); }
  } end{runner_};
  try {
    // As PendingQueryResult::Execute does, but a thread whose sinks all wait for their reader
    // sleeps until the reader wakes them, instead of looking again every 20 ms.
    for (;;) {
      const uint64_t seen = receiver_->wakes();
      const duckdb::PendingExecutionResult state = pending->ExecuteTask();
      if (state == duckdb::PendingExecutionResult::EXECUTION_ERROR) return pending->GetError();
      if (duckdb::PendingQueryResult::IsExecutionFinished(state)) break;
      if (state == duckdb::PendingExecutionResult::BLOCKED &&
          !receiver_->AwaitWake(seen, kParkedSleep)) {
        pending->WaitForTask();
      }
    }
    runner_.ExecutionEnded();
    const std::unique_ptr<duckdb::QueryResult> result = pending->Execute();
    return result->HasError() ? result->GetError() : std::string();
  } catch (const std::exception& e) {
    return duckdb::ErrorData(e).Message();
  }
}

void CollectedQuery::Interrupt() { connection_.Interrupt(); }

}  // namespace kavo_nox
