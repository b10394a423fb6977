/*
 * Checks how payloads are framed and decoded. Plain payloads pass through unchanged. Payloads that
 * start with the KAVZ marker followed by raw deflate, or that are gzip members, are inflated up to
 * an inclusive byte limit. Compress builds the test payloads with zlib, DecodeError turns a thrown
 * runtime_error into its message, and ReadInPieces drives the streaming readers so that their
 * output and their error texts can be compared with those of the one-shot DecodePayload.
 */
#include "store/payload_frame.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kavo_nox {
namespace {

// window_bits -15 gives raw deflate, 31 a gzip member.
std::string Compress(const std::string& data, int window_bits) {
  // Value-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
  // allocator, which deflateInit2 requires to be set up before it is called.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound plus a margin lets a single Z_FINISH call finish the stream; with a smaller
  // buffer deflate would return Z_OK instead of Z_STREAM_END and the check would fail.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer was sized generously, so it is cut back to the bytes deflate actually wrote.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The KAVZ frame is the four marker bytes followed by raw deflate, with no zlib header and no
// checksum.
std::string Kavz(const std::string& data) { return "KAVZ" + Compress(data, -15); }
std::string Gzip(const std::string& data) { return Compress(data, 31); }

// Returns "no error" on success, so success and every failure can be compared as one string.
std::string DecodeError(const std::string& payload, uint64_t limit = kPayloadLimitBytes) {
  try {
    DecodePayload(payload, limit);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// Compressible but not trivial: several MiB so that the 1 MiB steps are crossed.
std::string LargeDocument() {
  std::string text;
  // 5u << 20 is 5 MiB. Multiplying by 7919 varies the numbers, for example "<row 0>" then "<row
  // 7919>", so the text does not compress to almost nothing.
  for (int64_t i = 0; text.size() < (5u << 20); ++i)
    text += "<row " + std::to_string(i * 7919) + ">";
  return text;
}

TEST(PayloadFrame, RecognisesTheThreeForms) {
  struct Case {
    std::string payload;
    bool kavz;
    bool compressed;
  };
  // HasKavzMagic needs all four upper-case marker bytes ("KAV" and "kavz" fail).
  // IsCompressedPayload also accepts the two-byte gzip prefix but not its first byte alone. A bare
  // marker with no stream behind it still counts as both.
  const Case cases[] = {
      {"", false, false},           {"KAV", false, false},  {"KAVZ", true, true},
      {"KAVZ\x1F\x8B", true, true}, {"\x1F", false, false}, {"\x1F\x8B", false, true},
      {"BXML", false, false},       {"kavz", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasKavzMagic(c.payload), c.kavz) << c.payload;
    EXPECT_EQ(IsCompressedPayload(c.payload), c.compressed) << c.payload;
  }
}

TEST(PayloadFrame, PlainPayloadsComeBackUnchanged) {
  for (const std::string& payload :
       {std::string(), std::string("KAV"), std::string("BXML\x00\x01", 6)}) {
    // A limit of 1 with payloads longer than one byte shows that plain payloads are not held to
    // the limit.
    EXPECT_EQ(DecodePayload(payload, 1), payload);
  }
}

TEST(PayloadFrame, InflatesKavzAndGzipPayloads) {
  const std::string large = LargeDocument();
  for (const std::string& document : {std::string("BXML small"), std::string(), large}) {
    EXPECT_EQ(DecodePayload(Kavz(document), kPayloadLimitBytes), document);
    EXPECT_EQ(DecodePayload(Gzip(document), kPayloadLimitBytes), document);
  }
}

TEST(PayloadFrame, AcceptsExactlyTheLimitAndNotOneByteMore) {
  const std::string document = LargeDocument();
  // The limit is inclusive: a limit equal to the inflated size succeeds, and one byte less fails.
  // Likewise "abc" inflates to 3 bytes, which is more than 2.
  EXPECT_EQ(DecodePayload(Kavz(document), document.size()), document);
  EXPECT_EQ(DecodeError(Kavz(document), document.size() - 1),
            "payload inflate failed: inflated size exceeds the limit");
  EXPECT_EQ(DecodeError(Gzip("abc"), 2), "payload inflate failed: inflated size exceeds the limit");
}

TEST(PayloadFrame, ReportsDamagedStreamsWithTheirReason) {
  const std::string gzip = Gzip("hello hello hello");
  std::string bad_crc = gzip;
  // A gzip trailer is the CRC-32 followed by the length, four bytes each, so flipping a bit at
  // size - 8 breaks the CRC alone.
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  const std::string kavz = Kavz("hello hello hello");
  struct Case {
    std::string payload;
    std::string error;
  };
  // Cut streams report truncation, and any bytes after the end report trailing data, so a second
  // gzip member is not read. KAVZ followed by gzip bytes is parsed as raw deflate. The last case's
  // header carries a method byte other than deflate.
  const Case cases[] = {
      {"KAVZ", "payload inflate failed: truncated stream"},
      {"\x1F\x8B", "payload inflate failed: truncated stream"},
      {kavz.substr(0, kavz.size() - 2), "payload inflate failed: truncated stream"},
      {gzip.substr(0, gzip.size() - 4), "payload inflate failed: truncated stream"},
      {kavz + "x", "payload inflate failed: trailing data after the compressed stream"},
      {gzip + gzip, "payload inflate failed: trailing data after the compressed stream"},
      {bad_crc, "payload inflate failed: incorrect data check"},
      {"KAVZ" + gzip, "payload inflate failed: invalid block type"},
      {std::string("\x1F\x8B\x09", 3) + std::string(20, '\0'),
       "payload inflate failed: unknown compression method"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeError(c.payload), c.error) << testing::PrintToString(c.payload);
  }
}

// The document read from an inflater (PayloadInflater or PayloadReadAhead) piece_bytes at a
// time, or the error text.
template <typename Inflater>
std::string ReadInPieces(const std::string& payload, uint64_t limit, std::size_t piece_bytes) {
  try {
    Inflater inflater(payload, limit);
    std::string document;
    std::string piece(piece_bytes, '\0');
    // Read returns 0 only at the end of the document, which ends the loop; only count bytes of
    // each piece are kept.
    while (const std::size_t count = inflater.Read(piece.data(), piece.size())) {
      document.append(piece, 0, count);
    }
    // Reading past the end keeps returning 0, and Drain still reports the whole inflated length,
    // including the bytes already read.
    EXPECT_EQ(inflater.Read(piece.data(), piece.size()), 0u);
    EXPECT_EQ(inflater.Drain(), document.size());
    return document;
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(PayloadInflater, ReadsInPiecesWhatDecodePayloadReturnsOrFailsAlikeAlsoAhead) {
  const std::string large = LargeDocument();
  const std::string kavz = Kavz(large);
  const std::string gzip = Gzip(large);
  struct Case {
    std::string payload;
    uint64_t limit;
  };
  const Case cases[] = {
      {kavz, kPayloadLimitBytes},
      {gzip, kPayloadLimitBytes},
      {Kavz("hello hello hello"), kPayloadLimitBytes},
      {Kavz("hello hello hello") + "x", kPayloadLimitBytes},
      {Kavz(""), kPayloadLimitBytes},
      {kavz, large.size() - 1},
      {kavz.substr(0, kavz.size() / 2), kPayloadLimitBytes},
      {gzip + "x", kPayloadLimitBytes},
      {"KAVZ" + gzip, kPayloadLimitBytes},
  };
  for (const Case& c : cases) {
    // expected is either the decoded document or the error text, so the streaming readers must
    // match both the output and the failure.
    const std::string expected = DecodeError(c.payload, c.limit) == "no error"
                                     ? DecodePayload(c.payload, c.limit)
                                     : DecodeError(c.payload, c.limit);
    // The piece sizes are 1 MiB, 4093 (which lines up with no power of two) and single bytes.
    // Single-byte reads are skipped for payloads over 100 bytes to keep the run short.
    for (std::size_t piece_bytes : {std::size_t{1} << 20, std::size_t{4093}, std::size_t{1}}) {
      if (piece_bytes == 1 && c.payload.size() > 100) continue;
      EXPECT_EQ(ReadInPieces<PayloadInflater>(c.payload, c.limit, piece_bytes), expected)
          << piece_bytes;
      EXPECT_EQ(ReadInPieces<PayloadReadAhead>(c.payload, c.limit, piece_bytes), expected)
          << piece_bytes;
    }
  }
}

TEST(PayloadInflater, DrainAndInflatedSizeGiveTheWholeLength) {
  const std::string large = LargeDocument();
  const std::string payload = Kavz(large);  // borrowed by the inflater
  PayloadInflater inflater(payload, kPayloadLimitBytes);
  char head[100];
  ASSERT_EQ(inflater.Read(head, sizeof head), sizeof head);
  // Drain gives the total length, not just the rest: 100 bytes were read, yet it returns
  // large.size().
  EXPECT_EQ(inflater.Drain(), large.size());
  EXPECT_EQ(inflater.Read(head, sizeof head), 0u);
  // InflatedSize is static, and like DecodePayload it throws on trailing data.
  EXPECT_EQ(PayloadInflater::InflatedSize(Gzip(large), kPayloadLimitBytes), large.size());
  EXPECT_THROW(PayloadInflater::InflatedSize(Kavz(large) + "x", kPayloadLimitBytes),
               std::runtime_error);
}

TEST(PayloadReadAhead, TellsAnEmptyDocumentAndDrainsFromAnyPoint) {
  const std::string empty = Kavz("");
  EXPECT_TRUE(PayloadReadAhead(empty, kPayloadLimitBytes).Empty());
  const std::string large = LargeDocument();
  const std::string payload = Kavz(large);
  PayloadReadAhead ahead(payload, kPayloadLimitBytes);
  EXPECT_FALSE(ahead.Empty());
  char head[100];
  ASSERT_EQ(ahead.Read(head, sizeof head), sizeof head);
  EXPECT_EQ(std::string(head, sizeof head), large.substr(0, sizeof head));
  EXPECT_EQ(ahead.Drain(), large.size());
  EXPECT_TRUE(ahead.Empty());
  const std::string damaged = Kavz("x").substr(0, 5);
  // Kavz("x") cut to 5 bytes is the marker plus one byte; the damage surfaces as a throw from
  // Empty itself.
  EXPECT_THROW(PayloadReadAhead(damaged, kPayloadLimitBytes).Empty(), std::runtime_error);
  // Stopped while the inflating thread is still ahead.
  PayloadReadAhead abandoned(payload, kPayloadLimitBytes);
  // The reader is destroyed at the end of scope with most of the document still uninflated.
  EXPECT_EQ(abandoned.Read(head, sizeof head), sizeof head);
}

}  // namespace
}  // namespace kavo_nox
