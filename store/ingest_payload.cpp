// Store::IngestPayload: rows of an asXML payload, streamed into query appenders as text and
// moved into the target by set-based statements, all in one transaction.
//
// Four stages overlap: a compressed payload is inflated on a thread of its own a few blocks
// ahead of the reader; the reader parses rows into data chunks of text; two helper threads
// convert those chunks and copy them into rows of their own, which the reader moves into one
// appender in document order; and the batch statement of the previous appender runs on the
// connection on another thread (for the insert form only: a merge runs once over all rows,
// since one of its source rows may have to see another). Values of the common scalar types are
// converted to their target column's type with DuckDB's own cast, so that the statement only
// moves them. A payload of less than one data chunk of rows starts no helper.
// Whatever fails, the first fault in document order wins (of the compressed stream, of the
// document or of a row; reading stops there), and any of those before a failed statement.
#include "store/ingest_payload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/function/cast/cast_function_set.hpp"
#include "store/asxml_reader.h"
#include "store/cpu_clock.h"
#include "store/helper_threads.h"
#include "store/payload_frame.h"
#include "store/sql.h"
#include "store/statement_runner.h"
#include "store/store.h"
#include "store/transaction.h"

namespace kavo_nox {
namespace {

// The document of a compressed payload, inflated on the calling thread: the source that
// reads a long value a second time.
class InflatingSource : public SxmlSource {
 public:
  explicit InflatingSource(std::string_view payload)
      : payload_(payload), inflater_(payload, kPayloadLimitBytes) {}

  std::size_t Read(char* out, std::size_t capacity) override {
    return inflater_.Read(out, capacity);
  }
  std::unique_ptr<SxmlSource> Reopen() override {
    return std::make_unique<InflatingSource>(payload_);
  }

 private:
  std::string_view payload_;
  PayloadInflater inflater_;
};

}  // namespace

InflatedDocument::InflatedDocument(std::string_view payload, std::size_t block_bytes)
    : payload_(payload), ahead_(payload, kPayloadLimitBytes, block_bytes) {}

std::size_t InflatedDocument::Read(char* out, std::size_t capacity) {
  return ahead_.Read(out, capacity);
}

std::unique_ptr<SxmlSource> InflatedDocument::Reopen() {
  return std::make_unique<InflatingSource>(payload_);
}

namespace {

SxmlReadOptions IngestReadOptions() {
  SxmlReadOptions options;
  options.max_value_bytes = kMaxIngestValueBytes;
  return options;
}

// The plain message of a failed DuckDB call; DuckDB's exceptions carry their details as JSON.
std::exception_ptr PlainError(const duckdb::Exception& e) {
  return std::make_exception_ptr(std::runtime_error(duckdb::ErrorData(e).Message()));
}

// The error of a value that does not convert, worded as the batch statement's cast of the
// value words it.
std::exception_ptr ConversionError(const duckdb::Exception& e, const std::string& column) {
  const duckdb::ErrorData error(e);
  return std::make_exception_ptr(std::runtime_error(
      duckdb::Exception::ExceptionTypeToString(error.Type()) + " Error: Failed to append: " +
      error.RawMessage() + " when casting from source column " + column));
}

// A query appender that runs its statement only when flushed (never by row count), and that
// can drop what it holds so that its destructor runs nothing.
class BatchAppender : public duckdb::QueryAppender {
 public:
  BatchAppender(duckdb::Connection& connection, const std::string& statement,
                duckdb::vector<duckdb::LogicalType> types, duckdb::vector<std::string> names)
      : duckdb::QueryAppender(connection, statement, std::move(types), std::move(names),
                              kIngestBatchTable) {
    flush_count = std::numeric_limits<duckdb::idx_t>::max();
  }

  void Discard() {
    chunk.Reset();
    collection->Reset();
    column = 0;
  }

  bool Empty() const { return collection->Count() == 0; }

  // Moves the rows of rows (of this appender's types) behind the rows held; rows is used up.
  void Take(duckdb::ColumnDataCollection& rows) { collection->Combine(rows); }
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True for the target types whose cast from text depends on nothing but the text (no time zone,
// no catalog): those values are converted by the reader. Any other type is cast by the statement.
bool ConvertedWhileReading(const duckdb::LogicalType& type) {
  switch (type.id()) {
    case duckdb::LogicalTypeId::BOOLEAN:
    case duckdb::LogicalTypeId::TINYINT:
    case duckdb::LogicalTypeId::SMALLINT:
    case duckdb::LogicalTypeId::INTEGER:
    case duckdb::LogicalTypeId::BIGINT:
    case duckdb::LogicalTypeId::HUGEINT:
    case duckdb::LogicalTypeId::UTINYINT:
    case duckdb::LogicalTypeId::USMALLINT:
    case duckdb::LogicalTypeId::UINTEGER:
    case duckdb::LogicalTypeId::UBIGINT:
    case duckdb::LogicalTypeId::UHUGEINT:
    case duckdb::LogicalTypeId::FLOAT:
    case duckdb::LogicalTypeId::DOUBLE:
    case duckdb::LogicalTypeId::DECIMAL:
    case duckdb::LogicalTypeId::DATE:
    case duckdb::LogicalTypeId::TIME:
    case duckdb::LogicalTypeId::TIMESTAMP:
    case duckdb::LogicalTypeId::TIMESTAMP_SEC:
    case duckdb::LogicalTypeId::TIMESTAMP_MS:
    case duckdb::LogicalTypeId::TIMESTAMP_NS:
    case duckdb::LogicalTypeId::INTERVAL:
    case duckdb::LogicalTypeId::UUID:
      return !type.HasAlias();
    default:
      return false;
  }
}

// True for a date text that stands for no date: '0000-00-00', empty, or blanks and dashes only.
bool IsEmptyDate(const duckdb::string_t& text) {
  const char* data = text.GetData();
  const std::size_t size = text.GetSize();
  if (size == 0) return true;
  if (std::string_view(data, size) == "0000-00-00") return true;
  if (data[0] != ' ' && data[0] != '-') return false;
  return std::all_of(data, data + size, [](char c) { return c == ' ' || c == '-'; });
}

// DuckDB's cast of one document column's text to its target column's type, the same function
// the statement's "::type" would run, bound once per ingest.
class ColumnConversion {
 public:
  ColumnConversion(duckdb::ClientContext& context, const duckdb::LogicalType& target)
      : date_(target.id() == duckdb::LogicalTypeId::DATE), cast_([&] {
          duckdb::GetCastFunctionInput input(context);
          return duckdb::CastFunctionSet::Get(context).GetCastFunction(duckdb::LogicalType::VARCHAR,
                                                                       target, input);
        }()) {
    if (cast_.init_local_state) {
      duckdb::CastLocalStateParameters parameters(context, cast_.cast_data.get());
      local_state_ = cast_.init_local_state(parameters);
    }
  }

  // Converts count texts of source into result; a date that stands for no date becomes NULL.
  // Throws DuckDB's ConversionException for the first text that does not convert.
  void Convert(duckdb::Vector& source, duckdb::Vector& result, duckdb::idx_t count) {
    if (date_) {
      const auto* texts = duckdb::FlatVector::GetData<duckdb::string_t>(source);
      duckdb::ValidityMask& validity = duckdb::FlatVector::Validity(source);
      for (duckdb::idx_t row = 0; row < count; ++row) {
        if (IsEmptyDate(texts[row])) validity.SetInvalid(row);
      }
    }
    duckdb::CastParameters parameters(cast_.cast_data.get(), false, nullptr, local_state_.get());
    cast_.function(source, result, count, parameters);
  }

 private:
  bool date_;
  duckdb::BoundCastInfo cast_;
  duckdb::unique_ptr<duckdb::FunctionLocalState> local_state_;
};

// Writes the string_t of the length bytes at data into out, in place. Built in a temporary, the
// value's narrow writes would be read back at once by the 16-byte copy into out, which the
// processor cannot forward from its store buffer: a stall on every value of the ingest. Written
// for DuckDB 1.4.4's layout of string_t: the length in 4 bytes, then either the text inlined in
// 12 bytes (zero-padded) or its 4-byte prefix and a pointer to it.
void SetText(duckdb::string_t& out, const char* data, uint32_t length) {
  static_assert(sizeof(duckdb::string_t) == 16 && std::is_trivially_copyable_v<duckdb::string_t>);
  char* raw = reinterpret_cast<char*>(&out);
  std::memcpy(raw, &length, sizeof length);
  if (length <= duckdb::string_t::INLINE_LENGTH) {
    std::memset(raw + 4, 0, duckdb::string_t::INLINE_LENGTH);
    std::memcpy(raw + 4, data, length);
  } else {
    std::memcpy(raw + 4, data, duckdb::string_t::PREFIX_LENGTH);
    std::memcpy(raw + 8, &data, sizeof data);
  }
}

// Bytes per block of ChunkText; a longer value is not copied (see IngestBatch::Append).
constexpr std::size_t kChunkTextBlockBytes = 64 << 10;

// The bytes of a data chunk's values that do not fit in a string_t, which the chunk's strings
// point to. The blocks are kept from one chunk to the next, so that filling chunks allocates
// nothing once the first one has been filled.
class ChunkText {
 public:
  // A copy of size (at most kChunkTextBlockBytes) bytes of data, valid until Clear.
  const char* Keep(const char* data, std::size_t size) {
    if (block_ < blocks_.size() && used_ + size > kChunkTextBlockBytes) {
      ++block_;
      used_ = 0;
    }
    if (block_ == blocks_.size()) {
      blocks_.push_back(std::unique_ptr<char[]>(new char[kChunkTextBlockBytes]));
    }
    char* to = blocks_[block_].get() + used_;
    used_ += size;
    std::memcpy(to, data, size);
    return to;
  }

  void Clear() {
    block_ = 0;
    used_ = 0;
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;  // kChunkTextBlockBytes each
  std::size_t block_ = 0;                        // the block being filled
  std::size_t used_ = 0;                         // bytes of it in use
};

// Helper threads that convert the filled data chunks of an ingest and copy them for the
// appender. Two keep up with the reader; more would only take cores from the reader, the
// inflating thread and the batch statement.
constexpr std::size_t kIngestHelperThreads = 2;

// Data chunks on their way from the reader to the appenders: one being filled, the others
// converted by the helpers or waiting to be moved into the appender in document order.
constexpr std::size_t kIngestChunksInFlight = kIngestHelperThreads + 3;

// A data chunk of rows between the reader and the appender. The reader fills text; a helper
// (or the reader itself) converts it into converted and copies that into rows; the reader
// then moves rows into the filling appender.
struct PendingChunk : HelperJob {
  duckdb::DataChunk text;       // the values as read
  duckdb::DataChunk converted;  // the values as appended
  ChunkText text_bytes;         // longer values of text that are not in the document
  std::unique_ptr<duckdb::ColumnDataCollection> rows;  // converted, copied
  std::exception_ptr conversion_error;                 // the first value that did not convert
  std::exception_ptr failure;                          // anything else that went wrong
  double convert_cpu_seconds = 0;
  double append_cpu_seconds = 0;
  bool posted = false;  // handed to the helpers
  bool done = false;    // converted by the reader
};

// The state the header and row callbacks share during one ingest. The reader fills data chunks
// with the rows' values; the helpers convert them and copy them into rows of their own, which
// the reader moves into one of two appenders in document order. A full appender is flushed
// (its batch statement run) on another thread while the other fills. Only one statement runs
// on the connection at a time, and none while the connection is used here. After a failed
// statement no other runs; the rows are still read and checked, so that a later document
// error is reported in its place.
class IngestBatch {
 public:
  IngestBatch(duckdb::Connection& connection, std::string_view document, const std::string& target,
              int mode, const std::vector<std::string>& keys, const std::string& op_col)
      : connection_(connection),
        document_(document),
        target_(target),
        mode_(mode),
        keys_(keys),
        op_col_(op_col),
        helpers_([this](HelperJob& job,
                        std::size_t lane) { Convert(static_cast<PendingChunk&>(job), lane); },
                 kIngestHelperThreads) {}

  // Stops the helpers and waits for a running statement: the chunks and appenders they use go
  // with this object.
  ~IngestBatch() {
    helpers_.Stop();
    Wait();
  }

  IngestBatch(const IngestBatch&) = delete;
  IngestBatch& operator=(const IngestBatch&) = delete;

  // The header callback: describes the target, builds the statement and the appenders.
  void Begin(const std::vector<std::string>& names) {
    std::unique_ptr<duckdb::MaterializedQueryResult> described =
        connection_.Query("SELECT * FROM " + target_ + " LIMIT 0");
    if (described->HasError()) {
      throw std::runtime_error("DuckDB describe failed: " + described->GetError());
    }
    std::unordered_map<std::string, duckdb::LogicalType> target_types;
    for (std::size_t i = 0; i < described->names.size(); ++i) {
      target_types.emplace(ToLowerAscii(described->names[i]), described->types[i]);
    }

    // The operation column is never written, and is compared as text.
    const std::string op_lower = ToLowerAscii(op_col_);
    std::vector<IngestColumn> columns;
    duckdb::vector<duckdb::LogicalType> text_types;
    duckdb::vector<duckdb::LogicalType> batch_types;
    // A conversion for the reader (lane 0) and one for each helper: a cast's local state is
    // its thread's own.
    conversions_.clear();
    conversions_.resize(kIngestHelperThreads + 1);
    for (const std::string& name : names) {
      IngestColumn column{name, IngestColumnKind::kText, ""};
      duckdb::LogicalType batch_type = duckdb::LogicalType::VARCHAR;
      bool converted = false;
      auto it = target_types.find(ToLowerAscii(name));
      if (it != target_types.end() && !NameEqualsIgnoreCase(op_lower, name) &&
          ConvertedWhileReading(it->second)) {
        converted = true;
        batch_type = it->second;
      } else if (it != target_types.end()) {
        switch (it->second.id()) {
          case duckdb::LogicalTypeId::BLOB:
            batch_type = duckdb::LogicalType::BLOB;
            break;
          case duckdb::LogicalTypeId::VARCHAR:
            break;
          case duckdb::LogicalTypeId::DATE:
            column.kind = IngestColumnKind::kDate;
            break;
          default:
            column.kind = IngestColumnKind::kCast;
            column.target_type = it->second.ToString();
        }
      }
      for (auto& lane : conversions_) {
        lane.push_back(converted
                           ? std::make_unique<ColumnConversion>(*connection_.context, it->second)
                           : nullptr);
      }
      columns.push_back(std::move(column));
      text_types.push_back(batch_type.id() == duckdb::LogicalTypeId::BLOB
                               ? duckdb::LogicalType::BLOB
                               : duckdb::LogicalType::VARCHAR);
      batch_types.push_back(batch_type);
    }

    names_ = names;
    statement_ = BuildIngestStatement(target_, columns, mode_, keys_, op_col_);
    statement_rows_ = IngestMerges(mode_, keys_) ? std::numeric_limits<int64_t>::max()
                                                 : static_cast<int64_t>(kIngestFirstStatementRows);
    batch_types_ = batch_types;
    appenders_[0] = MakeAppender();
    for (std::size_t i = 0; i < kIngestChunksInFlight; ++i) {
      auto chunk = std::make_unique<PendingChunk>();
      chunk->text.Initialize(duckdb::Allocator::DefaultAllocator(), text_types, kIngestChunkRows);
      chunk->text.Reset();
      chunk->converted.Initialize(duckdb::Allocator::DefaultAllocator(), batch_types,
                                  kIngestChunkRows);
      chunk->converted.Reset();
      chunk->rows = MakeRows();
      free_.push_back(chunk.get());
      chunks_.push_back(std::move(chunk));
    }
    filling_chunk_ = free_.back();
    free_.pop_back();
  }

  // The row callback: checks the row against the first row and adds its values to the chunk.
  // A value longer than a ChunkText block that does not lie in the document is left where the
  // reader holds it, and the chunk goes to the appender (which copies it) before this returns.
  void Append(const std::vector<ByteView>& values, const std::vector<uint32_t>& ids) {
    const int64_t row_number = total_rows_ + 1;
    if (total_rows_ == 0) {
      first_ids_ = ids;
    } else {
      CheckRowColumns(names_, first_ids_, ids, row_number);
    }
    bool append_now = false;
    std::size_t i = 0;
    try {
      PendingChunk& chunk = *filling_chunk_;
      for (; i < names_.size(); ++i) {
        auto* strings = duckdb::FlatVector::GetData<duckdb::string_t>(chunk.text.data[i]);
        const ByteView& value = values[i];
        if (value.size == 0) {
          SetText(strings[chunk_rows_], "", 0);
          continue;
        }
        const auto length = static_cast<uint32_t>(value.size);
        // Short values live in the string_t itself, and the document outlives the chunk.
        const char* bytes = value.data;
        if (length > kChunkTextBlockBytes && !InDocument(value)) {
          append_now = true;
        } else if (length > duckdb::string_t::INLINE_LENGTH && !InDocument(value)) {
          bytes = chunk.text_bytes.Keep(value.data, length);
        }
        SetText(strings[chunk_rows_], bytes, length);
      }
      ++chunk_rows_;
      ++total_rows_;
      if (chunk_rows_ == kIngestChunkRows || append_now) SendChunk(append_now);
    } catch (const std::bad_alloc&) {
      throw std::runtime_error("asXML row " + std::to_string(row_number) +
                               (i < names_.size() ? ", column " + names_[i] : std::string()) +
                               ": out of memory");
    }
  }

  // Runs the batch statement over the rows not yet moved into the target, then throws the
  // error of a failed statement.
  void Finish() {
    if (appenders_[0] == nullptr) return;
    if (chunk_rows_ > 0) SendChunk(true);
    while (!in_flight_.empty()) TakeChunk();
    if (!appenders_[filling_]->Empty()) Submit();
    Wait();
    if (statement_error_) std::rethrow_exception(statement_error_);
  }

  // Drops every appended row without running a statement.
  void Discard() {
    helpers_.Stop();
    Wait();
    for (std::unique_ptr<BatchAppender>& appender : appenders_) {
      if (appender) appender->Discard();
    }
  }

  int64_t total_rows() const { return total_rows_; }
  // CPU seconds of converting values and of copying them for the appenders, on every thread.
  double convert_cpu_seconds() const { return convert_cpu_seconds_; }
  double append_cpu_seconds() const { return append_cpu_seconds_; }
  // CPU seconds of the helper threads (part of the two above).
  double helper_cpu_seconds() const { return helper_cpu_seconds_; }
  // Seconds this thread waited for a statement to end.
  double wait_seconds() const { return wait_seconds_; }
  // Seconds the statements ran (one at a time, each read once it has ended).
  double statement_seconds() const { return statement_seconds_; }

 private:
  bool InDocument(const ByteView& value) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(document_.data());
    const auto at = reinterpret_cast<std::uintptr_t>(value.data);
    return at >= begin && at - begin <= document_.size() &&
           value.size <= document_.size() - (at - begin);
  }

  std::unique_ptr<duckdb::ColumnDataCollection> MakeRows() const {
    return std::make_unique<duckdb::ColumnDataCollection>(duckdb::Allocator::DefaultAllocator(),
                                                          batch_types_);
  }

  // Hands the filled chunk on and takes a free one. The helpers convert it, unless the
  // ingest has not needed them yet and every chunk is to reach the appenders now (drain): a
  // small payload starts no thread. With drain, every chunk has reached the appenders when
  // this returns.
  void SendChunk(bool drain) {
    PendingChunk* chunk = filling_chunk_;
    chunk->text.SetCardinality(chunk_rows_);
    chunk_rows_ = 0;
    in_flight_.push_back(chunk);
    if (drain && !helpers_.started()) {
      Convert(*chunk, 0);
      chunk->done = true;
    } else {
      chunk->posted = true;
      helpers_.Post(chunk);
    }
    if (drain) {
      while (!in_flight_.empty()) TakeChunk();
    } else {
      while (!in_flight_.empty() && Done(in_flight_.front())) TakeChunk();
      if (free_.empty()) TakeChunk();
    }
    filling_chunk_ = free_.back();
    free_.pop_back();
  }

  bool Done(const PendingChunk* chunk) {
    return chunk->posted ? helpers_.Done(chunk) : chunk->done;
  }

  // Converts the chunk's values and copies them into its rows, on a helper (lane > 0) or on
  // the reader (lane 0). After a failed statement the rows are dropped unconverted.
  void Convert(PendingChunk& chunk, std::size_t lane) {
    if (dropping_.load(std::memory_order_relaxed)) return;
    try {
      const double convert_start = ThreadCpuSeconds();
      const duckdb::idx_t count = chunk.text.size();
      chunk.converted.SetCardinality(count);
      std::vector<std::unique_ptr<ColumnConversion>>& conversions = conversions_[lane];
      for (std::size_t i = 0; i < conversions.size() && !chunk.conversion_error; ++i) {
        if (!conversions[i]) {
          chunk.converted.data[i].Reference(chunk.text.data[i]);
          continue;
        }
        try {
          conversions[i]->Convert(chunk.text.data[i], chunk.converted.data[i], count);
        } catch (const duckdb::Exception& e) {
          chunk.conversion_error = ConversionError(e, names_[i]);
        }
      }
      const double append_start = ThreadCpuSeconds();
      chunk.convert_cpu_seconds = append_start - convert_start;
      if (!chunk.conversion_error) {
        chunk.rows->Append(chunk.converted);
        chunk.append_cpu_seconds = ThreadCpuSeconds() - append_start;
      }
    } catch (...) {
      chunk.failure = std::current_exception();
    }
  }

  // Waits for the oldest chunk in flight and moves its rows into the filling appender. A value
  // that does not convert fails the rows from its chunk on: the rows before it are moved by
  // their statement first, so that a fault of those (a key taken twice, say) is reported as the
  // statement over all of them would have reported it.
  void TakeChunk() {
    PendingChunk* chunk = in_flight_.front();
    in_flight_.pop_front();
    if (chunk->posted) helpers_.Await(chunk);
    const bool on_helper = chunk->posted;
    chunk->posted = false;
    chunk->done = false;
    convert_cpu_seconds_ += chunk->convert_cpu_seconds;
    append_cpu_seconds_ += chunk->append_cpu_seconds;
    if (on_helper) helper_cpu_seconds_ += chunk->convert_cpu_seconds + chunk->append_cpu_seconds;
    if (chunk->failure) std::rethrow_exception(chunk->failure);
    if (!statement_error_) {
      if (chunk->conversion_error) {
        if (!appenders_[filling_]->Empty()) Submit();
        Wait();
        if (!statement_error_) statement_error_ = chunk->conversion_error;
        dropping_ = true;
      } else if (!dropping_) {
        const double append_start = ThreadCpuSeconds();
        appenders_[filling_]->Take(*chunk->rows);
        append_cpu_seconds_ += ThreadCpuSeconds() - append_start;
        appended_rows_ += static_cast<int64_t>(chunk->text.size());
      }
    }
    chunk->rows = MakeRows();
    chunk->conversion_error = nullptr;
    chunk->convert_cpu_seconds = 0;
    chunk->append_cpu_seconds = 0;
    chunk->converted.Reset();
    chunk->text.Reset();
    chunk->text_bytes.Clear();
    free_.push_back(chunk);
    if (appended_rows_ >= statement_rows_) Submit();
  }

  // Hands the filled appender to a statement on another thread and fills the other one.
  void Submit() {
    Wait();
    BatchAppender* appender = appenders_[filling_].get();
    if (statement_error_) {
      appender->Discard();
    } else {
      running_ = std::async(std::launch::async, [this, appender]() -> std::exception_ptr {
        try {
          const auto start = std::chrono::steady_clock::now();
          appender->Flush();
          statement_seconds_ += SecondsSince(start);
          return nullptr;
        } catch (const duckdb::Exception& e) {
          appender->Discard();
          return PlainError(e);
        } catch (...) {
          appender->Discard();
          return std::current_exception();
        }
      });
    }
    filling_ = 1 - filling_;
    if (!appenders_[filling_]) appenders_[filling_] = MakeAppender();
    appended_rows_ = 0;
    if (statement_rows_ < static_cast<int64_t>(kIngestStatementRows)) {
      statement_rows_ = std::min(2 * statement_rows_, static_cast<int64_t>(kIngestStatementRows));
    }
  }

  std::unique_ptr<BatchAppender> MakeAppender() {
    return std::make_unique<BatchAppender>(
        connection_, statement_, batch_types_,
        duckdb::vector<std::string>(names_.begin(), names_.end()));
  }

  // Waits for the running statement and keeps its error.
  void Wait() {
    if (!running_.valid()) return;
    const auto start = std::chrono::steady_clock::now();
    std::exception_ptr error = running_.get();
    wait_seconds_ += SecondsSince(start);
    if (error && !statement_error_) statement_error_ = error;
    if (statement_error_) dropping_ = true;
  }

  duckdb::Connection& connection_;
  std::string_view document_;
  const std::string& target_;
  int mode_;
  const std::vector<std::string>& keys_;
  const std::string& op_col_;
  std::vector<std::string> names_;
  std::vector<uint32_t> first_ids_;
  std::string statement_;
  duckdb::vector<duckdb::LogicalType> batch_types_;
  std::unique_ptr<BatchAppender> appenders_[2];  // the second made when the first is full
  std::size_t filling_ = 0;                      // the appender that takes rows
  // By lane (the reader, then each helper), by column; none: the text as it is.
  std::vector<std::vector<std::unique_ptr<ColumnConversion>>> conversions_;
  std::vector<std::unique_ptr<PendingChunk>> chunks_;  // kIngestChunksInFlight
  PendingChunk* filling_chunk_ = nullptr;              // the chunk the reader fills
  std::deque<PendingChunk*> in_flight_;                // handed on, in document order
  std::vector<PendingChunk*> free_;
  duckdb::idx_t chunk_rows_ = 0;  // rows in filling_chunk_
  int64_t appended_rows_ = 0;     // rows in the filling appender
  int64_t statement_rows_ = 0;    // rows that fill an appender, growing (kIngestStatementRows)
  int64_t total_rows_ = 0;
  double convert_cpu_seconds_ = 0;
  double append_cpu_seconds_ = 0;
  double helper_cpu_seconds_ = 0;
  double wait_seconds_ = 0;
  double statement_seconds_ = 0;
  std::exception_ptr statement_error_;
  std::atomic<bool> dropping_{false};        // rows are dropped: a statement failed
  std::future<std::exception_ptr> running_;  // the statement of the other appender
  HelperThreads helpers_;                    // last: stopped before the rest goes
};

}  // namespace

void CheckRowColumns(const std::vector<std::string>& first_names,
                     const std::vector<uint32_t>& first_ids, const std::vector<uint32_t>& ids,
                     int64_t row) {
  const std::size_t common = std::min(ids.size(), first_ids.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (ids[i] != first_ids[i]) {
      throw std::runtime_error("asXML row " + std::to_string(row) + ", column " +
                               std::to_string(i + 1) + ": expected " + first_names[i] +
                               " as in the first row");
    }
  }
  if (ids.size() != first_names.size()) {
    throw std::runtime_error("asXML row " + std::to_string(row) + " has " +
                             std::to_string(ids.size()) + " columns, the first row has " +
                             std::to_string(first_names.size()) + " (column " +
                             std::to_string(common + 1) + " differs)");
  }
}

bool NameEqualsIgnoreCase(const std::string& op_lower, const std::string& name) {
  return !op_lower.empty() && op_lower == ToLowerAscii(name);
}

bool IngestMerges(int mode, const std::vector<std::string>& keys) {
  return (mode == 1 || mode == 2) && !keys.empty();
}

std::string BuildIngestStatement(const std::string& target,
                                 const std::vector<IngestColumn>& columns, int mode,
                                 const std::vector<std::string>& keys, const std::string& op_col) {
  const std::string op_lower = ToLowerAscii(op_col);
  const std::string op = QuoteIdentifier(op_lower);
  const bool has_op = mode == 2 && !op_col.empty();
  const bool merge = IngestMerges(mode, keys);

  std::vector<std::string> key_names;
  for (const std::string& key : keys) key_names.push_back(ToLowerAscii(key));

  std::vector<std::string> select_items;
  std::vector<std::string> column_items;
  std::vector<std::string> value_items;
  std::vector<std::string> update_items;
  for (const IngestColumn& column : columns) {
    if (NameEqualsIgnoreCase(op_lower, column.name)) continue;
    const std::string lower = ToLowerAscii(column.name);
    const std::string c = QuoteIdentifier(lower);
    switch (column.kind) {
      case IngestColumnKind::kDate:
        // Empty, or blanks and dashes only: the pattern is tried only on a text that starts
        // with one of them, so that a date costs two comparisons before its cast.
        select_items.push_back("CASE WHEN " + c + "='0000-00-00' OR " + c + "='' OR (" + c +
                               "[1] IN (' ','-') AND regexp_full_match(" + c +
                               ", '[ -]*')) THEN NULL ELSE " + c + "::DATE END AS " + c);
        break;
      case IngestColumnKind::kText:
        select_items.push_back(c + " AS " + c);
        break;
      case IngestColumnKind::kCast:
        select_items.push_back(c + "::" + column.target_type + " AS " + c);
        break;
    }
    column_items.push_back(c);
    value_items.push_back("s." + c);
    bool is_key = false;
    for (const std::string& key : key_names) is_key = is_key || key == lower;
    if (!is_key) update_items.push_back(c + "=s." + c);
  }
  const std::string select_list = JoinSql(select_items, ",");
  const std::string column_list = JoinSql(column_items, ",");
  const std::string batch = kIngestBatchTable;

  if (!merge) {
    std::string statement =
        "INSERT INTO " + target + " (" + column_list + ") SELECT " + select_list + " FROM " + batch;
    if (has_op) statement += " WHERE lower(" + op + ") IN ('i','u')";
    return statement;
  }

  std::vector<std::string> conditions;
  for (const std::string& key : key_names) {
    const std::string k = QuoteIdentifier(key);
    conditions.push_back("t." + k + " = s." + k);
  }
  std::string statement = "MERGE INTO " + target + " AS t USING (SELECT " + select_list +
                          (has_op ? ", " + op : "") + " FROM " + batch + ") AS s ON " +
                          JoinSql(conditions, " AND ");
  const std::string insert =
      " THEN INSERT (" + column_list + ") VALUES (" + JoinSql(value_items, ",") + ")";
  if (has_op) {
    statement += " WHEN MATCHED AND lower(s." + op + ") = 'd' THEN DELETE";
    if (!update_items.empty()) {
      statement += " WHEN MATCHED AND lower(s." + op + ") IN ('i','u') THEN UPDATE SET " +
                   JoinSql(update_items, ",");
    }
    statement += " WHEN NOT MATCHED AND lower(s." + op + ") IN ('i','u')" + insert;
  } else {
    if (!update_items.empty()) {
      statement += " WHEN MATCHED THEN UPDATE SET " + JoinSql(update_items, ",");
    }
    statement += " WHEN NOT MATCHED" + insert;
  }
  return statement;
}

int64_t Store::IngestPayload(const std::string& target, const std::string& payload, int mode,
                             const std::vector<std::string>& keys, const std::string& parquet_out,
                             const std::string& init_sql, const std::string& ddl,
                             const std::string& op_col, IngestPayloadProfile* profile) {
  CheckTableName(target);
  const double process_start = ProcessCpuSeconds();
  const double thread_start = ThreadCpuSeconds();
  const bool compressed = IsCompressedPayload(payload);
  // A damaged payload fails before init SQL or DDL could leave their effects. The check ends
  // at the first fault of the compressed stream or of the document.
  if (compressed && (!init_sql.empty() || !ddl.empty())) {
    InflatedDocument check(payload);
    if (!check.Empty()) {
      ParseSxml(
          check, [](const std::vector<std::string>&) {},
          [](const std::vector<ByteView>&, const std::vector<uint32_t>&) {}, IngestReadOptions());
    }
  }
  std::unique_ptr<InflatedDocument> inflated;
  if (compressed) inflated = std::make_unique<InflatedDocument>(payload);
  const bool empty = compressed ? inflated->Empty() : payload.empty();

  duckdb::Connection connection(*db);
  // With the store's preserve_insertion_order=false, DuckDB inserts in parallel into one row
  // collection per thread and copies those into the transaction's storage at the end: for this
  // statement, fed by one appender, that is a second copy of every row and twice the memory.
  // In order, the rows go straight into the transaction's storage.
  ExecuteSql(connection, "SET SESSION preserve_insertion_order = true");
  RunCallerTexts(connection, table_writes, {init_sql, ddl});

  const std::string_view document = compressed ? std::string_view() : std::string_view(payload);
  int64_t total_rows = 0;
  if (empty && parquet_out.empty()) return 0;
  // The transaction opens before the first row reaches an appender, and the export runs
  // inside it, so that whatever fails (payload, document, cast, statement, export, commit)
  // leaves the target as it was. Upsert and merge update the rows of keys the target has.
  DeclaredWrites writes(
      connection, table_writes,
      {.updated = mode == 0 ? std::vector<std::string>{} : std::vector<std::string>{target},
       .appended = {target},
       .read = {}});
  RunInTransaction(connection, writes, [&] {
    if (!empty) {
      IngestBatch batch(connection, document, target, mode, keys, op_col);
      const SxmlHeaderCallback on_header = [&](const std::vector<std::string>& names) {
        batch.Begin(names);
      };
      const SxmlRowCallback on_row = [&](const std::vector<ByteView>& values,
                                         const std::vector<uint32_t>& ids) {
        batch.Append(values, ids);
      };
      try {
        if (compressed) {
          ParseSxml(*inflated, on_header, on_row, IngestReadOptions());
        } else {
          ParseSxml(document, on_header, on_row, IngestReadOptions());
        }
        batch.Finish();
      } catch (const duckdb::Exception& e) {
        batch.Discard();
        std::rethrow_exception(PlainError(e));
      } catch (...) {
        batch.Discard();
        throw;
      }
      total_rows = batch.total_rows();
      if (profile != nullptr) {
        const double thread = ThreadCpuSeconds() - thread_start;
        profile->inflate = compressed ? inflated->CpuSeconds() : 0;
        profile->convert = batch.convert_cpu_seconds();
        profile->append = batch.append_cpu_seconds();
        profile->wait = batch.wait_seconds();
        profile->statement_wall = batch.statement_seconds();
        const double helpers = batch.helper_cpu_seconds();
        profile->parse = thread - (profile->convert + profile->append - helpers);
        profile->statement =
            ProcessCpuSeconds() - process_start - thread - profile->inflate - helpers;
      }
    }
    if (!parquet_out.empty()) {
      ExecuteSql(connection,
                 "COPY " + target + " TO " + SqlLiteral(parquet_out) + " (FORMAT PARQUET)");
    }
  });
  return total_rows;
}

}  // namespace kavo_nox
