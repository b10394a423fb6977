"""Reads a cursor page as the ABAP side does: the binary asXML document ("BXML" magic, name
definitions, element opens and ends, text chunks) of one Z_DUCKDB_FETCH answer, turned into
the column names of its first row and the rows as lists of texts ("" for NULL or empty)."""

MAGIC = b"BXML"


class PageError(ValueError):
    """The bytes are not a page document."""


def _length(data, i):
    """A chunk length in the extended UTF-8 pattern (1 to 6 bytes); returns (n, next index)."""
    first = data[i]
    if first < 0x80:
        return first, i + 1
    for extra, mask, lead in ((5, 0x01, 0xFC), (4, 0x03, 0xF8), (3, 0x07, 0xF0),
                              (2, 0x0F, 0xE0), (1, 0x1F, 0xC0)):
        if first >= lead:
            n = first & mask
            for k in range(extra):
                n = (n << 6) | (data[i + 1 + k] & 0x3F)
            return n, i + 1 + extra
    raise PageError(f"bad length byte 0x{first:02x} at {i}")


def _element_number(data, i):
    first = data[i]
    if first < 0x80:
        return first, i + 1
    return ((first - 0xC0) << 6) | (data[i + 1] & 0x3F), i + 2


def read_page(data):
    """(columns, rows) of a page; an empty byte string is a page without rows."""
    if not data:
        return [], []
    if data[:4] != MAGIC:
        raise PageError(f"no BXML magic: {bytes(data[:8]).hex()}")
    names, next_name = {}, 2
    stack, columns, rows = [], [], []
    row, text = None, None
    i = 4
    while i < len(data):
        code = data[i]
        i += 1
        if code == 0x3F:  # header property
            i += 1 + data[i]
            i += 1 + data[i]
        elif code == 0x2B:  # name definition
            n = data[i]
            names[next_name] = bytes(data[i + 1:i + 1 + n]).decode("utf-8")
            next_name += 1
            i += 1 + n
        elif code == 0x3A:  # namespace declaration
            i += 2
        elif code == 0x40:  # attribute
            i += 3
            i += 1 + data[i]
        elif code == 0x3C:  # element open
            number, i = _element_number(data, i)
            i += 1  # namespace byte
            name = names.get(number)
            if name is None:
                raise PageError(f"element number {number} used before its definition")
            if stack and stack[-1] == "item":
                text = b""
            elif name == "item":
                row = []
            stack.append(name)
        elif code in (0x54, 0x42):  # text or byte chunk
            n, i = _length(data, i)
            if text is None:
                raise PageError(f"text outside a column at {i}")
            text += bytes(data[i:i + n])
            i += n
        elif code == 0x3E:  # element end
            if not stack:
                raise PageError(f"element end with nothing open at {i - 1}")
            name = stack.pop()
            if stack and stack[-1] == "item":
                row.append(text.decode("utf-8"))
                if len(rows) == 0:
                    columns.append(name)
                text = None
            elif name == "item":
                rows.append(row)
                row = None
        else:
            raise PageError(f"unknown record 0x{code:02x} at {i - 1}")
    if stack:
        raise PageError(f"document ends with {stack} still open")
    return columns, rows
