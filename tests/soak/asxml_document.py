"""Builds ingest payloads as an ABAP program sends them in IV_XDATA: a binary asXML document
("BXML" magic, header properties, name definitions, element opens and ends, text chunks) of one
internal table, sent plain, as raw deflate behind the four bytes "KAVZ", or as one gzip member.

Written apart from the server's own page writer, from the document format alone, so that a
mistake there is not repeated here. A value of None is written as a column element without
text (the server reads it as the empty text)."""

import gzip
import zlib

MAGIC = b"BXML"
NAMESPACE = b"http://www.sap.com/abapxml"

FORMS = ("plain", "kavz", "gzip")

_PROPERTY, _NAME, _NAMESPACE, _OPEN, _ATTRIBUTE, _TEXT, _END = b"?", b"+", b":", b"<", b"@", b"T", b">"
_UNQUALIFIED, _ASX = 1, 2
_FIRST_COLUMN_NUMBER = 9  # after asx, the namespace, abap, version, values, DATA and item


def chunk_length(n):
    """A chunk length in the UTF-8 pattern extended to six bytes."""
    if n < 0x80:
        return bytes([n])
    for extra, lead in ((1, 0xC0), (2, 0xE0), (3, 0xF0), (4, 0xF8), (5, 0xFC)):
        if n < 1 << (6 * extra + (6 - extra)):
            break
    out = [lead | (n >> (6 * extra))]
    for k in range(extra - 1, -1, -1):
        out.append(0x80 | ((n >> (6 * k)) & 0x3F))
    return bytes(out)


def _name(text):
    data = text.encode("utf-8")
    return _NAME + bytes([len(data)]) + data


def _element_number(n):
    if n < 0x80:
        return bytes([n])
    return bytes([0xC0 | (n >> 6), 0x80 | (n & 0x3F)])


def _header():
    out = bytearray(MAGIC)
    for key, value in ((b"VER", b"0.7"), (b"ENC", b"utf-8")):
        out += _PROPERTY + bytes([len(key)]) + key + bytes([len(value)]) + value
    out += _name("asx") + _NAME + bytes([len(NAMESPACE)]) + NAMESPACE
    out += _NAMESPACE + bytes([2, 3])
    out += _name("abap") + _OPEN + bytes([4, _ASX])
    out += _name("version") + _ATTRIBUTE + bytes([5, _UNQUALIFIED]) + b"A" + bytes([3]) + b"1.0"
    out += _name("values") + _OPEN + bytes([6, _ASX])
    out += _name("DATA") + _OPEN + bytes([7, _UNQUALIFIED])
    return out


def _text(data, pieces):
    """The value as text chunks, cut at the given offsets (which may fall inside a character:
    the reader joins the chunks' bytes)."""
    out = bytearray()
    start = 0
    for end in list(pieces) + [len(data)]:
        if end <= start:
            continue
        out += _TEXT + chunk_length(end - start) + data[start:end]
        start = end
    return out


def document(columns, rows, cut=None):
    """The document of a table with the given column names and rows (lists of texts or None).
    `cut(data)` may return the offsets at which a value's bytes are cut into chunks; by default
    a value is cut every 1024 bytes."""
    out = _header()
    for r, row in enumerate(rows):
        if r == 0:
            out += _name("item")
        out += _OPEN + bytes([8, _UNQUALIFIED])
        for j, value in enumerate(row):
            if r == 0:
                out += _name(columns[j])
            out += _OPEN + _element_number(_FIRST_COLUMN_NUMBER + j) + bytes([_UNQUALIFIED])
            if value is not None and value != "":
                data = value.encode("utf-8")
                offsets = cut(data) if cut else range(1024, len(data), 1024)
                out += _text(data, offsets)
            out += _END
        out += _END
    out += _END * 3
    return bytes(out)


def payload(data, form, level=6):
    """The document in one of FORMS."""
    if form == "plain":
        return data
    if form == "kavz":
        deflate = zlib.compressobj(level, zlib.DEFLATED, -15)
        return b"KAVZ" + deflate.compress(data) + deflate.flush()
    if form == "gzip":
        return gzip.compress(data, compresslevel=level)
    raise ValueError(f"unknown payload form {form!r}; one of {FORMS}")
