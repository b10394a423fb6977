// The rows of a cursor page as text: every non-NULL value becomes exactly the text DuckDB's own
// CAST(v AS VARCHAR) gives for it, byte for byte; NULL becomes a column without text, which on
// the page looks the same as an empty text.
//
// BOOLEAN, the signed and unsigned integers up to 64 bits, DATE, DECIMAL stored in up to 64
// bits and DOUBLE are formatted straight from the chunk's data; every other type goes through
// DuckDB's cast, one vector at a time. No DuckDB header is included here.
#pragma once

#include <vector>

namespace duckdb {
class DataChunk;
struct LogicalType;
}  // namespace duckdb

namespace kavo_nox {

class SxmlWriter;  // store/asxml_writer.h

// Appends the rows of chunk to writer, one row per chunk row and one column per entry of
// types (the chunk's column types, in order). Flattens the chunk's vectors in place. The caller
// must be the only one touching chunk and writer during the call. Errors: whatever DuckDB's
// cast throws.
void EncodeChunk(duckdb::DataChunk& chunk, const std::vector<duckdb::LogicalType>& types,
                 SxmlWriter& writer);

}  // namespace kavo_nox
