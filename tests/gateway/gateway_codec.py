"""Byte layouts the SAP gateway exchanges with a registered RFC server, seen from the gateway.

Pure functions, no sockets: NI frames, the records the gateway sends (call announcement, data
records, registration answers), the exact images of the records the server must send, the
RFC_PRO field stream, and ABAP values as a caller encodes imports and decodes exports.
Everything that finds a fault in what the server sent raises ProtocolViolation.
"""

import datetime
import struct
from typing import NamedTuple

NI_PAYLOAD_LIMIT = 268435456  # the server's limit on incoming frames
MAX_PIECE = 28000  # largest data record payload the server sends
NI_PING = b"NI_PING\x00"
NI_PONG = b"NI_PONG\x00"
RECORD_SIZE = 80

FN_ANNOUNCE = 0xCF
FN_FIRST_DATA = 0x03
FN_CONTINUATION = 0x09
FN_DATA = 0x08
FN_END_OF_CONVERSATION = 0x0B
FN_CLOSE = 0xD2
FN_READY = 0xD1
FN_DEREGISTER = 0xD0

TRAILER_REPLY = b"\xff\xff\x00\x09"
TRAILER_FAILURE = b"\xff\xff\x00\x05"
TRAILER_CLOSE = b"\xff\xff\x00\x04"
TRAILER_CONTROL = b"\xff\xff\xff\xff"
CONTROL_IDENT = b"H0000001"

RFC_PRO_HEADER = b"\xd9\xc6\xc3\x00\x01\x00\x00\x00\x00\x00\x00\x00"
END_MARKER = b"\xff\xff\x00\x00\xff\xff"
TAG_END = 0xFFFF
TAG_FUNCTION = 0x0102
TAG_PARAM_NAME = 0x0201
TAG_PARAM_VALUE = 0x0203
TAG_REQUESTED_EXPORT = 0x0205
TAG_EXCEPTION = 0x0401
TAG_MESSAGE_END = 0x0402
TAG_MESSAGE_VARS = (0x0411, 0x0412, 0x0413, 0x0414)
TAG_MESSAGE_CLASS = 0x0415
TAG_MESSAGE_TYPE = 0x0416
TAG_MESSAGE_NUMBER = 0x0417
TAG_PROGRAM_ID = 0x0130
TAG_TAIL = 0x0667
SHORT_LENGTH_MAX = 65534


def _utf16(text):
    return text.encode("utf-16-le")


# The fixed fields that open every reply and failure stream, before the program ID.
REPLY_HEADER_FIELDS = (
    (0x0101, bytes.fromhex("0301010504010003")),
    (0x0103, bytes.fromhex("00000e0b")),
    (0x0106, bytes.fromhex("04010003000a0200000023")),
    (0x0007, _utf16("127.0.0.1")),
    (0x0018, _utf16("::1")),
    (0x0011, _utf16("E")),
    (0x0012, _utf16("753")),
    (0x0013, _utf16("793 127.0.0.1")),
)


class ProtocolViolation(Exception):
    """The server sent something the gateway protocol does not allow."""


# ---------------------------------------------------------------------------------------------
# NI frames

def frame(payload):
    """One NI frame: u32 big-endian length, then the payload."""
    return len(payload).to_bytes(4, "big") + payload


def frames(payloads):
    return b"".join(frame(p) for p in payloads)


class FrameSplitter:
    """Cuts a received byte stream into NI frame payloads; `limit` bounds one payload."""

    def __init__(self, limit):
        self.limit = limit
        self._buf = bytearray()

    def feed(self, data):
        """Appends received bytes; returns the complete payloads now available, in order.
        Raises ProtocolViolation for a declared length above the limit."""
        buf = self._buf
        buf += data
        out = []
        pos, end = 0, len(buf)
        with memoryview(buf) as mv:
            while end - pos >= 4:
                n = int.from_bytes(mv[pos:pos + 4], "big")
                if n > self.limit:
                    raise ProtocolViolation(f"NI frame declares {n} payload bytes, above {self.limit}")
                if end - pos - 4 < n:
                    break
                out.append(mv[pos + 4:pos + 4 + n].tobytes())
                pos += 4 + n
        if pos:
            del buf[:pos]
        return out

    @property
    def pending(self):
        return len(self._buf)


# ---------------------------------------------------------------------------------------------
# Records the gateway sends

def _inbound_header(code, conversation_id):
    rec = bytearray(RECORD_SIZE)
    rec[0] = 0x06
    rec[1] = code
    rec[2:6] = b"\x03\x00\xff\xff"
    rec[40:48] = conversation_id
    # Positions the server must ignore carry non-zero filler, so that reading the wrong
    # word (48..51 is the length only in the other direction) does not pass by accident.
    rec[48:52] = b"\x00\x00\x00\x50"
    rec[76:80] = TRAILER_REPLY
    return rec


def build_announcement(conversation_id):
    """The 80-byte call announcement (function 0xCF) opening conversation `conversation_id`."""
    return bytes(_inbound_header(FN_ANNOUNCE, conversation_id))


def build_data_record(code, conversation_id, payload, last, declared=None, last_flag=1):
    """A data record of a call: header (length at 56..59, last flag at 60..63) and payload.
    `declared` overrides the length written; `code` is 0x03 (first) or 0x09 (continuation)."""
    rec = _inbound_header(code, conversation_id)
    rec[56:60] = struct.pack(">I", len(payload) if declared is None else declared)
    rec[60:64] = struct.pack(">I", last_flag if last else 0)
    return bytes(rec) + payload


def split_payload(payload, split):
    """Cuts a call stream into record payloads: `split` is a size or a list of sizes whose last
    entry repeats. An empty stream is one empty record."""
    sizes = [split] if isinstance(split, int) else list(split)
    if not sizes or any(s <= 0 for s in sizes):
        raise ValueError("record sizes must be positive")
    parts, pos, i = [], 0, 0
    while pos < len(payload) or not parts:
        size = sizes[min(i, len(sizes) - 1)]
        parts.append(payload[pos:pos + size])
        pos += size
        i += 1
    return parts


def build_call_records(conversation_id, stream, split=MAX_PIECE, announce=True):
    """The record payloads of one call: announcement (unless already sent), first data
    record, continuations; the last carries the last flag."""
    parts = split_payload(stream, split)
    out = [build_announcement(conversation_id)] if announce else []
    for i, part in enumerate(parts):
        code = FN_FIRST_DATA if i == 0 else FN_CONTINUATION
        out.append(build_data_record(code, conversation_id, part, i == len(parts) - 1))
    return out


def _answer_header(code=FN_READY):
    rec = bytearray(RECORD_SIZE)
    rec[0] = 0x06
    rec[1] = code
    rec[2:6] = b"\x07\x00\xff\xff"
    rec[40:48] = CONTROL_IDENT
    rec[76:80] = TRAILER_CONTROL
    return rec


HANDSHAKE_FRAME = bytes(_answer_header(0xCB)) + b"GWHS\x01\x02\x03\x04handshake"
DEFAULT_GARBAGE = b"\x01\x02gateway says\x1b[31m something else\x7f\x00\x00"


def build_accept_answer(payload=bytes(32)):
    """Registration answer that accepts: a header and a payload of zero bytes."""
    return bytes(_answer_header()) + payload


def build_refusal_answer(reason):
    """Registration answer that refuses: the *ERR* marker, an empty field, the reason, then
    zero filler (every field but the reason shorter than 2 bytes)."""
    return bytes(_answer_header()) + b"*ERR*\x00" + reason.encode("utf-8") + b"\x00" + bytes(8)


def build_garbage_answer(payload=DEFAULT_GARBAGE):
    return bytes(_answer_header()) + payload


# ---------------------------------------------------------------------------------------------
# Exact images of the records the server sends

def _outbound_record(code, ident, word48, trailer, byte30=0):
    rec = bytearray(RECORD_SIZE)
    rec[0] = 0x06
    rec[1] = code
    rec[2:6] = b"\x07\x00\xff\xff"
    rec[30] = byte30
    rec[40:48] = ident
    rec[48:52] = struct.pack(">I", word48)
    rec[76:80] = trailer
    return bytes(rec)


def expected_data_header(conversation_id, length, failure=False):
    return _outbound_record(FN_DATA, conversation_id, length,
                            TRAILER_FAILURE if failure else TRAILER_REPLY)


def expected_end_of_conversation(conversation_id):
    return _outbound_record(FN_END_OF_CONVERSATION, conversation_id, 0, TRAILER_REPLY)


def expected_close(conversation_id):
    return _outbound_record(FN_CLOSE, conversation_id, RECORD_SIZE, TRAILER_CLOSE, 1)


def expected_control(code):
    return _outbound_record(code, CONTROL_IDENT, RECORD_SIZE, TRAILER_CONTROL, 1)


def cut_utf8(data, k):
    """Longest prefix of the UTF-8 bytes `data` of at most k bytes that ends on a character
    boundary."""
    if len(data) <= k:
        return data
    end = k
    while end > 0 and (data[end] & 0xC0) == 0x80:
        end -= 1
    return data[:end]


def expected_registration_header(program_id, host, ipv4):
    """The 64-byte first record of a registration; `ipv4` is 4 bytes or None (IPv6)."""
    prog, name = program_id.encode("utf-8"), host.encode("utf-8")
    rec = bytearray(64)
    rec[0:2] = b"\x02\x0b"
    rec[2:6] = ipv4 if ipv4 is not None else bytes(4)
    rec[10:20] = (cut_utf8(prog, 9) + b"\x00").ljust(10, b" ")
    rec[20:24] = b"1100"
    rec[29] = 0x06
    rec[30:38] = cut_utf8(name, 8).ljust(8, b" ")
    rec[38:46] = cut_utf8(prog, 8).ljust(8, b" ")
    rec[46:54] = b" " * 8
    rec[54:58] = b"\x06\xcb\xff\xff"
    return bytes(rec)


def expected_registration_block(program_id, host):
    """The 512-byte second record of a registration."""
    prog, name = program_id.encode("utf-8"), host.encode("utf-8")
    return ((cut_utf8(name, 127) + b"\x00").ljust(128, b" ")
            + (cut_utf8(prog, 127) + b"\x00").ljust(128, b" ") + b" " * 256)


def parse_registration_block(block):
    """(host, program ID) from a registration block; checks its whole image."""
    if len(block) != 512:
        raise ProtocolViolation(f"registration block of {len(block)} bytes, not 512")
    host_end, prog_end = block.find(b"\x00", 0, 128), block.find(b"\x00", 128, 256)
    if host_end < 0 or prog_end < 0:
        raise ProtocolViolation("registration block without zero terminators")
    try:
        host = block[:host_end].decode("utf-8")
        program_id = block[128:prog_end].decode("utf-8")
    except UnicodeDecodeError as exc:
        raise ProtocolViolation(f"registration block text is not UTF-8: {exc}") from None
    expect_image(block, expected_registration_block(program_id, host), "registration block")
    return host, program_id


def expect_image(actual, expected, what):
    """Raises ProtocolViolation naming the first differing byte when the images differ."""
    if actual == expected:
        return
    if len(actual) != len(expected):
        raise ProtocolViolation(f"{what}: {len(actual)} bytes, expected {len(expected)}: {actual[:96].hex()}")
    at = next(i for i in range(len(actual)) if actual[i] != expected[i])
    raise ProtocolViolation(f"{what}: byte {at} is 0x{actual[at]:02x}, expected 0x{expected[at]:02x} "
                            f"(got {actual[:96].hex()})")


# ---------------------------------------------------------------------------------------------
# RFC_PRO field stream

def put_field(tag, value):
    """One field: tag, length (u16, or FF FF and u32 above 65534 bytes), value, tag again."""
    t = tag.to_bytes(2, "big")
    if len(value) <= SHORT_LENGTH_MAX:
        return b"".join((t, len(value).to_bytes(2, "big"), value, t))
    return b"".join((t, b"\xff\xff", len(value).to_bytes(4, "big"), value, t))


def end_marker():
    return END_MARKER


def parse_fields(stream, strict_lengths=True):
    """Reads a stream written by the server: fields from offset 0 to the end marker
    FF FF 00 00 FF FF, nothing after it. With `strict_lengths`, a value of at most 65534 bytes
    must use the short length and a longer one the long form. Returns [(tag, value bytes)]."""
    mv = memoryview(stream)
    pos, end, out = 0, len(stream), []
    while True:
        if end - pos < 4:
            raise ProtocolViolation(f"field stream ends at offset {pos} without an end marker")
        tag = int.from_bytes(mv[pos:pos + 2], "big")
        short = int.from_bytes(mv[pos + 2:pos + 4], "big")
        start = pos + 4
        if short == 0xFFFF and tag != TAG_END:
            if end - pos < 8:
                raise ProtocolViolation(f"field at offset {pos} is truncated")
            length = int.from_bytes(mv[pos + 4:pos + 8], "big")
            start = pos + 8
            if strict_lengths and length <= SHORT_LENGTH_MAX:
                raise ProtocolViolation(f"field 0x{tag:04x} at offset {pos}: {length} bytes in the long length form")
        else:
            length = short
        if start + length + 2 > end:
            raise ProtocolViolation(f"field 0x{tag:04x} at offset {pos} is truncated")
        closing = int.from_bytes(mv[start + length:start + length + 2], "big")
        if closing != tag:
            raise ProtocolViolation(f"field at offset {pos} opened with 0x{tag:04x}, closed with 0x{closing:04x}")
        if tag == TAG_END:
            if stream[pos:start + length + 2] != END_MARKER:
                raise ProtocolViolation(f"end marker at offset {pos} is not ff ff 00 00 ff ff")
            if start + length + 2 != end:
                raise ProtocolViolation(f"{end - start - length - 2} bytes after the end marker")
            return out
        out.append((tag, bytes(mv[start:start + length])))
        pos = start + length + 2


def build_call_stream(function, imports=(), exports=None, header=True, pad_names=True,
                      noise=True, program_id="KAVO_NOX"):
    """A call as an ABAP caller sends it: optional 12-byte header, a few fields the server
    must skip, the function name, (name, value) import pairs, one request per wanted export,
    the end marker. Names are CHAR30 (blank-padded) unless `pad_names` is false."""
    def name_bytes(name):
        raw = name.encode("utf-8")
        return raw.ljust(30, b" ") if pad_names else raw

    parts = [RFC_PRO_HEADER] if header else []
    if noise:
        parts += [put_field(0x0006, b"\x00\x00\x00\x02"),
                  put_field(0x0130, program_id.encode("utf-8")),
                  put_field(0x0512, b"\x01\x00\xfe\x00\x00\x00\x00\x10")]
    parts.append(put_field(TAG_FUNCTION, name_bytes(function)))
    for name, value in imports:
        parts.append(put_field(TAG_PARAM_NAME, name_bytes(name)))
        parts.append(put_field(TAG_PARAM_VALUE, value))
    for name in exports or ():
        parts.append(put_field(TAG_REQUESTED_EXPORT, name_bytes(name)))
    parts.append(END_MARKER)
    return b"".join(parts)


# Call streams the server must reject (it answers none of them and drops the connection).
MALFORMED_STREAMS = {
    "truncated": put_field(TAG_FUNCTION, b"STFC_CONNECTION")[:-2],
    "long_length_overrun": b"\x01\x02\xff\xff\x7f\xff\xff\xffSTFC",
    "tag_mismatch": b"\x01\x02\x00\x0fSTFC_CONNECTION\x01\x03" + END_MARKER,
    "no_end_marker": put_field(TAG_FUNCTION, b"STFC_CONNECTION"),
    "bad_header": b"\xd9\xc6\xc3" + bytes(12),
    "empty": b"",
}


# ---------------------------------------------------------------------------------------------
# ABAP values

class AbapType(NamedTuple):
    name: str
    length: int = 0  # bytes on the wire for fixed-length types; 0 for the rest


def CHAR(n):
    return AbapType("CHAR", n)


def NUMC(n):
    return AbapType("NUMC", n)


def BYTE(n):
    return AbapType("BYTE", n)


def BCD(n):
    return AbapType("BCD", n)


DATE = AbapType("DATE", 8)
TIME = AbapType("TIME", 6)
STRING = AbapType("STRING")
XSTRING = AbapType("XSTRING")
INT = AbapType("INT")
INT1 = AbapType("INT1")
INT2 = AbapType("INT2")
INT8 = AbapType("INT8")
FLOAT = AbapType("FLOAT")

_TEXT_EXPORTS = {"CHAR", "NUMC", "DATE", "TIME", "BCD", "DECF16", "DECF34"}
_INT_FORMATS = {"INT": "<i", "INT1": "<B", "INT2": "<h", "INT8": "<q"}


class Raw(NamedTuple):
    """An import value sent exactly as given."""
    data: bytes


def encode_bcd(value, nbytes=0):
    """Packed decimal: digits high nibble first, sign nibble C (positive) or D (negative) last;
    zero-filled on the left to `nbytes` bytes (0: as few as needed). `value` is an int or a
    text of digits with an optional sign."""
    text = str(value).strip()
    negative = text.startswith("-")
    digits = text.lstrip("+-")
    if not digits.isdigit():
        raise ValueError(f"not a decimal integer: {value!r}")
    nibbles = max(len(digits) + 1, 2 * nbytes)
    nibbles += nibbles % 2
    if nbytes and nibbles > 2 * nbytes:
        raise ValueError(f"{value!r} does not fit {nbytes} packed bytes")
    return bytes.fromhex(digits.rjust(nibbles - 1, "0") + ("d" if negative else "c"))


def infer_type(value):
    if isinstance(value, str):
        return STRING
    if isinstance(value, (bytes, bytearray)):
        return XSTRING
    if isinstance(value, bool):
        raise ValueError("booleans have no ABAP type; pass a CHAR text")
    if isinstance(value, int):
        return INT
    if isinstance(value, float):
        return FLOAT
    raise ValueError(f"no ABAP type for {type(value).__name__}")


def encode_import(abap_type, value):
    """The bytes an ABAP caller sends for `value` in a parameter of `abap_type`: CHAR/NUMC/
    DATE/TIME as ISO-8859-1 padded to length (blanks; NUMC zeros on the left), STRING as UTF-8,
    integers and floats little-endian, BCD packed. Raw values go unchanged."""
    if isinstance(value, Raw):
        return bytes(value.data)
    t = abap_type or infer_type(value)
    kind = t.name
    if kind in ("CHAR", "DATE", "TIME", "NUMC"):
        if isinstance(value, datetime.date):
            value = value.strftime("%Y%m%d")
        elif isinstance(value, datetime.time):
            value = value.strftime("%H%M%S")
        raw = str(value).encode("latin-1")
        if len(raw) > t.length:
            raise ValueError(f"{value!r} is longer than {kind}({t.length})")
        return raw.rjust(t.length, b"0") if kind == "NUMC" else raw.ljust(t.length, b" ")
    if kind == "STRING":
        return value.encode("utf-8") if isinstance(value, str) else bytes(value)
    if kind == "XSTRING":
        return bytes(value)
    if kind == "BYTE":
        raw = bytes(value)
        if len(raw) > t.length:
            raise ValueError(f"{len(raw)} bytes are longer than BYTE({t.length})")
        return raw.ljust(t.length, b"\x00")
    if kind in _INT_FORMATS:
        return struct.pack(_INT_FORMATS[kind], value)
    if kind == "FLOAT":
        return struct.pack("<d", value)
    if kind == "BCD":
        return encode_bcd(value, t.length)
    raise ValueError(f"no import encoding for {kind}")


def decode_export(abap_type, raw, name=""):
    """The Python value of an export's wire bytes: text types arrive as UTF-16LE, STRING as
    UTF-8 with one closing zero byte, integers as 4 bytes and floats as 8 bytes little-endian,
    byte types unchanged. No type: the bytes. Raises ProtocolViolation when the bytes do not
    fit the type."""
    if abap_type is None:
        return raw
    kind = abap_type.name
    try:
        if kind in _TEXT_EXPORTS:
            if len(raw) % 2:
                raise ValueError(f"{len(raw)} bytes of UTF-16")
            return raw.decode("utf-16-le")
        if kind == "STRING":
            if not raw.endswith(b"\x00"):
                raise ValueError("no closing zero byte")
            return raw[:-1].decode("utf-8")
        if kind in ("XSTRING", "BYTE"):
            return raw
        if kind in _INT_FORMATS:
            if len(raw) != 4:
                raise ValueError(f"{len(raw)} bytes for an integer, not 4")
            return struct.unpack("<i", raw)[0]
        if kind == "FLOAT":
            if len(raw) != 8:
                raise ValueError(f"{len(raw)} bytes for a float, not 8")
            return struct.unpack("<d", raw)[0]
    except (ValueError, UnicodeDecodeError) as exc:
        raise ProtocolViolation(f"export {name} ({kind}): {exc}: {raw[:64].hex()}") from None
    return raw


class Signature(NamedTuple):
    imports: dict
    exports: dict


def _strings(*names):
    return {n: STRING for n in names}


CATALOGUE = {
    "STFC_CONNECTION": Signature({"REQUTEXT": CHAR(255)},
                                 {"ECHOTEXT": CHAR(255), "RESPTEXT": CHAR(255)}),
    "Z_DUCKDB_QUERY": Signature(_strings("IV_SQL"),
                                _strings("EV_COLUMNS", "EV_ROWS", "EV_ROW_COUNT", "EV_ERROR")),
    "Z_DUCKDB_INGEST": Signature(
        {**_strings("IV_TARGET", "IV_MODE", "IV_KEYS", "IV_PARQUET_OUT", "IV_INIT_SQL", "IV_DDL",
                    "IV_DATA"), "IV_XDATA": XSTRING, "IV_OP_COL": STRING},
        _strings("EV_ROWS_AFFECTED", "EV_ERROR")),
    "Z_DUCKDB_SNAPSHOT_MERGE": Signature(_strings("IV_TARGET", "IV_STAGING", "IV_KEYS"),
                                         _strings("EV_INS", "EV_UPD", "EV_DEL", "EV_ERROR")),
    "Z_DUCKDB_OPEN": Signature(_strings("IV_SQL"), _strings("EV_HANDLE", "EV_COLUMNS", "EV_ERROR")),
    "Z_DUCKDB_FETCH": Signature(_strings("IV_HANDLE", "IV_PAGE_ROWS"),
                                {"EV_XDATA": XSTRING, **_strings("EV_FETCHED", "EV_DONE", "EV_ERROR")}),
    "Z_DUCKDB_CLOSE": Signature(_strings("IV_HANDLE"), _strings("EV_ERROR")),
    "Z_DUCKDB_CDC_PLAN": Signature(
        _strings("IV_TARGET", "IV_SOURCE", "IV_KEYS", "IV_MODE", "IV_PLATFORM", "IV_ACTION"),
        _strings("EV_PLAN", "EV_ERROR")),
    "Z_DUCKDB_CDC_APPLY": Signature(
        _strings("IV_TARGET", "IV_STAGING", "IV_KEYS"),
        _strings("EV_INS", "EV_UPD", "EV_DEL", "EV_PRUNE", "EV_APPLIED", "EV_ERROR")),
}


# ---------------------------------------------------------------------------------------------
# Replies

class AbapMessage(NamedTuple):
    cls: str
    type: str
    number: str
    variables: list


def _text(value, what):
    if len(value) % 2:
        raise ProtocolViolation(f"{what}: {len(value)} bytes of UTF-16")
    try:
        return value.decode("utf-16-le")
    except UnicodeDecodeError as exc:
        raise ProtocolViolation(f"{what}: {exc}") from None


def parse_reply_stream(stream, failure, program_id=None):
    """Checks and reads the field stream of a reply (`failure` false) or failure reply:
    the fixed header fields and the program ID, then export name/value pairs (reply) or an
    exception key or ABAP message (failure), then field 0x0667 with 8 zero bytes.
    Returns (exports as [(name, raw value)], exception key or None, AbapMessage or None)."""
    fields = parse_fields(stream)
    head = len(REPLY_HEADER_FIELDS)
    for i, (tag, value) in enumerate(REPLY_HEADER_FIELDS):
        if i >= len(fields) or fields[i] != (tag, value):
            got = fields[i] if i < len(fields) else None
            raise ProtocolViolation(f"reply header field {i}: expected 0x{tag:04x} {value.hex()}, got "
                                    + (f"0x{got[0]:04x} {got[1][:64].hex()}" if got else "nothing"))
    if len(fields) <= head or fields[head][0] != TAG_PROGRAM_ID:
        raise ProtocolViolation("reply header lacks the program ID field 0x0130")
    sent_program = _text(fields[head][1], "program ID")
    if program_id is not None and sent_program != program_id:
        raise ProtocolViolation(f"reply carries program ID {sent_program!r}, registered {program_id!r}")
    if fields[-1] != (TAG_TAIL, bytes(8)):
        raise ProtocolViolation(f"last field is 0x{fields[-1][0]:04x}, not 0x0667 with 8 zero bytes")
    body = fields[head + 1:-1]
    exports, exception, message = [], None, None
    if not failure:
        if len(body) % 2:
            raise ProtocolViolation("export fields do not come in name/value pairs")
        for i in range(0, len(body), 2):
            (tn, name), (tv, value) = body[i], body[i + 1]
            if tn != TAG_PARAM_NAME or tv != TAG_PARAM_VALUE:
                raise ProtocolViolation(f"export pair tagged 0x{tn:04x}/0x{tv:04x}")
            exports.append((_text(name, "export name"), value))
        return exports, exception, message
    tags = [t for t, _ in body]
    if tags == [TAG_EXCEPTION]:
        return exports, _text(body[0][1], "exception key"), message
    fixed = [TAG_MESSAGE_CLASS, TAG_MESSAGE_TYPE, TAG_MESSAGE_NUMBER]
    nvars = len(tags) - 4
    if (len(tags) < 4 or nvars > 4 or tags[:3] != fixed or tags[3:3 + nvars] != list(TAG_MESSAGE_VARS[:nvars])
            or tags[-1] != TAG_MESSAGE_END or body[-1][1] != b""):
        raise ProtocolViolation("failure reply is neither an exception nor an ABAP message: tags "
                                + " ".join(f"0x{t:04x}" for t in tags))
    texts = [_text(v, "message field") for _, v in body[:-1]]
    return exports, exception, AbapMessage(texts[0], texts[1], texts[2], texts[3:])
