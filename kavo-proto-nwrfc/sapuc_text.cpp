#include "kavo-proto-nwrfc/sapuc_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "kavo-proto-nwrfc/utf8_string.h"
#include "kavo-proto/reply_buffer.h"
#include "platform/memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavo_proto {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes the UTF-8 form of `cp` at `out` and returns the position after it.
char* PutUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Both conversions take a block of kAsciiBlock code units at a time while all of them are ASCII
// (below 0x80). In a block that holds anything else, the units go one at a time up to and
// including the first character that is not ASCII, which takes the exact per-character code;
// whole blocks are tried again right after it.
constexpr size_t kAsciiBlock = 16;

#if defined(__SSE2__)

// SSE2 is part of every x86-64 processor: one 16-byte load holds a block of bytes, two hold a
// block of units.

bool IsAsciiBlock(const unsigned char* bytes) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  return _mm_movemask_epi8(block) == 0;
}

// True when no unit of the two halves has a bit at or above 0x80.
bool IsAsciiUnits(__m128i low, __m128i high) {
  const __m128i outside = _mm_and_si128(_mm_or_si128(low, high), _mm_set1_epi16(-0x80));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(outside, _mm_setzero_si128())) == 0xFFFF;
}

bool IsAsciiBlock(const SAP_UC* units) {
  return IsAsciiUnits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units)),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + kAsciiBlock / 2)));
}

// Writes the bytes of a block when all its units are ASCII; false (nothing written) otherwise.
bool NarrowAsciiBlock(const SAP_UC* units, char* out) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + kAsciiBlock / 2));
  if (!IsAsciiUnits(low, high)) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
  return true;
}

// Writes the units of a block when all its bytes are ASCII; false (nothing written) otherwise.
bool WidenAsciiBlock(const unsigned char* bytes, SAP_UC* out) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  if (_mm_movemask_epi8(block) != 0) return false;
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(block, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kAsciiBlock / 2),
                   _mm_unpackhi_epi8(block, zero));
  return true;
}

#else

// True when every unit of the block is below 0x80, tested 64 bits at a time: `non_ascii` has the
// bits set that make a unit of a word non-ASCII.
template <typename Unit>
bool IsAsciiWords(const Unit* units, uint64_t non_ascii) {
  const char* block = reinterpret_cast<const char*>(units);
  uint64_t all = 0;
  for (size_t offset = 0; offset < kAsciiBlock * sizeof(Unit); offset += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, block + offset, sizeof word);
    all |= word;
  }
  return (all & non_ascii) == 0;
}

bool IsAsciiBlock(const SAP_UC* units) { return IsAsciiWords(units, 0xFF80FF80FF80FF80ULL); }
bool IsAsciiBlock(const unsigned char* bytes) { return IsAsciiWords(bytes, 0x8080808080808080ULL); }

// The copies go through a local block: with no possible overlap between source and destination
// the compiler vectorises them without run-time checks.
bool NarrowAsciiBlock(const SAP_UC* units, char* out) {
  if (!IsAsciiBlock(units)) return false;
  char block[kAsciiBlock];
  for (size_t k = 0; k < kAsciiBlock; ++k) block[k] = static_cast<char>(units[k]);
  std::memcpy(out, block, sizeof block);
  return true;
}

bool WidenAsciiBlock(const unsigned char* bytes, SAP_UC* out) {
  if (!IsAsciiBlock(bytes)) return false;
  SAP_UC block[kAsciiBlock];
  for (size_t k = 0; k < kAsciiBlock; ++k) block[k] = bytes[k];
  std::memcpy(out, block, sizeof block);
  return true;
}

#endif

// The number of UTF-8 bytes of `cp` (PutUtf8 writes as many).
size_t Utf8Length(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  return cp < 0x10000 ? 3 : 4;
}

// `count` units to UTF-8 as CaptureSapUcText describes, written to `out` when kWrite. Returns the
// number of bytes; counting and writing share this loop so that they always agree.
template <bool kWrite>
size_t TranscodeToUtf8(const SAP_UC* units, size_t count, char* out) {
  size_t bytes = 0;
  size_t i = 0;
  while (i < count) {
    size_t end = count;
    if (count - i >= kAsciiBlock) {
      bool ascii;
      if constexpr (kWrite) {
        ascii = NarrowAsciiBlock(units + i, out + bytes);
      } else {
        ascii = IsAsciiBlock(units + i);
      }
      if (ascii) {
        bytes += kAsciiBlock;
        i += kAsciiBlock;
        continue;
      }
      end = i + kAsciiBlock;
    }
    while (i < end) {
      uint32_t unit = units[i];
      if (unit < 0x80) {
        if constexpr (kWrite) out[bytes] = static_cast<char>(unit);
        ++bytes;
        ++i;
        continue;
      }
      char32_t cp;
      if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
        cp = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(units[i + 1]) - 0xDC00);
        i += 2;
      } else {
        cp = IsHighSurrogate(unit) || IsLowSurrogate(unit) ? kReplacement : unit;
        ++i;
      }
      if constexpr (kWrite) PutUtf8(cp, out + bytes);
      bytes += Utf8Length(cp);
      break;
    }
  }
  return bytes;
}

// One step of the UTF-8 decoder: the code point at `pos` (U+FFFD for an ill-formed subpart) and
// the number of bytes consumed. The subpart rule: a lead byte followed by the longest run of
// continuation bytes that could still begin a valid sequence is replaced as one unit; a byte that
// can never start a sequence is replaced alone.
struct DecodeStep {
  char32_t cp;
  size_t length;
};

DecodeStep DecodeOne(const unsigned char* s, size_t n, size_t pos) {
  unsigned char lead = s[pos];
  if (lead < 0x80) return {lead, 1};
  size_t needed;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1};
  }
  size_t next = pos + 1;
  for (size_t i = 0; i < needed; ++i, ++next) {
    if (next >= n || s[next] < low || s[next] > high) return {kReplacement, next - pos};
    cp = (cp << 6) | (s[next] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {cp, next - pos};
}

// Runs work(k) for every k below `slices`: slice 0 on the calling thread, each other one on a
// thread of its own, and returns when all are done. A slice whose thread cannot be started runs on
// the calling thread. `work` must not throw.
template <typename Work>
void RunSlices(size_t slices, const Work& work) {
  std::vector<std::thread> threads;
  threads.reserve(slices - 1);
  for (size_t k = 1; k < slices; ++k) {
    try {
      threads.emplace_back([&work, k] { work(k); });
    } catch (const std::system_error&) {
      work(k);
    }
  }
  work(0);
  for (std::thread& thread : threads) thread.join();
}

// A text converted in slices first gets room for 1/kSpareBytesShare more bytes than units.
constexpr size_t kSpareBytesShare = 8;

// Gives `out` the size `bytes` and room for at least `room` + 1 bytes (`room` >= `bytes`); the
// content is to be overwritten. A large text gets the kept reply buffer when that is large
// enough, whose memory has been written before. `threads` is how many threads the caller may use.
void SizeForWriting(std::string* out, size_t bytes, size_t room, size_t threads) {
  if (room + 1 >= kKeptReplyBufferBytes) {
    std::string kept = TakeReplyBuffer(room + 1);
    if (kept.capacity() > room) {
      *out = std::move(kept);
      out->resize(bytes);
      return;
    }
  }
  out->reserve(room + 1);
  kavo_nox::platform::PrepareForWriting(out->data(), bytes, threads);
  out->resize(bytes);
}

// Writes the bytes of the units up to the first one that is not ASCII (at most `count`) and
// returns their number.
size_t NarrowAsciiPrefix(const SAP_UC* units, size_t count, char* out) {
  size_t i = 0;
  while (count - i >= kAsciiBlock && NarrowAsciiBlock(units + i, out + i)) i += kAsciiBlock;
  while (i < count && units[i] < 0x80) {
    out[i] = static_cast<char>(units[i]);
    ++i;
  }
  return i;
}

}  // namespace

size_t Utf8Size(const SAP_UC* units, size_t count) {
  return TranscodeToUtf8<false>(units, count, nullptr);
}

size_t EncodeUtf8Into(const SAP_UC* units, size_t count, char* out) {
  return TranscodeToUtf8<true>(units, count, out);
}

namespace {

// How many slices a text of `count` units (or bytes) is split into: one below
// kParallelTextUnits, else one per core, no more than kMaxTextThreads, each of at least
// kUnitsPerThread.
size_t TextSlices(size_t count) {
  if (count < kParallelTextUnits) return 1;
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::min({cores, kMaxTextThreads, count / kUnitsPerThread});
}

}  // namespace

std::string CaptureSapUcText(const SAP_UC* units, size_t count) {
  return CaptureSapUcTextInSlices(units, count, TextSlices(count));
}

// Every unit gives at least one byte, exactly one when it is ASCII. So the text is first taken as
// ASCII, each slice written at its cut, and counted; a text that then has as many bytes as units
// is done in one pass. Otherwise a slice keeps what it wrote only when every slice before it is
// ASCII (its bytes then start at its cut), and the rest is written at the counted offsets. A large
// text gets room for some more bytes than units from the start, so that a few characters outside
// ASCII do not move it to a new buffer; room that is never written takes address space only.
std::string CaptureSapUcTextInSlices(const SAP_UC* units, size_t count, size_t slices) {
  std::string out;
  if (slices <= 1 || count == 0) {
    SizeForWriting(&out, count, count, 1);
    const size_t ascii = NarrowAsciiPrefix(units, count, out.data());
    if (ascii == count) return out;
    const size_t bytes = ascii + Utf8Size(units + ascii, count - ascii);
    out.reserve(bytes + 1);
    out.resize(bytes);
    EncodeUtf8Into(units + ascii, count - ascii, out.data() + ascii);
    return out;
  }
  // A cut between the two units of a surrogate pair would turn the pair into two U+FFFD; one unit
  // later it falls after the low surrogate, which never begins a pair.
  std::vector<size_t> cuts(slices + 1);
  for (size_t k = 1; k < slices; ++k) {
    size_t cut = std::max(cuts[k - 1], count / slices * k);
    if (cut > 0 && cut < count && IsHighSurrogate(units[cut - 1]) && IsLowSurrogate(units[cut])) {
      ++cut;
    }
    cuts[k] = cut;
  }
  cuts[slices] = count;
  SizeForWriting(&out, count, count + count / kSpareBytesShare, slices);
  std::vector<size_t> ascii(slices);
  std::vector<size_t> offsets(slices + 1);
  RunSlices(slices, [&](size_t k) {
    const size_t length = cuts[k + 1] - cuts[k];
    const SAP_UC* slice = units + cuts[k];
    ascii[k] = NarrowAsciiPrefix(slice, length, out.data() + cuts[k]);
    offsets[k + 1] = ascii[k] + Utf8Size(slice + ascii[k], length - ascii[k]);
  });
  for (size_t k = 0; k < slices; ++k) offsets[k + 1] += offsets[k];
  if (offsets[slices] == count) return out;
  out.reserve(offsets[slices] + 1);
  out.resize(offsets[slices]);
  RunSlices(slices, [&](size_t k) {
    const size_t kept = offsets[k] == cuts[k] ? ascii[k] : 0;
    EncodeUtf8Into(units + cuts[k] + kept, cuts[k + 1] - cuts[k] - kept,
                   out.data() + offsets[k] + kept);
  });
  return out;
}

std::optional<std::string> SapUcArgToString(const SAP_UC* arg) {
  if (arg == nullptr) return std::nullopt;
  size_t count = 0;
  while (count < kMaxArgUnits && arg[count] != 0) ++count;
  return CaptureSapUcText(arg, count);
}

size_t FixedFieldLength(const SAP_UC* field, size_t count) {
  size_t length = 0;
  while (length < count && field[length] != 0) ++length;
  return length;
}

namespace {

// Runs the decoder over `utf8`: every block of kAsciiBlock ASCII bytes goes to sink.Ascii (each
// byte one unit), which returns false for a block that is not all ASCII; every other UTF-16 unit
// goes to sink.Unit. The sink is held by value and returned, so that its state stays in registers.
template <typename Sink>
Sink ForEachUnit(std::string_view utf8, Sink sink) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  size_t pos = 0;
  while (pos < n) {
    size_t end = n;
    if (n - pos >= kAsciiBlock) {
      if (sink.Ascii(s + pos)) {
        pos += kAsciiBlock;
        continue;
      }
      end = pos + kAsciiBlock;
    }
    while (pos < end) {
      if (s[pos] < 0x80) {
        sink.Unit(static_cast<char16_t>(s[pos]));
        ++pos;
        continue;
      }
      DecodeStep step = DecodeOne(s, n, pos);
      pos += step.length;
      if (step.cp >= 0x10000) {
        char32_t v = step.cp - 0x10000;
        sink.Unit(static_cast<char16_t>(0xD800 + (v >> 10)));
        sink.Unit(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
      } else {
        sink.Unit(static_cast<char16_t>(step.cp));
      }
      break;
    }
  }
  return sink;
}

struct CountUnits {
  size_t units = 0;
  bool Ascii(const unsigned char* block) {
    if (!IsAsciiBlock(block)) return false;
    units += kAsciiBlock;
    return true;
  }
  void Unit(char16_t) { ++units; }
};

struct WriteUnits {
  SAP_UC* next;
  bool Ascii(const unsigned char* block) {
    if (!WidenAsciiBlock(block, next)) return false;
    next += kAsciiBlock;
    return true;
  }
  void Unit(char16_t unit) { *next++ = unit; }
};

}  // namespace

std::u16string DecodeUtf8(std::string_view utf8) {
  std::u16string out(utf8.size(), u'\0');  // n bytes never give more than n units
  out.resize(DecodeUtf8Into(utf8, out.data()));
  return out;
}

size_t Utf16Length(std::string_view utf8) { return ForEachUnit(utf8, CountUnits{}).units; }

size_t DecodeUtf8Into(std::string_view utf8, SAP_UC* out) {
  return static_cast<size_t>(ForEachUnit(utf8, WriteUnits{out}).next - out);
}

namespace {

// True when the bytes at `pos` encode U+FFFD itself, the code point DecodeOne also gives for an
// ill-formed subpart.
bool IsEncodedReplacement(const unsigned char* s, size_t n, size_t pos) {
  return n - pos >= 3 && s[pos] == 0xEF && s[pos + 1] == 0xBF && s[pos + 2] == 0xBD;
}

template <typename Word>
Word LoadWord(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// True when every byte is below 0x80, tested eight at a time: most elements of an answer are
// shorter than a block and all ASCII. A length that is not a multiple of a word ends with a word
// that overlaps the one before it (four bytes below eight), not with a loop over single bytes:
// an answer's elements are mostly a dozen bytes or so, and the tail was most of their cost.
bool IsAscii(std::string_view bytes) {
  const char* data = bytes.data();
  const size_t size = bytes.size();
  uint64_t seen = 0;
  if (size >= sizeof(uint64_t)) {
    for (size_t pos = 0; pos + sizeof(uint64_t) < size; pos += sizeof(uint64_t)) {
      seen |= LoadWord<uint64_t>(data + pos);
    }
    seen |= LoadWord<uint64_t>(data + size - sizeof(uint64_t));
  } else if (size >= sizeof(uint32_t)) {
    seen = LoadWord<uint32_t>(data) | LoadWord<uint32_t>(data + size - sizeof(uint32_t));
  } else {
    for (size_t pos = 0; pos < size; ++pos) seen |= static_cast<unsigned char>(data[pos]);
  }
  return (seen & 0x8080808080808080ULL) == 0;
}

bool IsWellFormedUtf8(std::string_view utf8) {
  if (IsAscii(utf8)) return true;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t pos = 0;
  while (pos < n) {
    if (n - pos >= kAsciiBlock && IsAsciiBlock(s + pos)) {
      pos += kAsciiBlock;
      continue;
    }
    if (s[pos] < 0x80) {
      ++pos;
      continue;
    }
    const DecodeStep step = DecodeOne(s, n, pos);
    if (step.cp == kReplacement && !IsEncodedReplacement(s, n, pos)) return false;
    pos += step.length;
  }
  return true;
}

// MakeElementsWellFormed of the `count` elements all[at(0)], ..., all[at(count - 1)]: returns the
// sum of their sizes afterwards.
template <typename At>
size_t MakeWellFormed(std::vector<std::string>& all, size_t count, const At& at, size_t slices) {
  slices = std::max<size_t>(1, std::min(slices, count));
  // Each run's thread adds up its elements' sizes and finds its first ill-formed element; the
  // rare ones that are ill-formed are then replaced on this thread, since a replacement
  // allocates and the threads' work must not throw.
  struct Run {
    size_t first = 0;
    size_t last = 0;
    size_t ill_formed = 0;  // the first ill-formed element of the run, `last` when none is
    size_t bytes = 0;
  };
  std::vector<Run> runs(slices);
  for (size_t k = 0; k < slices; ++k) {
    runs[k].first = count * k / slices;
    runs[k].last = count * (k + 1) / slices;
  }
  RunSlices(slices, [&](size_t k) {
    Run& run = runs[k];
    run.ill_formed = run.last;
    for (size_t j = run.first; j < run.last; ++j) {
      const std::string& element = all[at(j)];
      run.bytes += element.size();
      if (run.ill_formed == run.last && !IsWellFormedUtf8(element)) run.ill_formed = j;
    }
  });
  size_t bytes = 0;
  for (const Run& run : runs) {
    bytes += run.bytes;
    for (size_t j = run.ill_formed; j < run.last; ++j) {
      std::string& element = all[at(j)];
      if (IsWellFormedUtf8(element)) continue;
      const std::u16string units = DecodeUtf8(element);
      std::string replaced = CaptureSapUcText(units.data(), units.size());
      bytes = bytes - element.size() + replaced.size();
      element = std::move(replaced);
    }
  }
  return bytes;
}

}  // namespace

size_t MakeElementsWellFormed(std::vector<std::string>* elements, size_t slices) {
  return MakeWellFormed(*elements, elements->size(), [](size_t j) { return j; }, slices);
}

size_t MakeElementsWellFormed(std::vector<std::string>* elements,
                              const std::vector<size_t>& non_ascii, size_t slices) {
  std::vector<std::string>& all = *elements;
  MakeWellFormed(all, non_ascii.size(), [&non_ascii](size_t j) { return non_ascii[j]; }, slices);
  size_t bytes = 0;
  for (const std::string& element : all) bytes += element.size();
  return bytes;
}

std::string_view CutAtCharBoundary(std::string_view utf8, size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  size_t pos = 0;
  while (pos < n) {
    size_t length = s[pos] < 0x80 ? 1 : DecodeOne(s, n, pos).length;
    if (pos + length > max_bytes) break;
    pos += length;
  }
  return utf8.substr(0, pos);
}

std::string UpperCaseAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace kavo_proto
