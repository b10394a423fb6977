// Payloads for the fuzz targets of the asXML ingest: a document compressed as a gzip member or
// framed as "KAVZ" followed by raw deflate.
#pragma once

#include <zlib.h>

#include <string>

namespace kavo_fuzz {

inline std::string Compress(const std::string& document, bool gzip) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, gzip ? 31 : -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, document.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(document.data()));
  stream.avail_in = static_cast<uInt>(document.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return gzip ? out : "KAVZ" + out;
}

}  // namespace kavo_fuzz
