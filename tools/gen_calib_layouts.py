#!/usr/bin/env python3
"""Generates the calibration layout headers from the layout data.

Usage: gen_calib_layouts.py <layouts folder> <product image folder>
                            <output folder>

The layouts folder (data_updaters/layouts) holds:
  calib_fields.csv    every field of the end-anchored layouts in table order,
                      bit fields first, then the 16-bit words; the column
                      "tables" names the field tables that hold the row
                      (M main, P production, R reduced, X extended);
                      descriptions may use the escapes \\t, \\\\ and \\xNN
  gamma_fields.csv, delta_fields.csv, epsilon_fields.csv
                      the fields of the forward layouts in the same form,
                      with a column "bits": a bit field's bits in the sensor
                      word ("255", "252-249"), a word field's word number;
                      "tables" names the structure (2, 3) or D for Delta
  zeta_fields.csv     the fields of the 512-byte layouts, with a column
                      "word" (a word field's word number) and a third
                      section ("third": fields that are never stored); a bit
                      field's description begins with the sensor registers
                      and bits it lies at ("365.7", "323[5:0],322[7:0]");
                      "tables" names record 31's table (1) or that of
                      records 32 to 34 (2)
  zeta_bit_names.csv  the names of the bits of the control words IMG_CTRL
                      and IMG_CTR2 in the same two tables; the entries of
                      the words A to F that follow them are generated
  calib_sheet.csv     the end-anchored calibration sheet, rows 0 to 37 of 4
                      field names (an empty cell is blank; "a|b" names the
                      same cell by its name in each table that uses it)
  gamma_sheet_r16.csv, delta_sheet_r26.csv, epsilon_sheet_r28.csv
                      the forward sheets, rows 1 to 24 of 4 field names; a
                      name that several fields share is written with the
                      field's bits after "@" ("No use@52-51")
  zeta_sheet_r31.csv, zeta_sheet_r32.csv
                      the sheets of the 512-byte layouts, rows 1 to 32 or
                      35 of 5 field names; "@" names a bit field by its
                      registers ("VREF@338[6:1]"), a word by its number
  sheet_changes.csv   sheets made from another by changing cells (sheet,
                      base sheet, row, column, name; rows and columns as in
                      the base sheet's file)
  calib_records.csv   the records of the layout table, in table order
  calib_update_rules.csv
                      the mapping rules of the structure updaters (record,
                      method page, range or field, label, from or page, to,
                      field name); a field rule takes one row per name. A
                      record has an updater when an earlier record of its
                      pattern has another version pair; it converts from
                      the pair of the last such record
  mode_default_overrides.csv
                      raw values that replace field defaults in the built
                      mode-defaults images (record, page, field name, value)
  mode_defaults_r*.csv the mode-defaults CSV texts of the records, one line
                      per file line; joined with CR LF, no line end after
                      the last
The product image folder may hold "mode_defaults_NN.bin" (NN the record
number, two digits) with a record's mode-defaults image (16384 bytes, 32768
for the 512-byte layouts, whose every page must pass its check byte); it
then replaces the image built from the field defaults.

Writes, into the output folder:
  calib_layout_list.gen.h   X-macro lists of the layouts and their operations
  calib_layouts.gen.h       field tables, sheets, CSV texts and record rows
  calib_mode_defaults.gen.h the mode-defaults images
Every count the layouts rely on is checked; a mismatch stops the build.
"""

import csv
import math
import os
import re
import sys

WORD_WIDTH = 16
MODE_ID_BASE = 0x5A00
RECORD_COUNT = 35
UPDATER_COUNT = 24
NAME_SIZE = 64
FFS_NAME_SIZE = 68

# Page formats: page geometry, the widest bit field, the highest data
# type, the extra column of the field files ("bits" or "word"), where the
# bit section starts, the sheet's columns and the names that several fields
# of a table may share.
FORMATS = {
    # Bits from the last byte downwards.
    "EndAnchored": {"page_size": 128, "page_count": 128, "max_width": 31,
                    "max_type": 7, "column": None, "sheet_columns": 4,
                    "shared_names": ()},
    # Bits from bit 7 of byte 80 forwards.
    "Forward": {"page_size": 128, "page_count": 128, "max_width": 255,
                "max_type": 8, "column": "bits", "bit_start": 80,
                "sheet_columns": 4, "shared_names": (b"No use", b"No Use")},
    # 512-byte pages: the bit fields from bit 0 of byte 128 upwards, the
    # last field first and each least significant bit first; bytes 498 to
    # 510 zero and a check byte at 511. Widths take 9 bits of the
    # attributes word.
    "Zeta": {"page_size": 512, "page_count": 64, "max_width": 511,
             "max_type": 15, "column": "word", "bit_start": 128,
             "check_byte": 511, "registers": 370, "sheet_columns": 5,
             "shared_names": (b"No use", b"    ", b"VREF") + tuple(
                 b"WIN_%d_" % k for k in range(10, 17))},
}

# Field files: file, page format, family, and per table its letter in the
# "tables" column, its C++ name and the counts that the layouts rely on
# (entries with both terminators, bit fields, bits, words).
FIELD_FILES = (
    ("calib_fields.csv", "EndAnchored", None, {
        "main": ("M", "kCalibFieldsMain", 165, 123, 384, 40),
        "production": ("P", "kCalibFieldsProduction", 165, 123, 384, 40),
        "reduced": ("R", "kCalibFieldsReduced", 156, 114, 358, 40),
        "extended": ("X", "kCalibFieldsExtended", 169, 127, 404, 40),
    }),
    ("gamma_fields.csv", "Forward", "gamma", {
        "gamma_s2": ("2", "kCalibFieldsGammaS2", 127, 85, 256, 40),
        "gamma_s3": ("3", "kCalibFieldsGammaS3", 127, 85, 256, 40),
    }),
    ("delta_fields.csv", "Forward", "delta", {
        "delta": ("D", "kCalibFieldsDelta", 85, 43, 256, 40),
    }),
    ("epsilon_fields.csv", "Forward", "epsilon", {
        "epsilon_s2": ("2", "kCalibFieldsEpsilonS2", 125, 83, 384, 40),
        "epsilon_s3": ("3", "kCalibFieldsEpsilonS3", 125, 83, 384, 40),
    }),
    # Counts with those of the third section last.
    ("zeta_fields.csv", "Zeta", "zeta", {
        "zeta_r31": ("1", "kCalibFieldsZetaR31", 456, 390, 2960, 64, 0),
        "zeta_r32": ("2", "kCalibFieldsZetaR32", 462, 390, 2960, 64, 5),
    }),
)

# Tables of the names of single bits of control words: file, the field file
# whose tables its "tables" column names, the words it names (their data
# types in the field table are 8, 9, ...), the words whose entries are
# generated after them (data types going on up to 15), and the C++ name of
# each field table's bit-name table.
BIT_NAME_FILES = (
    ("zeta_bit_names.csv", "zeta_fields.csv", ("IMG_CTRL", "IMG_CTR2"),
     "ABCDEF", {"zeta_r31": "kCalibBitNamesZetaR31",
                "zeta_r32": "kCalibBitNamesZetaR32"}),
)
BITS_PER_WORD = 16
BIT_NAME_ENTRIES = 128
FIRST_BIT_NAME_TYPE = 8

# Sheets kept in files: file, rows, number of the first row and column,
# C++ name, columns.
BASE_SHEETS = {
    "main": ("calib_sheet.csv", 38, 0, "kCalibSheet", 4),
    "gamma_r16": ("gamma_sheet_r16.csv", 24, 1, "kCalibSheetGammaR16", 4),
    "delta_r26": ("delta_sheet_r26.csv", 24, 1, "kCalibSheetDeltaR26", 4),
    "epsilon_r28": ("epsilon_sheet_r28.csv", 24, 1, "kCalibSheetEpsilonR28",
                    4),
    "zeta_r31": ("zeta_sheet_r31.csv", 32, 1, "kCalibSheetZetaR31", 5),
    "zeta_r32": ("zeta_sheet_r32.csv", 35, 1, "kCalibSheetZetaR32", 5),
}
# Sheets made by changing cells of another: base, number of cells that
# name another field than in the base, C++ name.
DERIVED_SHEETS = {
    "gamma_r14": ("gamma_r16", 2, "kCalibSheetGammaR14"),
    "gamma_r21": ("gamma_r16", 3, "kCalibSheetGammaR21"),
    "epsilon_r30": ("epsilon_r28", 10, "kCalibSheetEpsilonR30"),
}
# The forward sheets are all 24 by 4.
FORWARD_SHEET_ROWS = 24

# Operations: C++ enumerator, page format and the family whose field
# tables they work on (None: any table of the format).
OPERATIONS = {"own_formats": ("kOwnFormats", "EndAnchored", None),
              "not_implemented": ("kNotImplemented", "EndAnchored", None),
              "truncate": ("kTruncate", "EndAnchored", None),
              "round": ("kRound", "EndAnchored", None),
              "gamma": ("kGamma", "Forward", "gamma"),
              "delta": ("kDelta", "Forward", "delta"),
              "epsilon": ("kEpsilon", "Forward", "epsilon"),
              # Record 31 shows a type-3 word as a count, records 32 to 34
              # as hundredths of a volt.
              "zeta_v1": ("kV1", "Zeta", "zeta"),
              "zeta_v2": ("kV2", "Zeta", "zeta")}
SET_VAL_METHODS = ("SetVal", "setVal")


class DataError(Exception):
    pass


def fail(message):
    raise DataError(message)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    if not rows:
        fail("%s: empty file" % path)
    return rows[0], rows[1:]


def decode_text(text, where):
    """Decodes the escapes \\t, \\\\ and \\xNN into bytes (Latin-1)."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            b = c.encode("latin-1", errors="strict") if ord(c) < 128 else None
            if b is None:
                fail("%s: write the byte of '%s' as \\xNN" % (where, c))
            out += b
            i += 1
            continue
        nxt = text[i + 1:i + 2]
        if nxt == "t":
            out.append(9)
            i += 2
        elif nxt == "\\":
            out.append(0x5C)
            i += 2
        elif nxt == "x" and re.fullmatch(r"[0-9A-Fa-f]{2}", text[i + 2:i + 4]):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            fail("%s: unknown escape in '%s'" % (where, text))
    return bytes(out)


def c_string(data):
    """A C string literal of the given bytes (octal escapes, no hex runs)."""
    if isinstance(data, str):
        data = data.encode("latin-1")
    parts = ['"']
    for b in data:
        if b == 0x22:
            parts.append('\\"')
        elif b == 0x5C:
            parts.append("\\\\")
        elif 0x20 <= b < 0x7F and b != 0x3F:  # '?' escaped against trigraphs
            parts.append(chr(b))
        else:
            parts.append("\\%03o" % b)
    parts.append('"')
    return "".join(parts)


class Field:
    def __init__(self, section, name, width, default, dtype, subkind,
                 description, bits=None):
        self.section = section
        self.name = name
        self.width = width
        self.default = default
        self.dtype = dtype
        self.subkind = subkind
        self.description = description
        self.bits = bits

    @property
    def attributes(self):
        return self.width | (self.subkind << 8) | (self.dtype << 12)


TERMINATOR = Field("end", b"", 0, 0, 0, 0, b"")


class Table:
    def __init__(self, key, cname, page_format, family, fields):
        self.key = key
        self.cname = cname
        self.format = page_format
        self.family = family
        self.fields = fields

    @property
    def count(self):
        return len(self.fields)


def parse_bits(text):
    """'255' or '252-249' into (high, low), or None."""
    m = re.fullmatch(r"(\d+)(?:-(\d+))?", text)
    if not m:
        return None
    high = int(m.group(1))
    low = int(m.group(2)) if m.group(2) is not None else high
    return (high, low) if high >= low else None


def check_bit_ranges(key, bit_part, bits):
    """The fields' bits must run from the top bit down to bit 0 without a
    gap, each range as wide as its field."""
    expected_high = bits - 1
    for f in bit_part:
        high, low = parse_bits(f.bits)
        if high != expected_high or high - low + 1 != f.width:
            fail("table %s: '%s' lies at bits %s, expected %d with %d bits"
                 % (key, f.name.decode("latin-1"), f.bits, expected_high,
                    f.width))
        expected_high = low - 1
    if expected_high != -1:
        fail("table %s: the bit fields end above bit 0" % key)


def register_text(low, width):
    """The sensor registers and bits of a Zeta bit field whose lowest bit
    is bit low of the register image: "365.7" for one bit, "364[5:0]" for
    bits of one register, "323[5:0],322[7:0]" across registers."""
    if width == 1:
        return "%d.%d" % (low >> 3, low & 7)
    high = low + width - 1
    parts = []
    for register in range(high >> 3, (low >> 3) - 1, -1):
        top = min(7, high - 8 * register)
        bottom = max(0, low - 8 * register)
        parts.append("%d.%d" % (register, top) if top == bottom else
                     "%d[%d:%d]" % (register, top, bottom))
    return ",".join(parts)


def check_zeta_registers(key, bit_part, bits):
    """Each Zeta bit field's description begins with the registers that the
    page format puts it at (the first field holds the highest bits); the
    fields fill the register image exactly. The text becomes the field's
    bits, by which a sheet cell may name it."""
    registers = FORMATS["Zeta"]["registers"]
    if bits != 8 * registers:
        fail("table %s: %d bits do not fill %d registers" % (key, bits,
                                                            registers))
    low = bits
    for f in bit_part:
        low -= f.width
        text = register_text(low, f.width)
        if f.description.split(b" ")[0] != text.encode():
            fail("table %s: '%s' lies at %s, its description says '%s'"
                 % (key, f.name.decode("latin-1"), text,
                    f.description.decode("latin-1")))
        f.bits = text


def load_field_file(folder, file_name, page_format, family, specs):
    path = os.path.join(folder, file_name)
    header, rows = read_csv(path)
    rules = FORMATS[page_format]
    zeta = page_format == "Zeta"
    expected = ["section", "name", "width", "default", "type", "subkind",
                "tables", "description"]
    if rules["column"]:
        expected.insert(1, rules["column"])
    if header != expected:
        fail("%s: header must be %s" % (path, ",".join(expected)))
    sections = ("bit", "word", "third") if zeta else ("bit", "word")
    tables = {key: [] for key in specs}
    letters = {spec[0]: key for key, spec in specs.items()}
    seen = 0
    for number, row in enumerate(rows, start=2):
        where = "%s:%d" % (path, number)
        if len(row) != len(expected):
            fail("%s: %d columns, expected %d" % (where, len(row),
                                                  len(expected)))
        r = dict(zip(expected, row))
        section = r["section"]
        if section not in sections:
            fail("%s: section must be %s" % (where, " or ".join(sections)))
        if sections.index(section) < seen:
            fail("%s: %s field after the %s section" % (where, section,
                                                        sections[seen]))
        seen = sections.index(section)
        try:
            width = int(r["width"])
            default = int(r["default"], 0)
            dtype = int(r["type"])
            subkind = int(r["subkind"])
        except ValueError:
            fail("%s: width, default, type and subkind must be numbers" % where)
        if section == "bit" and not 1 <= width <= rules["max_width"]:
            fail("%s: a bit field is 1 to %d bits wide" % (where,
                                                          rules["max_width"]))
        if section != "bit" and width != WORD_WIDTH:
            fail("%s: a word field is %d bits wide" % (where, WORD_WIDTH))
        if not 0 <= dtype <= rules["max_type"]:
            fail("%s: data type %d is not used by these layouts" % (where,
                                                                     dtype))
        if not 0 <= subkind <= 15:
            fail("%s: sub-kind out of range" % where)
        if zeta and section == "bit" and subkind:
            # Bit 8 of the attributes word belongs to the width.
            fail("%s: a bit field of these layouts has no sub-kind" % where)
        # A value holds at most 32 bits; wider fields pad with zero bits.
        if default < 0 or default >= (1 << min(width, 32)):
            fail("%s: default %d does not fit %d bits" % (where, default,
                                                          width))
        if not r["name"]:
            fail("%s: a field needs a name" % where)
        bits = None
        if rules["column"] == "bits":
            bits = r["bits"]
            if section == "bit" and parse_bits(bits) is None:
                fail("%s: bits must read N or N-M" % where)
            if section == "word" and not bits.isdigit():
                fail("%s: a word's bits column holds its word number" % where)
        elif rules["column"] == "word":
            bits = r["word"]
            if (section == "word") != bits.isdigit():
                fail("%s: the word column holds the numbers of the word "
                     "fields only" % where)
        field = Field(section, decode_text(r["name"], where), width, default,
                      dtype, subkind, decode_text(r["description"], where),
                      bits)
        members = r["tables"].split()
        if not members:
            fail("%s: the row belongs to no table" % where)
        for letter in members:
            if letter not in letters:
                fail("%s: unknown table '%s'" % (where, letter))
            tables[letters[letter]].append(field)
    result = {}
    for key, (letter, cname, count, bit_fields, bits, words,
              *third) in specs.items():
        third = third[0] if third else 0
        entries = tables[key]
        bit_part = [f for f in entries if f.section == "bit"]
        word_part = [f for f in entries if f.section == "word"]
        third_part = [f for f in entries if f.section == "third"]
        names = [f.name for f in entries]
        repeated = set(n for n in names if names.count(n) > 1)
        repeated -= set(rules["shared_names"])
        if repeated:
            fail("table %s: the field name '%s' occurs twice"
                 % (key, sorted(repeated)[0].decode("latin-1")))
        total = len(bit_part) + len(word_part) + 2
        if third_part:
            total += len(third_part) + 1
        got = (total, len(bit_part), sum(f.width for f in bit_part),
               len(word_part))
        want = (count, bit_fields, bits, words)
        if third or third_part:
            got += (len(third_part),)
            want += (third,)
        if got != want:
            labels = ["entries", "bit fields", "bits", "words", "unstored"]
            fail("table %s: %s; expected %s and %d"
                 % (key, ", ".join("%d %s" % (n, labels[i])
                                   for i, n in enumerate(got)),
                    ", ".join("%d" % n for n in want[:-1]), want[-1]))
        if word_part[0].name != b"Mode_ID" or word_part[0].dtype != 1:
            fail("table %s: the first word must be the hexadecimal Mode_ID"
                 % key)
        if rules["column"] == "bits":
            check_bit_ranges(key, bit_part, bits)
        if rules["column"]:
            for k, f in enumerate(word_part):
                if int(f.bits) != k:
                    fail("table %s: '%s' stands as word %d, numbered %s"
                         % (key, f.name.decode("latin-1"), k, f.bits))
        if zeta:
            check_zeta_registers(key, bit_part, bits)
        if "bit_start" in rules:
            start = rules["bit_start"]
            if 2 * words > start or \
                    start + (bits + 7) // 8 > rules["page_size"]:
                fail("table %s: the sections do not fit the page" % key)
        fields = bit_part + [TERMINATOR] + word_part + [TERMINATOR]
        if third_part:
            fields += third_part + [TERMINATOR]
        result[key] = Table(key, cname, page_format, family, fields)
    return result


def load_fields(folder):
    tables = {}
    for file_name, page_format, family, specs in FIELD_FILES:
        tables.update(load_field_file(folder, file_name, page_format, family,
                                      specs))
    return tables


def read_sheet_file(folder, sheet):
    """The names of a sheet file's cells, row by row."""
    file_name, rows_count, first, _, columns = BASE_SHEETS[sheet]
    path = os.path.join(folder, file_name)
    header, rows = read_csv(path)
    expected = ["row"] + ["column %d" % (first + c)
                          for c in range(columns)]
    if header != expected:
        fail("%s: header must be %s" % (path, ",".join(expected)))
    if len(rows) != rows_count:
        fail("%s: %d rows, expected %d" % (path, len(rows), rows_count))
    cells = []
    for number, row in enumerate(rows):
        where = "%s:%d" % (path, number + 2)
        if len(row) != columns + 1 or row[0] != str(number + first):
            fail("%s: row %d with %d cells expected" % (where, number + first,
                                                        columns))
        cells.extend((text, where) for text in row[1:])
    return cells


def find_cell(table, text, where):
    """The index of the field a cell names in a table: the first terminator
    for an empty cell, else the one field with one of the names ("a|b"),
    narrowed by "@bits" where given."""
    if not text:
        return next(i for i, f in enumerate(table.fields) if f.width == 0)
    hits = []
    for alternative in text.split("|"):
        name, _, bits = alternative.partition("@")
        name = decode_text(name, where)
        hits += [i for i, f in enumerate(table.fields)
                 if f.width and f.name == name and (not bits or
                                                    f.bits == bits)]
    if len(hits) != 1:
        fail("%s: '%s' names no single field of the %s table"
             % (where, text, table.key))
    return hits[0]


def resolve_sheet(sheet, cells, tables, records):
    """Field index of each cell, the same in every table that a record
    uses with the sheet."""
    used = [tables[r["field_table"]] for r in records if r["sheet"] == sheet]
    if not used:
        fail("sheet %s: no record uses it" % sheet)
    result = []
    for text, where in cells:
        found = set(find_cell(table, text, where) for table in used)
        if len(found) != 1:
            fail("%s: '%s' lies at different places in the tables"
                 % (where, text))
        result.append(found.pop())
    return result


def load_sheets(folder, tables, records):
    """Every sheet's field indices, row by row, and its row count."""
    names = {key: read_sheet_file(folder, key) for key in BASE_SHEETS}
    path = os.path.join(folder, "sheet_changes.csv")
    header, rows = read_csv(path)
    expected = ["sheet", "base", "row", "column", "name"]
    if header != expected:
        fail("%s: header must be %s" % (path, ",".join(expected)))
    for key, (base, _, _) in DERIVED_SHEETS.items():
        names[key] = list(names[base])
    for number, row in enumerate(rows, start=2):
        where = "%s:%d" % (path, number)
        if len(row) != len(expected):
            fail("%s: %d columns expected" % (where, len(expected)))
        sheet, base, row_text, column_text, name = row
        if sheet not in DERIVED_SHEETS or DERIVED_SHEETS[sheet][0] != base:
            fail("%s: unknown sheet %s of %s" % (where, sheet, base))
        _, rows_count, first, _, columns = BASE_SHEETS[base]
        try:
            r, c = int(row_text) - first, int(column_text) - first
        except ValueError:
            fail("%s: row and column must be numbers" % where)
        if not (0 <= r < rows_count and 0 <= c < columns):
            fail("%s: no cell at row %s, column %s" % (where, row_text,
                                                       column_text))
        names[sheet][r * columns + c] = (name, where)
    sheets = {}
    for key in BASE_SHEETS:
        sheets[key] = resolve_sheet(key, names[key], tables, records)
    for key, (base, changed, _) in DERIVED_SHEETS.items():
        sheets[key] = resolve_sheet(key, names[key], tables, records)
        got = sum(1 for a, b in zip(sheets[key], sheets[base]) if a != b)
        if got != changed:
            fail("sheet %s: %d cells differ from %s, expected %d"
                 % (key, got, base, changed))
    for r in records:
        if r["sheet"]:
            columns = sheet_columns(r["sheet"])
            rows_count = len(sheets[r["sheet"]]) // columns
            if columns != FORMATS[r["format"]]["sheet_columns"]:
                fail("record %d: a sheet of the %s format has %d columns"
                     % (r["index"], r["format"],
                        FORMATS[r["format"]]["sheet_columns"]))
            if r["format"] == "Forward" and rows_count != FORWARD_SHEET_ROWS:
                fail("record %d: a forward sheet has %d rows"
                     % (r["index"], FORWARD_SHEET_ROWS))
    return sheets


def sheet_cname(key):
    if key in BASE_SHEETS:
        return BASE_SHEETS[key][3]
    return DERIVED_SHEETS[key][2]


def sheet_columns(key):
    if key in DERIVED_SHEETS:
        key = DERIVED_SHEETS[key][0]
    return BASE_SHEETS[key][4]


def load_records(folder, tables):
    path = os.path.join(folder, "calib_records.csv")
    header, rows = read_csv(path)
    expected = ["record", "layout", "model_pattern", "cpu_fw_min",
                "cpu_fw_max", "structure_version", "mode_defaults_version",
                "field_table", "sheet", "operations", "message_name",
                "type_error_name", "set_val_method", "not_found_adds_name",
                "mode_defaults", "mode_defaults_csv", "defaults_from_csv_of",
                "assoc_fw_type", "assoc_kv_fw_type",
                "assoc_dev_unit_selector", "assoc_ffs_file_name"]
    if header != expected:
        fail("%s: header must be %s" % (path, ",".join(expected)))
    if len(rows) != RECORD_COUNT:
        fail("%s: %d records, expected %d" % (path, len(rows), RECORD_COUNT))
    records = []
    layouts = {}
    identifier = r"[A-Za-z_][A-Za-z0-9_]*"
    for number, row in enumerate(rows):
        where = "%s:%d" % (path, number + 2)
        if len(row) != len(expected):
            fail("%s: %d columns, expected %d" % (where, len(row),
                                                  len(expected)))
        r = dict(zip(expected, row))
        if r["record"] != str(number):
            fail("%s: records must be numbered 0, 1, ... in order" % where)
        if not re.fullmatch(identifier, r["layout"]):
            fail("%s: the layout name must be an identifier" % where)
        if not r["model_pattern"].startswith("^"):
            fail("%s: a model pattern anchors with ^" % where)
        for key in ("model_pattern", "cpu_fw_min", "cpu_fw_max"):
            if len(r[key].encode()) >= NAME_SIZE:
                fail("%s: %s longer than %d characters" % (where, key,
                                                           NAME_SIZE - 1))
        for key in ("cpu_fw_min", "cpu_fw_max"):
            if not re.fullmatch(r"\d\d\.\d\d", r[key]):
                fail("%s: %s must read NN.NN" % (where, key))
        if len(r["assoc_ffs_file_name"].encode()) >= FFS_NAME_SIZE:
            fail("%s: flash file name too long" % where)
        if r["field_table"] not in tables:
            fail("%s: unknown field table" % where)
        table = tables[r["field_table"]]
        if r["operations"] not in OPERATIONS:
            fail("%s: unknown operations '%s'" % (where, r["operations"]))
        ops, page_format, family = OPERATIONS[r["operations"]]
        if table.format != page_format:
            fail("%s: operations %s do not work on the %s table"
                 % (where, r["operations"], r["field_table"]))
        if family is not None and family != table.family:
            fail("%s: the %s table belongs to the %s family"
                 % (where, r["field_table"], table.family))
        r["format"] = page_format
        if r["set_val_method"] not in SET_VAL_METHODS:
            fail("%s: set_val_method must be SetVal or setVal" % where)
        if r["not_found_adds_name"] not in ("yes", "no"):
            fail("%s: not_found_adds_name must be yes or no" % where)
        if r["message_name"] and not re.fullmatch(identifier,
                                                  r["message_name"]):
            fail("%s: message_name must be empty or an identifier" % where)
        if not re.fullmatch(identifier, r["type_error_name"]):
            fail("%s: type_error_name must be an identifier" % where)
        if page_format == "EndAnchored" and (
                r["message_name"] != r["layout"] or
                r["type_error_name"] != r["layout"] or
                r["not_found_adds_name"] != "no"):
            fail("%s: the end-anchored layouts name themselves in their "
                 "messages" % where)
        if r["mode_defaults"] not in ("own", "none"):
            fail("%s: mode_defaults must be own or none" % where)
        if r["operations"] == "not_implemented":
            if r["sheet"]:
                fail("%s: a layout without operations has no sheet" % where)
        elif r["sheet"] not in BASE_SHEETS and \
                r["sheet"] not in DERIVED_SHEETS:
            fail("%s: unknown sheet '%s'" % (where, r["sheet"]))
        for key in ("structure_version", "mode_defaults_version",
                    "assoc_fw_type", "assoc_kv_fw_type",
                    "assoc_dev_unit_selector"):
            if not r[key].isdigit():
                fail("%s: %s must be a number" % (where, key))
        if int(r["structure_version"]) > 255 or \
                int(r["mode_defaults_version"]) > 255:
            fail("%s: versions are bytes" % where)
        layout = tuple(r[key] for key in (
            "operations", "set_val_method", "sheet", "message_name",
            "type_error_name", "not_found_adds_name", "field_table"))
        if layouts.setdefault(r["layout"], layout) != layout:
            fail("%s: layout %s with other operations than before"
                 % (where, r["layout"]))
        r["index"] = number
        records.append(r)
    return records, layouts


def load_updaters(folder, tables, records):
    """The records with an updater, their source pairs and their rules."""
    updaters = {}
    for r in records:
        earlier = [o for o in records[:r["index"]]
                   if o["model_pattern"] == r["model_pattern"]]
        if not earlier:
            continue
        source = earlier[-1]
        pair = (int(r["structure_version"]), int(r["mode_defaults_version"]))
        source_pair = (int(source["structure_version"]),
                       int(source["mode_defaults_version"]))
        if pair == source_pair:
            # A second firmware range of the same layout.
            continue
        if pair < source_pair:
            fail("record %d: version pairs of a pattern must rise"
                 % r["index"])
        updaters[r["index"]] = {"source": source_pair, "target": pair,
                                "source_table": source["field_table"],
                                "rules": []}
    if len(updaters) != UPDATER_COUNT:
        fail("%d structure updaters, expected %d"
             % (len(updaters), UPDATER_COUNT))
    path = os.path.join(folder, "calib_update_rules.csv")
    header, rows = read_csv(path)
    expected = ["record", "method", "label", "from", "to", "field_name"]
    if header != expected:
        fail("%s: header must be %s" % (path, ",".join(expected)))
    for number, row in enumerate(rows):
        where = "%s:%d" % (path, number + 2)
        if len(row) != len(expected):
            fail("%s: %d columns, expected %d" % (where, len(row),
                                                  len(expected)))
        u = dict(zip(expected, row))
        if not u["record"].isdigit() or int(u["record"]) not in updaters:
            fail("%s: record %s has no updater" % (where, u["record"]))
        record = records[int(u["record"])]
        if not u["from"].isdigit():
            fail("%s: 'from' must be a page number" % where)
        if u["method"] in ("page", "range"):
            if u["label"] or u["field_name"] or not u["to"].isdigit():
                fail("%s: a page or range rule has pages only" % where)
        elif u["method"] == "field":
            if not u["label"] or u["to"] or not u["field_name"]:
                fail("%s: a field rule has a label, a page and a name"
                     % where)
            for key in (updaters[record["index"]]["source_table"],
                        record["field_table"]):
                if not any(f.width and f.name ==
                           u["field_name"].encode("latin-1")
                           for f in tables[key].fields):
                    fail("%s: '%s' is no field of the %s table"
                         % (where, u["field_name"], key))
        else:
            fail("%s: unknown method '%s'" % (where, u["method"]))
        updaters[int(u["record"])]["rules"].append(u)
    return updaters


def load_csv_text(folder, name):
    path = os.path.join(folder, name)
    with open(path, "rb") as f:
        data = f.read()
    if b"\r" in data:
        fail("%s: write the lines with plain line ends" % path)
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if not lines or lines[0] != b"Mode ID,Name,Value,Unit":
        fail("%s: the first line must be the header" % path)
    return lines


# Gain table of the end-anchored layouts (codes and linear gains).
def gain_rows():
    rows = []
    for k in range(32):
        rows.append((2 * k + 1, 0.4 + 0.2 * k))
    for k in range(32, 52):
        rows.append((24 + 2 * (k - 32), 7.0 + 0.5 * (k - 32)))
    return rows


def count_to_value(n, width):
    m = (n - 4) & 0xFFFFFFFF
    v = ((((m - 64) & 0x1FFE0) << 4) + ((m & 0x1E) << 2) + 260) & 0xFFFFFFFF
    return v & ((1 << width) - 1)


def text_to_value(field, text, where):
    """The value that the end-anchored text conversion gives for a text."""
    t = field.dtype
    try:
        if t in (0, 5):
            v = int(text.strip())
        elif t == 1:
            v = int(text.strip(), 16)
        elif t == 2:
            v = math.floor(float(text) * 1000 + 0.5)
        elif t == 3:
            return count_to_value(int(text.strip()), field.width)
        elif t == 4:
            g = float(text)
            v = next((code for code, gain in gain_rows()
                      if abs(gain - g) < 0.001), 0)
        elif t == 6:
            v = math.floor(float(text) * 100 + 0.5)
        else:
            fail("%s: no text conversion for data type %d" % (where, t))
    except ValueError:
        fail("%s: '%s' is no value of data type %d" % (where, text, t))
    return v & ((1 << field.width) - 1)


def zeta_sum(data):
    """The 8-bit running sum with end-around carry of the Zeta pages."""
    total = 0
    for b in data:
        total += b
        total = (total + (total >> 8)) & 0xFF
    return total


def pack_page(table, values):
    """Packs one page in the table's format. End-anchored and forward: the
    bit fields, concatenated most significant bit first (a field wider than
    32 bits is zero bits and then its 32 value bits), go from the last byte
    downwards (end-anchored) or from byte 80 forwards (forward); then the
    words from byte 0. Zeta: the words from byte 0, the bit fields from bit
    0 of byte 128 upwards, the last field first and each least significant
    bit first (bits 32 and above zero), and the check byte."""
    fields = table.fields
    rules = FORMATS[table.format]
    page = bytearray(rules["page_size"])
    n = next(i for i, f in enumerate(fields) if f.width == 0)
    if table.format == "Zeta":
        position, mask = rules["bit_start"], 0x01
        for i in range(n - 1, -1, -1):
            for bit in range(fields[i].width):
                if mask == 0x100:
                    position += 1
                    mask = 0x01
                if bit < 32 and values[i] >> bit & 1:
                    page[position] |= mask
                mask <<= 1
    else:
        forward = table.format == "Forward"
        position = rules["bit_start"] if forward else rules["page_size"] - 1
        step = 1 if forward else -1
        mask = 0x80
        for i in range(n):
            for bit in range(fields[i].width - 1, -1, -1):
                if mask == 0:
                    position += step
                    mask = 0x80
                if bit < 32 and values[i] >> bit & 1:
                    page[position] |= mask
                mask >>= 1
    i = n + 1
    offset = 0
    while fields[i].width:
        page[offset] = values[i] & 0xFF
        page[offset + 1] = values[i] >> 8 & 0xFF
        offset += 2
        i += 1
    if "check_byte" in rules:
        check = rules["check_byte"]
        page[check] = -zeta_sum(page[:check]) & 0xFF
    return bytes(page)


def build_images(folder, image_folder, tables, records):
    path = os.path.join(folder, "mode_default_overrides.csv")
    header, rows = read_csv(path)
    if header != ["record", "page", "name", "value"]:
        fail("%s: header must be record,page,name,value" % path)
    overrides = {}
    for number, row in enumerate(rows, start=2):
        where = "%s:%d" % (path, number)
        if len(row) != 4:
            fail("%s: 4 columns expected" % where)
        try:
            record, page, value = int(row[0]), int(row[1]), int(row[3], 0)
        except ValueError:
            fail("%s: record, page and value must be numbers" % where)
        overrides.setdefault(record, []).append((page, row[2], value, where))

    images = {}
    for r in records:
        index = r["index"]
        if r["mode_defaults"] != "own":
            if index in overrides:
                fail("%s: record %d has no image to override" % (path, index))
            continue
        table = tables[r["field_table"]]
        rules = FORMATS[table.format]
        page_size, page_count = rules["page_size"], rules["page_count"]
        product = os.path.join(image_folder, "mode_defaults_%02d.bin" % index)
        if os.path.exists(product):
            with open(product, "rb") as f:
                data = f.read()
            if len(data) != page_size * page_count:
                fail("%s: %d bytes, expected %d" % (product, len(data),
                                                    page_size * page_count))
            if "check_byte" in rules:
                for k in range(page_count):
                    if zeta_sum(data[k * page_size:(k + 1) * page_size]) != 1:
                        fail("%s: page %d fails its check byte" % (product,
                                                                   k))
            images[index] = data
            continue
        fields = table.fields
        mode_id = next(i for i, f in enumerate(fields) if f.name == b"Mode_ID")
        pages = []
        for k in range(page_count):
            values = [f.default for f in fields]
            values[mode_id] = MODE_ID_BASE + k
            pages.append(values)

        def apply(page, name, value, where):
            hits = [i for i, f in enumerate(fields) if f.width and
                    f.name == name]
            if len(hits) != 1:
                fail("%s: no field '%s' in record %d" % (where, name.decode(
                    "latin-1"), index))
            if not 0 <= page < page_count:
                fail("%s: page %d out of range" % (where, page))
            if value < 0 or value >> min(fields[hits[0]].width, 32):
                fail("%s: value does not fit the field" % where)
            pages[page][hits[0]] = value

        source = r["defaults_from_csv_of"]
        if source:
            other = next((o for o in records if str(o["index"]) == source),
                         None)
            if other is None or not other["mode_defaults_csv"]:
                fail("record %d: record %s has no mode-defaults CSV"
                     % (index, source))
            if table.format != "EndAnchored":
                fail("record %d: CSV defaults are read in the end-anchored "
                     "layouts only" % index)
            lines = load_csv_text(folder, other["mode_defaults_csv"])
            for line in lines[1:]:
                cols = line.decode("latin-1").split(",")
                where = "%s (%s)" % (other["mode_defaults_csv"], line)
                if len(cols) < 3 or not cols[0].startswith("0x5A"):
                    fail("%s: mode id, name and value expected" % where)
                name = cols[1].encode("latin-1")
                field = next((f for f in fields if f.width and f.name == name),
                             None)
                if field is None:
                    fail("%s: no such field in record %d" % (where, index))
                apply(int(cols[0][4:], 16), name,
                      text_to_value(field, cols[2], where), where)
        for page, name, value, where in overrides.get(index, []):
            apply(page, decode_text(name, where), value, where)
        images[index] = b"".join(pack_page(table, values) for values in pages)
    unused = set(overrides) - set(images)
    if unused:
        fail("%s: overrides for unknown records %s" % (path, sorted(unused)))
    return images


def field_entry(field):
    return "    {0x%04Xu, %du, %s, %s}," % (field.attributes, field.default,
                                           c_string(field.name),
                                           c_string(field.description))


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def load_bit_names(folder, tables):
    """The bit-name tables, by the key of the field table they belong to:
    BIT_NAME_ENTRIES fields each, the named words' bits from the file, then
    the generated words' bits (names " 0" to "15", descriptions "A_CTRL.0"
    to "F_CTRL.15"). An entry's attributes hold width 1 and the word's data
    type; its value is the bit number."""
    result = {}
    for file_name, field_file, words, generated, cnames in BIT_NAME_FILES:
        path = os.path.join(folder, file_name)
        header, rows = read_csv(path)
        expected = ["word", "bit", "name", "tables", "description"]
        if header != expected:
            fail("%s: header must be %s" % (path, ",".join(expected)))
        specs = next(spec for f, _, _, spec in FIELD_FILES if f == field_file)
        letters = {spec[0]: key for key, spec in specs.items()}
        if set(cnames) != set(specs):
            fail("%s: one bit-name table per table of %s" % (file_name,
                                                             field_file))
        named = {key: [] for key in specs}
        for number, row in enumerate(rows, start=2):
            where = "%s:%d" % (path, number)
            if len(row) != len(expected):
                fail("%s: %d columns expected" % (where, len(expected)))
            r = dict(zip(expected, row))
            if r["word"] not in words:
                fail("%s: unknown word '%s'" % (where, r["word"]))
            members = r["tables"].split()
            if not members or any(m not in letters for m in members):
                fail("%s: unknown tables '%s'" % (where, r["tables"]))
            for m in members:
                named[letters[m]].append(
                    (r["word"], r["bit"], decode_text(r["name"], where),
                     decode_text(r["description"], where), where))
        for key, entries in named.items():
            table = tables[key]
            expected_order = [(w, str(b)) for w in words
                              for b in range(BITS_PER_WORD)]
            if [(e[0], e[1]) for e in entries] != expected_order:
                fail("%s: table %s must name bits 0 to %d of %s in order"
                     % (file_name, key, BITS_PER_WORD - 1, ", ".join(words)))
            rows_out = []
            for k, word in enumerate(words):
                dtype = FIRST_BIT_NAME_TYPE + k
                hits = [f for f in table.fields if f.section == "word" and
                        f.name == word.encode()]
                if len(hits) != 1 or hits[0].dtype != dtype or \
                        hits[0].width != BITS_PER_WORD:
                    fail("%s: table %s needs one %d-bit word %s of data "
                         "type %d" % (file_name, key, BITS_PER_WORD, word,
                                      dtype))
                for _, bit, name, description, _ in \
                        entries[k * BITS_PER_WORD:(k + 1) * BITS_PER_WORD]:
                    rows_out.append(Field("bit", name, 1, int(bit), dtype, 0,
                                          description))
            for k, letter in enumerate(generated):
                dtype = FIRST_BIT_NAME_TYPE + len(words) + k
                for bit in range(BITS_PER_WORD):
                    rows_out.append(Field(
                        "bit", b"%2d" % bit, 1, bit, dtype, 0,
                        b"%s_CTRL.%d" % (letter.encode(), bit)))
            if len(rows_out) != BIT_NAME_ENTRIES or dtype > 15:
                fail("%s: table %s has %d entries, expected %d"
                     % (file_name, key, len(rows_out), BIT_NAME_ENTRIES))
            result[key] = (cnames[key], rows_out)
    return result


def forward_messages(r):
    """The seven texts that a forward layout throws."""
    named = r["message_name"] + "::" if r["message_name"] else ""
    not_found = (named + "SetVal - error, could not find respective value in "
                 "unpacked features list")
    if r["not_found_adds_name"] == "yes":
        # The name looked for follows at run time.
        not_found += ": feature name: "
    return [named + "SetVal - error, data pointer is not valid",
            named + "SetVal - error, name pointer is not valid",
            named + "SetVal - error, value pointer is not valid",
            not_found,
            "%s::%s - ERROR, unknown data type" % (r["type_error_name"],
                                                   r["set_val_method"]),
            named + "GetCalibData - error, data pointer is not valid",
            r["type_error_name"] + "::GetCalibData - ERROR, unknown data type"]


def generate(folder, image_folder, out_folder):
    tables = load_fields(folder)
    records, layouts = load_records(folder, tables)
    sheets = load_sheets(folder, tables, records)
    csv_texts = {}
    for r in records:
        name = r["mode_defaults_csv"]
        if name and name not in csv_texts:
            lines = load_csv_text(folder, name)
            for line in lines[1:]:
                cols = line.split(b",")
                if len(cols) < 2 or not any(
                        f.width and f.name == cols[1]
                        for f in tables[r["field_table"]].fields):
                    fail("%s: '%s' names no field of record %d"
                         % (name, line.decode("latin-1"), r["index"]))
            csv_texts[name] = b"\r\n".join(lines)
    images = build_images(folder, image_folder, tables, records)
    updaters = load_updaters(folder, tables, records)
    bit_names = load_bit_names(folder, tables)
    for r in records:
        if r["format"] == "Zeta" and r["field_table"] not in bit_names:
            fail("record %d: the %s table has no bit-name table"
                 % (r["index"], r["field_table"]))

    banner = ("// Generated by tools/gen_calib_layouts.py from "
              "data_updaters/layouts; do not edit.\n")

    # Layout lists.
    out = [banner, "#pragma once\n\n",
           "// X(layout, operations, set_val_method)\n",
           "#define KV_CALIB_END_ANCHORED_LAYOUTS(X) \\\n"]
    first_record = {}
    for r in records:
        first_record.setdefault(r["layout"], r)
    for name, (ops, method, *_) in layouts.items():
        if OPERATIONS[ops][1] == "EndAnchored":
            out.append("  X(%s, %s, \"%s\") \\\n" % (name, OPERATIONS[ops][0],
                                                    method))
    out.append("\n")
    out.append("// X(layout, family, sheet, not_found_adds_name,\n"
               "//   set_val_bad_values, set_val_bad_name, set_val_bad_text,\n"
               "//   set_val_not_found, set_val_unknown_type,\n"
               "//   get_calib_data_bad_out, get_calib_data_unknown_type)\n")
    out.append("#define KV_CALIB_FORWARD_LAYOUTS(X) \\\n")
    for name, (ops, method, sheet, *_) in layouts.items():
        if OPERATIONS[ops][1] != "Forward":
            continue
        r = first_record[name]
        texts = ", ".join(c_string(t) for t in forward_messages(r))
        out.append("  X(%s, %s, calib_gen::%s, %s, %s) \\\n"
                   % (name, OPERATIONS[ops][0], sheet_cname(sheet),
                      "true" if r["not_found_adds_name"] == "yes" else "false",
                      texts))
    out.append("\n")
    out.append("// X(layout, structure, sheet, sheet_rows, bit_names,\n"
               "//   set_val_bad_values, set_val_bad_name, set_val_bad_text,\n"
               "//   set_val_not_found, set_val_unknown_type,\n"
               "//   get_calib_data_bad_out, get_calib_data_unknown_type)\n")
    out.append("#define KV_CALIB_ZETA_LAYOUTS(X) \\\n")
    for name, (ops, method, sheet, *_) in layouts.items():
        if OPERATIONS[ops][1] != "Zeta":
            continue
        r = first_record[name]
        texts = ", ".join(c_string(t) for t in forward_messages(r))
        out.append("  X(%s, %s, calib_gen::%s, %d, calib_gen::%s, %s) \\\n"
                   % (name, OPERATIONS[ops][0], sheet_cname(sheet),
                      len(sheets[sheet]) // sheet_columns(sheet),
                      bit_names[r["field_table"]][0], texts))
    out.append("\n")
    write_if_changed(os.path.join(out_folder, "calib_layout_list.gen.h"),
                     "".join(out))

    # Field tables, sheets, CSV texts, record rows.
    out = [banner, "#pragma once\n\n",
           "#include <cstdint>\n\n",
           '#include "data_updaters/CalibStructureDefinition.h"\n\n',
           "namespace calib_gen {\n\n"]
    for table in tables.values():
        bits = sum(f.width for f in table.fields if f.section == "bit")
        out.append("inline constexpr uint32_t %sCount = %d;\n"
                   % (table.cname, table.count))
        out.append("inline constexpr uint32_t %sBits = %d;\n"
                   % (table.cname, bits))
        out.append("inline constexpr CalibFieldDefinition %s[%d] = {\n"
                   % (table.cname, table.count))
        out.extend(field_entry(f) + "\n" for f in table.fields)
        out.append("};\n\n")
    out.append("inline constexpr int kCalibSheetRows = %d;\n"
               % BASE_SHEETS["main"][1])
    out.append("inline constexpr int kCalibSheetColumns = %d;\n"
               % BASE_SHEETS["main"][4])
    out.append("inline constexpr int kCalibForwardSheetRows = %d;\n"
               % FORWARD_SHEET_ROWS)
    out.append("inline constexpr int kCalibZetaSheetColumns = %d;\n\n"
               % FORMATS["Zeta"]["sheet_columns"])
    for key, cells in sheets.items():
        cname = sheet_cname(key)
        columns = sheet_columns(key)
        out.append("// Sheet %s: field index of each cell, row by row.\n" % key)
        out.append("inline constexpr uint16_t %s[%d] = {\n"
                   % (cname, len(cells)))
        for row in range(len(cells) // columns):
            part = cells[row * columns:(row + 1) * columns]
            out.append("    " + " ".join("%d," % c for c in part) + "\n")
        out.append("};\n\n")
    out.append("// Names of the single bits of control words, without a "
               "terminator.\n")
    out.append("inline constexpr uint32_t kCalibBitNameEntries = %d;\n\n"
               % BIT_NAME_ENTRIES)
    for cname, entries in bit_names.values():
        out.append("inline constexpr CalibFieldDefinition %s[%d] = {\n"
                   % (cname, len(entries)))
        out.extend(field_entry(f) + "\n" for f in entries)
        out.append("};\n\n")
    csv_names = {}
    for number, (name, data) in enumerate(sorted(csv_texts.items())):
        cname = "kModeDefaultsCsv%d" % number
        csv_names[name] = cname
        out.append("// %s\n" % name)
        out.append("inline constexpr char %s[] =\n" % cname)
        lines = data.split(b"\r\n")
        for i, line in enumerate(lines):
            end = b"\r\n" if i + 1 < len(lines) else b""
            out.append("    %s\n" % c_string(line + end))
        out.append("    ;\n")
        out.append("inline constexpr uint32_t %sLines = %d;\n\n"
                   % (cname, len(lines)))
    out.append("}  // namespace calib_gen\n\n")
    out.append("inline constexpr uint32_t kCalibStructureDefinitionRecords = "
               "%d;\n\n" % len(records))
    out.append("// X(layout, page_format, model_pattern, cpu_fw_min, "
               "cpu_fw_max,\n//   structure_version, mode_defaults_version, "
               "fields, fields_count,\n//   mode_defaults_data, "
               "mode_defaults_csv, assoc_fw_type, assoc_kv_fw_type,\n"
               "//   assoc_dev_unit_selector, assoc_ffs_file_name, "
               "update_data)\n")
    out.append("#define KV_CALIB_RECORDS(X) \\\n")
    for r in records:
        cname = tables[r["field_table"]].cname
        image = ("calib_gen::kModeDefaultsImage%d" % r["index"]
                 if r["index"] in images else "nullptr")
        text = ("calib_gen::" + csv_names[r["mode_defaults_csv"]]
                if r["mode_defaults_csv"] else "nullptr")
        out.append("  X(%s, %s, %s, \"%s\", \"%s\", %s, %s, calib_gen::%s, "
                   "calib_gen::%sCount, %s, %s, %s, %s, %s, \"%s\", %s) \\\n"
                   % (r["layout"], r["format"], c_string(r["model_pattern"]),
                      r["cpu_fw_min"], r["cpu_fw_max"],
                      r["structure_version"], r["mode_defaults_version"],
                      cname, cname, image, text, r["assoc_fw_type"],
                      r["assoc_kv_fw_type"], r["assoc_dev_unit_selector"],
                      r["assoc_ffs_file_name"],
                      ("&CalibStructure_UpdateData<%d>" % r["index"]
                       if r["index"] in updaters else "nullptr")))
    out.append("\n")
    out.append("inline constexpr uint32_t kCalibStructureUpdaters = %d;\n\n"
               % len(updaters))
    out.append("// X(record, source_structure, source_defaults, "
               "target_structure,\n//   target_defaults)\n")
    out.append("#define KV_CALIB_UPDATERS(X) \\\n")
    for index, u in sorted(updaters.items()):
        out.append("  X(%d, %d, %d, %d, %d) \\\n"
                   % ((index,) + u["source"] + u["target"]))
    out.append("\n")
    out.append("// X(record, method, label, from, to, field_name); a field "
               "rule has one\n// row per name, its page in from\n")
    out.append("#define KV_CALIB_UPDATE_RULES(X) \\\n")
    for index, u in sorted(updaters.items()):
        for rule in u["rules"]:
            out.append("  X(%d, %s, %s, %s, %s, %s) \\\n"
                       % (index, c_string(rule["method"]),
                          c_string(rule["label"]), rule["from"],
                          rule["to"] or "0", c_string(rule["field_name"])))
    out.append("\n")
    write_if_changed(os.path.join(out_folder, "calib_layouts.gen.h"),
                     "".join(out))

    # Mode-defaults images; identical images are stored once.
    out = [banner, "#pragma once\n\n", "#include <cstdint>\n\n",
           "namespace calib_gen {\n\n"]
    stored = {}
    for index in sorted(images):
        data = images[index]
        if data in stored:
            out.append("inline constexpr const uint8_t* kModeDefaultsImage%d ="
                       " kModeDefaultsImage%d;\n\n" % (index, stored[data]))
            continue
        stored[data] = index
        out.append("alignas(16) inline constexpr uint8_t "
                   "kModeDefaultsImage%d[%d] = {\n" % (index, len(data)))
        for offset in range(0, len(data), 16):
            out.append("    " + "".join("%d," % b for b in
                                        data[offset:offset + 16]) + "\n")
        out.append("};\n\n")
    out.append("}  // namespace calib_gen\n")
    write_if_changed(os.path.join(out_folder, "calib_mode_defaults.gen.h"),
                     "".join(out))


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    try:
        generate(argv[1], argv[2], argv[3])
    except DataError as error:
        sys.stderr.write("gen_calib_layouts.py: %s\n" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
