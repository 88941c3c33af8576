"""The printable sheets read back with real PDF readers: qpdf checks each file, pdfinfo and
pdffonts read its information and fonts, pdftotext gives back the exact lines (Courier at 10
points advances 6 points, so with -fixed 6 a column is a character and the 54-point margin is 9
spaces), and pdftoppm renders every page. Our own reader (pdf_reader.py) checks the structure."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pdf_reader  # noqa: E402

BIN = os.environ["QV_BINARY_DIR"]
SRC = os.environ["QV_SOURCE_DIR"]
TOOL = os.path.join(BIN, "jix-worker", "jix_sheet_tool")
CORPUS = os.path.join(SRC, "jix-worker", "tests", "sheets", "corpus", "sheets")
SHOTS = os.path.join(BIN, "sheets-e2e")
STAMP = "20240501-093000"
MARGIN = " " * 9
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args, data=None):
    p = subprocess.run(args, input=data, capture_output=True, check=False)
    if p.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({p.returncode}): {p.stderr.decode(errors='replace')}")
    return p.stdout


def sheet(kind, records):
    import json
    return run(TOOL, data=json.dumps({"sheet": kind, "records": records, "stamp": STAMP}).encode())


def spread(left, right):
    return left + " " * max(1, 84 - len(left) - len(right)) + right


def read_back(name, pdf, pages, title, head, count, foot, body):
    """Every reader on one file; `body` is the expected text lines between head and foot."""
    path = os.path.join(tmp, name + ".pdf")
    with open(path, "wb") as f:
        f.write(pdf)
    try:
        parsed = pdf_reader.read(pdf)
        check(len(parsed["pages"]) == pages, f"{name}: {len(parsed['pages'])} pages in our reader")
    except pdf_reader.PdfError as e:
        check(False, f"{name}: our reader: {e}")
    qpdf = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
    check(qpdf.returncode == 0, f"{name}: qpdf --check: {qpdf.stdout}{qpdf.stderr}")

    info = dict(line.split(":", 1) for line in run("pdfinfo", "-isodates", path).decode().splitlines() if ":" in line)
    info = {k.strip(): v.strip() for k, v in info.items()}
    check(info.get("Pages") == str(pages), f"{name}: pdfinfo pages {info.get('Pages')}")
    check(info.get("Title") == title, f"{name}: pdfinfo title {info.get('Title')!r}")
    check(info.get("Producer") == "Ondrel", f"{name}: pdfinfo producer {info.get('Producer')!r}")
    check(info.get("CreationDate") == "2024-05-01T09:30:00Z", f"{name}: creation date {info.get('CreationDate')}")
    check(info.get("Page size", "").startswith("612 x 792"), f"{name}: page size {info.get('Page size')}")

    fonts = run("pdffonts", path).decode().splitlines()[2:]
    rows = sorted(tuple(l.split()[:6]) for l in fonts)
    check(rows == [("Courier", "Type", "1", "WinAnsi", "no", "no"), ("Courier-Bold", "Type", "1", "WinAnsi", "no", "no")],
          f"{name}: fonts {rows}")

    text = run("pdftotext", "-fixed", "6", "-enc", "UTF-8", path, "-").decode()
    got = [l.rstrip() for l in text.replace("\f", "\n").splitlines() if l.strip()]
    want = []
    for k in range(pages):
        want.append(MARGIN + spread(head, "2024-05-01 09:30   " + count))
        want += [MARGIN + l.rstrip() for l in body[k] if l.strip()]
        want.append(MARGIN + spread(foot, f"Page {k + 1} of {pages}"))
    check(got == want, f"{name}: pdftotext lines\n  got  {got}\n  want {want}")

    prefix = os.path.join(tmp, name)
    run("pdftoppm", "-r", "72", "-gray", path, prefix)
    for k in range(pages):
        pgm = f"{prefix}-{k + 1}.pgm" if pages < 10 else f"{prefix}-{k + 1:02d}.pgm"
        with open(pgm, "rb") as f:
            raw = f.read()
        fields = raw.split(b"\n", 3)
        w, h = map(int, fields[1].split())
        pixels = fields[3]
        px = lambda x, y: pixels[y * w + x]  # noqa: E731
        check((w, h) == (612, 792), f"{name}: page size in pixels {w}x{h}")
        check(all(px(x, 73) < 128 for x in range(54, 558)), f"{name} page {k + 1}: the head rule at row 73")
        check(px(50, 73) > 200 and px(562, 73) > 200, f"{name} page {k + 1}: the head rule stops at 54 and 557")
        foot_ink = sum(1 for y in range(716, 730) for x in range(54, 400) if px(x, y) < 128)
        below = sum(1 for y in range(732, 792) for x in range(0, 612) if px(x, y) < 128)
        check(foot_ink > 50 and below == 0, f"{name} page {k + 1}: the foot text at the bottom ({foot_ink}, {below})")
    os.makedirs(SHOTS, exist_ok=True)
    run("pdftoppm", "-r", "60", "-png", "-f", "1", "-l", "1", path, os.path.join(SHOTS, name))


WALLET = ("Ondrel lost-wallet sheet", "If your wallet is lost: your cards, and whom to call",
          "No card numbers are on this sheet. Keep it apart from your wallet.")
PASSWORDS = ("Ondrel passwords", "Ondrel passwords", "NOT ENCRYPTED. Keep offline; destroy when no longer needed.")
NO_PHONE = "  If lost   (no number to call is recorded for this card)"

wallet_cases = [
    ("wallet-cards", [
        {"nickname": "Everyday\nDebit", "issuer": "Bank", "network": "Visa", "kind": "debit",
         "number": "4111111111111111", "holder": "A. Person", "expires": "2029-12", "phone": "+1 555 0100",
         "url": "https://bank.test", "cvc": "123"},
        {"status": "closed", "nickname": "Old"},
        {"status": "Closed", "network": "Amex", "kind": "credit", "number": "123", "expires": "2029-1",
         "url": "https://amex.test"},
        {"holder": "Caf\u00e9 \u20ac \u2026 \u2713"},
     ], 1, "3 cards",
     [["Everyday Debit", "  Type      Debit", "  Issuer    Bank, Visa", "  Ending    1111", "  Holder    A. Person",
       "  Expires   12/29", "  If lost   +1 555 0100", "  Web       https://bank.test",
       "Amex", "  Issuer    Amex", "  Ending    123", "  Web       https://amex.test", NO_PHONE,
       "(card)", "  Holder    Caf\u00e9 \u20ac \u2026 <U+2713>", NO_PHONE]]),
    ("wallet-empty", [{"status": "closed"}], 1, "0 cards", [["No cards are stored."]]),
]
for name, cards, pages, count, body in wallet_cases:
    tmp = tempfile.mkdtemp()
    read_back(name, sheet("wallet", cards), pages, WALLET[0], WALLET[1], count, WALLET[2], body)

# Many cards: blocks that fit are never split, so the sheet runs to three pages.
tmp = tempfile.mkdtemp()
many = [{"nickname": f"Card {i}", "issuer": "Bank", "phone": str(i)} for i in range(40)]
blocks = [[f"Card {i}", "  Issuer    Bank", f"  If lost   {i}"] for i in range(40)]
per_page = 12  # blocks of 4 lines (the rule included) on 48 body lines
body = [sum(blocks[p * per_page:(p + 1) * per_page], []) for p in range(4)]
read_back("wallet-many", sheet("wallet", many), 4, WALLET[0], WALLET[1], "40 cards", WALLET[2], body)

password_cases = [
    ("passwords", [
        {"title": "Mail", "on_site": "Shop", "username": "me", "password": "  pa  ss", "url": "https://shop.test",
         "tags": ["a", 1, "b"], "notes": "first\r\n\r\nthird"},
        {"title": "Codes", "kind": "recovery", "password": "aaaa-1111\nbbbb-2222\rx"},
        {"title": "Shop mail", "on_site": "shop", "kind": "pin", "password": "caf\u00e9\u20ac\u2026\tx\U0001F600"},
        {},
     ], 1, "4 entries",
     [["Shop: Mail", "  User      me", "  Password    pa  ss", "  Web       https://shop.test", "  Tags      a, b",
       "  Notes     first", "            third",
       "            Mind the spaces in this password: 2 before, 0 after, and two or more",
       "            together inside.",
       "Codes", "  Codes     aaaa-1111", "            bbbb-2222<U+000D>x",
       "            1 character here can't be printed and is shown as <U+number>. See the",
       "            entry in Ondrel.",
       "Shop mail", "  PIN       caf\u00e9\u20ac\u2026    x<U+1F600>",
       "            1 character here can't be printed and is shown as <U+number>. See the",
       "            entry in Ondrel.",
       "(no title)"]]),
    ("passwords-empty", [], 1, "0 entries", [["No passwords are stored."]]),
]
for name, entries, pages, count, body in password_cases:
    tmp = tempfile.mkdtemp()
    read_back(name, sheet("passwords", entries), pages, PASSWORDS[0], PASSWORDS[1], count, PASSWORDS[2], body)

# The sheets of the fuzz target's replay corpus pass qpdf and our reader.
for entry in sorted(os.listdir(CORPUS)):
    for kind in ("wallet", "passwords"):
        tmp = tempfile.mkdtemp()
        path = os.path.join(tmp, "corpus.pdf")
        with open(path, "wb") as f:
            f.write(run(TOOL, os.path.join(CORPUS, entry), kind))
        with open(path, "rb") as f:
            data = f.read()
        try:
            pdf_reader.read(data)
        except pdf_reader.PdfError as e:
            check(False, f"corpus {entry} {kind}: our reader: {e}")
        q = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
        check(q.returncode == 0, f"corpus {entry} {kind}: qpdf --check: {q.stdout}")

print(f"sheets: {len(failures)} failed; first pages rendered in {SHOTS}")
sys.exit(1 if failures else 0)
