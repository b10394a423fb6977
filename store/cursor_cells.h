// The rows of a cursor page as text: every non-NULL value becomes exactly the text DuckDB's own
// CAST(v AS VARCHAR) gives for it, byte for byte; NULL becomes a column without text, which on
// the page looks the same as an empty text.
//
// BOOLEAN, the signed and unsigned integers up to 64 bits, DATE, TIMESTAMP, DECIMAL stored in up
// to 64 bits and DOUBLE are formatted straight from the chunk's data; every other type goes
// through DuckDB's cast, one vector at a time. No DuckDB header is included here.
#pragma once

#include <cstddef>

namespace duckdb {
class DataChunk;
}  // namespace duckdb

namespace kavo_nox {

class SxmlWriter;  // store/asxml_writer.h

// Encodes the rows of chunk for a piece of a page, the column types being those of the chunk's
// vectors: row 0 goes to page_start, a page writer, with the name definitions of a page's first
// row, and every row goes to rows, a continuation writer, in order. Returns the bytes row 0 takes
// in rows: a page that begins with this chunk is page_start's bytes followed by rows' bytes from
// there, and one that goes on with it takes all of rows' bytes. Flattens the chunk's vectors in
// place. The caller must be the only one touching chunk and writers during the call. Errors:
// whatever DuckDB's cast throws.
std::size_t EncodeChunk(duckdb::DataChunk& chunk, SxmlWriter& page_start, SxmlWriter& rows);

}  // namespace kavo_nox
