"""A reader of the sheets' PDF files with no PDF library: it checks the structure that the
writer promises and gives back the text lines of each page."""
import re

HEADER = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
WINANSI_HIGH = {
    0x80: 0x20AC, 0x82: 0x201A, 0x83: 0x0192, 0x84: 0x201E, 0x85: 0x2026, 0x86: 0x2020, 0x87: 0x2021,
    0x88: 0x02C6, 0x89: 0x2030, 0x8A: 0x0160, 0x8B: 0x2039, 0x8C: 0x0152, 0x8E: 0x017D, 0x91: 0x2018,
    0x92: 0x2019, 0x93: 0x201C, 0x94: 0x201D, 0x95: 0x2022, 0x96: 0x2013, 0x97: 0x2014, 0x98: 0x02DC,
    0x99: 0x2122, 0x9A: 0x0161, 0x9B: 0x203A, 0x9C: 0x0153, 0x9E: 0x017E, 0x9F: 0x0178,
}
TEXT_OP = re.compile(rb"BT /F([12]) 10 Tf 1 0 0 1 54 (\d+\.\d) Tm \((.*)\) Tj ET")
RULE_OP = re.compile(rb"0\.5 w 54 (\d+\.\d) m 558 (\d+\.\d) l S")


class PdfError(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise PdfError(what)


def decode_string(raw):
    """A literal string's bytes (between its parentheses) as text; every byte printable ASCII."""
    expect(all(0x20 <= b <= 0x7E for b in raw), "a string byte outside printable ASCII")
    out, i = [], 0
    while i < len(raw):
        b = raw[i]
        if b == 0x5C:
            nxt = raw[i + 1:i + 2]
            if nxt in (b"(", b")", b"\\"):
                out.append(nxt[0])
                i += 2
                continue
            digits = raw[i + 1:i + 4]
            expect(re.fullmatch(rb"[0-3][0-7]{2}", digits) is not None, "a bad escape")
            out.append(int(digits, 8))
            i += 4
            continue
        expect(b not in (0x28, 0x29), "an unescaped parenthesis")
        out.append(b)
        i += 1
    return "".join(chr(WINANSI_HIGH.get(b, b)) for b in out)


def line_index(y, rise=0.0):
    i = (728.0 + rise - float(y)) / 13.0
    expect(i == int(i) and 0 <= i <= 51, f"y {y} isn't 728 - 13 i")
    return int(i)


def read(data):
    """Checks the file and gives {"pages": [[(line, bold, text) ...] ...], "rules": [[line ...]],
    "info": bytes}."""
    expect(data[:15] == HEADER, "header")
    expect(b"\r" not in data, "a carriage return")
    expect(data.endswith(b"\n%%EOF\n"), "end")
    sx = data.rindex(b"startxref\n")
    xref = int(data[sx + 10:-7])
    expect(data[xref:xref + 7] == b"xref\n0 ", "xref at startxref")
    head_end = data.index(b"\n", xref + 7)
    size = int(data[xref + 7:head_end])
    pos = head_end + 1
    expect(data[pos:pos + 20] == b"0000000000 65535 f \n", "free entry")
    pos += 20
    offsets = []
    for _ in range(size - 1):
        entry = data[pos:pos + 20]
        expect(re.fullmatch(rb"\d{10} 00000 n \n", entry) is not None, "xref entry of 20 bytes")
        offsets.append(int(entry[:10]))
        pos += 20
    trailer = b"trailer\n<< /Size %d /Root 1 0 R /Info 5 0 R >>\nstartxref\n" % size
    expect(data[pos:pos + len(trailer)] == trailer and pos + len(trailer) == sx + 10, "trailer")
    bodies = []
    for n, off in enumerate(offsets, 1):
        head = b"%d 0 obj\n" % n
        expect(data[off:off + len(head)] == head, f"object {n} at its offset")
        end = data.index(b"\nendobj\n", off)
        nxt = offsets[n] if n < len(offsets) else xref
        expect(end + 8 == nxt, f"object {n} ends where the next begins")
        bodies.append(data[off + len(head):end])
    count = len(bodies)
    expect(count >= 7 and (count - 5) % 2 == 0, "5 + 2n objects")
    pages = (count - 5) // 2
    expect(bodies[1] == b"<< /Type /Pages /Kids [ " + b"".join(b"%d 0 R " % (6 + 2 * k) for k in range(pages)) +
           b"] /Count %d >>" % pages, "page tree")
    result = {"pages": [], "rules": [], "info": bodies[4]}
    for k in range(pages):
        stream = bodies[6 + 2 * k]
        m = re.match(rb"<< /Length (\d+) >>\nstream\n", stream)
        expect(m is not None, "stream head")
        content = stream[m.end():]
        length = int(m.group(1))
        expect(len(content) == length + 9 and content[length:] == b"endstream", "stream /Length")
        lines, rules, last = [], [], -1
        for op in content[:length].split(b"\n")[:-1]:
            t = TEXT_OP.fullmatch(op)
            r = RULE_OP.fullmatch(op)
            if t:
                at = line_index(t.group(2))
                lines.append((at, t.group(1) == b"2", decode_string(t.group(3))))
            elif r:
                expect(r.group(1) == r.group(2), "a level rule")
                at = line_index(r.group(1), 3.5)
                rules.append(at)
            else:
                raise PdfError(f"an unknown operator line {op!r}")
            expect(at > last, "lines in order")
            last = at
        result["pages"].append(lines)
        result["rules"].append(rules)
    return result
