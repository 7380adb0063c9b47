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
  calib_sheet.csv     the calibration sheet, 38 rows of 4 field names (an
                      empty cell is blank; "a|b" names the same cell by its
                      name in each table that uses the sheet)
  calib_records.csv   the records of the layout table, in table order
  mode_default_overrides.csv
                      raw values that replace field defaults in the built
                      mode-defaults images (record, page, field name, value)
  mode_defaults_r*.csv the mode-defaults CSV texts of the records, one line
                      per file line; joined with CR LF, no line end after
                      the last
The product image folder may hold "mode_defaults_NN.bin" (NN the record
number, two digits) with a record's 16384-byte mode-defaults image; it then
replaces the image built from the field defaults.

Writes, into the output folder:
  calib_layout_list.gen.h   X-macro list of the layouts and their operations
  calib_layouts.gen.h       field tables, sheet, CSV texts and record rows
  calib_mode_defaults.gen.h the mode-defaults images
Every count the layouts rely on is checked; a mismatch stops the build.
"""

import csv
import math
import os
import re
import sys

PAGE_SIZE = 128
PAGE_COUNT = 128
IMAGE_SIZE = PAGE_SIZE * PAGE_COUNT
WORD_WIDTH = 16
MODE_ID_BASE = 0x5A00
SHEET_ROWS = 38
SHEET_COLUMNS = 4
RECORD_COUNT = 14
NAME_SIZE = 64
FFS_NAME_SIZE = 68

# Field tables: letter in calib_fields.csv, C++ name, and the counts that
# the layouts rely on (entries with both terminators, bit fields, bits,
# words).
TABLES = {
    "main": ("M", "kCalibFieldsMain", 165, 123, 384, 40),
    "production": ("P", "kCalibFieldsProduction", 165, 123, 384, 40),
    "reduced": ("R", "kCalibFieldsReduced", 156, 114, 358, 40),
    "extended": ("X", "kCalibFieldsExtended", 169, 127, 404, 40),
}
# The tables that the calibration sheet serves (same index in each).
SHEET_TABLES = ("main", "production")

OPERATIONS = {"own_formats": "kOwnFormats",
              "not_implemented": "kNotImplemented",
              "truncate": "kTruncate",
              "round": "kRound"}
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
                 description):
        self.section = section
        self.name = name
        self.width = width
        self.default = default
        self.dtype = dtype
        self.subkind = subkind
        self.description = description

    @property
    def attributes(self):
        return self.width | (self.subkind << 8) | (self.dtype << 12)


TERMINATOR = Field("end", b"", 0, 0, 0, 0, b"")


def load_fields(folder):
    path = os.path.join(folder, "calib_fields.csv")
    header, rows = read_csv(path)
    expected = ["section", "name", "width", "default", "type", "subkind",
                "tables", "description"]
    if header != expected:
        fail("%s: header must be %s" % (path, ",".join(expected)))
    tables = {key: [] for key in TABLES}
    letters = {spec[0]: key for key, spec in TABLES.items()}
    seen_word = False
    for number, row in enumerate(rows, start=2):
        where = "%s:%d" % (path, number)
        if len(row) != len(expected):
            fail("%s: %d columns, expected %d" % (where, len(row),
                                                  len(expected)))
        section, name, width, default, dtype, subkind, which, desc = row
        if section not in ("bit", "word"):
            fail("%s: section must be bit or word" % where)
        if section == "bit" and seen_word:
            fail("%s: bit field after the word section" % where)
        seen_word = seen_word or section == "word"
        try:
            width = int(width)
            default = int(default, 0)
            dtype = int(dtype)
            subkind = int(subkind)
        except ValueError:
            fail("%s: width, default, type and subkind must be numbers" % where)
        if section == "bit" and not 1 <= width <= 31:
            fail("%s: a bit field is 1 to 31 bits wide" % where)
        if section == "word" and width != WORD_WIDTH:
            fail("%s: a word field is %d bits wide" % (where, WORD_WIDTH))
        if not 0 <= dtype <= 7:
            fail("%s: data type %d is not used by these layouts" % (where,
                                                                     dtype))
        if not 0 <= subkind <= 15:
            fail("%s: sub-kind out of range" % where)
        if default < 0 or default >= (1 << width):
            fail("%s: default %d does not fit %d bits" % (where, default,
                                                          width))
        if not name:
            fail("%s: a field needs a name" % where)
        field = Field(section, decode_text(name, where), width, default,
                      dtype, subkind, decode_text(desc, where))
        members = which.split()
        if not members:
            fail("%s: the row belongs to no table" % where)
        for letter in members:
            if letter not in letters:
                fail("%s: unknown table '%s'" % (where, letter))
            tables[letters[letter]].append(field)
    result = {}
    for key, (letter, cname, count, bit_fields, bits, words) in TABLES.items():
        entries = tables[key]
        bit_part = [f for f in entries if f.section == "bit"]
        word_part = [f for f in entries if f.section == "word"]
        names = [f.name for f in entries]
        if len(set(names)) != len(names):
            fail("table %s: a field name occurs twice" % key)
        total = len(bit_part) + len(word_part) + 2
        got = (total, len(bit_part), sum(f.width for f in bit_part),
               len(word_part))
        want = (count, bit_fields, bits, words)
        if got != want:
            fail("table %s: %d entries, %d bit fields, %d bits, %d words; "
                 "expected %d, %d, %d and %d" % ((key,) + got + want))
        if word_part[0].name != b"Mode_ID" or word_part[0].dtype != 1:
            fail("table %s: the first word must be the hexadecimal Mode_ID"
                 % key)
        result[key] = bit_part + [TERMINATOR] + word_part + [TERMINATOR]
    return result


def load_sheet(folder, tables):
    path = os.path.join(folder, "calib_sheet.csv")
    header, rows = read_csv(path)
    if len(header) != SHEET_COLUMNS + 1:
        fail("%s: a row number and %d columns expected" % (path,
                                                          SHEET_COLUMNS))
    if len(rows) != SHEET_ROWS:
        fail("%s: %d rows, expected %d" % (path, len(rows), SHEET_ROWS))
    cells = []
    for number, row in enumerate(rows):
        where = "%s:%d" % (path, number + 2)
        if len(row) != SHEET_COLUMNS + 1 or row[0] != str(number):
            fail("%s: row %d with %d cells expected" % (where, number,
                                                        SHEET_COLUMNS))
        for text in row[1:]:
            names = text.split("|") if text else []
            index = None
            for key in SHEET_TABLES:
                table = tables[key]
                terminator = next(i for i, f in enumerate(table)
                                  if f.width == 0)
                if not names:
                    found = terminator
                else:
                    hits = [i for i, f in enumerate(table)
                            if f.width and f.name in
                            [decode_text(n, where) for n in names]]
                    if len(hits) != 1:
                        fail("%s: '%s' names no single field of the %s table"
                             % (where, text, key))
                    found = hits[0]
                if index is not None and index != found:
                    fail("%s: '%s' lies at different places in the tables"
                         % (where, text))
                index = found
            cells.append(index)
    return cells


def load_records(folder):
    path = os.path.join(folder, "calib_records.csv")
    header, rows = read_csv(path)
    expected = ["record", "layout", "model_pattern", "cpu_fw_min",
                "cpu_fw_max", "structure_version", "mode_defaults_version",
                "field_table", "operations", "set_val_method",
                "mode_defaults", "mode_defaults_csv", "defaults_from_csv_of",
                "assoc_fw_type", "assoc_kv_fw_type",
                "assoc_dev_unit_selector", "assoc_ffs_file_name"]
    if header != expected:
        fail("%s: header must be %s" % (path, ",".join(expected)))
    if len(rows) != RECORD_COUNT:
        fail("%s: %d records, expected %d" % (path, len(rows), RECORD_COUNT))
    records = []
    layouts = {}
    for number, row in enumerate(rows):
        where = "%s:%d" % (path, number + 2)
        if len(row) != len(expected):
            fail("%s: %d columns, expected %d" % (where, len(row),
                                                  len(expected)))
        r = dict(zip(expected, row))
        if r["record"] != str(number):
            fail("%s: records must be numbered 0, 1, ... in order" % where)
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", r["layout"]):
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
        if r["field_table"] not in TABLES:
            fail("%s: unknown field table" % where)
        if r["operations"] not in OPERATIONS:
            fail("%s: unknown operations '%s'" % (where, r["operations"]))
        if r["set_val_method"] not in SET_VAL_METHODS:
            fail("%s: set_val_method must be SetVal or setVal" % where)
        if r["mode_defaults"] not in ("own", "none"):
            fail("%s: mode_defaults must be own or none" % where)
        if r["operations"] != "not_implemented" and \
                r["field_table"] not in SHEET_TABLES:
            fail("%s: a layout with a sheet needs a table of the sheet"
                 % where)
        for key in ("structure_version", "mode_defaults_version",
                    "assoc_fw_type", "assoc_kv_fw_type",
                    "assoc_dev_unit_selector"):
            if not r[key].isdigit():
                fail("%s: %s must be a number" % (where, key))
        if int(r["structure_version"]) > 255 or \
                int(r["mode_defaults_version"]) > 255:
            fail("%s: versions are bytes" % where)
        layout = (r["operations"], r["set_val_method"])
        if layouts.setdefault(r["layout"], layout) != layout:
            fail("%s: layout %s with other operations than before"
                 % (where, r["layout"]))
        r["index"] = number
        records.append(r)
    return records, layouts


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
    """The value that the layouts' text conversion gives for a text."""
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


def pack_page(table, values):
    """Packs one page in the end-anchored format: bits from the last byte
    downwards, each field most significant bit first; then the words."""
    page = bytearray(PAGE_SIZE)
    position = PAGE_SIZE - 1
    mask = 0x80
    i = 0
    while table[i].width:
        field = table[i]
        for bit in range(field.width - 1, -1, -1):
            if mask == 0:
                position -= 1
                mask = 0x80
            if values[i] >> bit & 1:
                page[position] |= mask
            mask >>= 1
        i += 1
    i += 1
    offset = 0
    while table[i].width:
        page[offset] = values[i] & 0xFF
        page[offset + 1] = values[i] >> 8 & 0xFF
        offset += 2
        i += 1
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
        product = os.path.join(image_folder, "mode_defaults_%02d.bin" % index)
        if os.path.exists(product):
            with open(product, "rb") as f:
                data = f.read()
            if len(data) != IMAGE_SIZE:
                fail("%s: %d bytes, expected %d" % (product, len(data),
                                                    IMAGE_SIZE))
            images[index] = data
            continue
        table = tables[r["field_table"]]
        pages = []
        for k in range(PAGE_COUNT):
            values = [f.default for f in table]
            mode_id = table.index(next(f for f in table
                                       if f.name == b"Mode_ID"))
            values[mode_id] = MODE_ID_BASE + k
            pages.append(values)

        def apply(page, name, value, where):
            hits = [i for i, f in enumerate(table) if f.width and
                    f.name == name]
            if len(hits) != 1:
                fail("%s: no field '%s' in record %d" % (where, name.decode(
                    "latin-1"), index))
            if not 0 <= page < PAGE_COUNT:
                fail("%s: page %d out of range" % (where, page))
            if value < 0 or value >> table[hits[0]].width:
                fail("%s: value does not fit the field" % where)
            pages[page][hits[0]] = value

        source = r["defaults_from_csv_of"]
        if source:
            other = next((o for o in records if str(o["index"]) == source),
                         None)
            if other is None or not other["mode_defaults_csv"]:
                fail("record %d: record %s has no mode-defaults CSV"
                     % (index, source))
            lines = load_csv_text(folder, other["mode_defaults_csv"])
            for line in lines[1:]:
                cols = line.decode("latin-1").split(",")
                where = "%s (%s)" % (other["mode_defaults_csv"], line)
                if len(cols) < 3 or not cols[0].startswith("0x5A"):
                    fail("%s: mode id, name and value expected" % where)
                name = cols[1].encode("latin-1")
                field = next((f for f in table if f.width and f.name == name),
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


def generate(folder, image_folder, out_folder):
    tables = load_fields(folder)
    sheet = load_sheet(folder, tables)
    records, layouts = load_records(folder)
    csv_texts = {}
    for r in records:
        name = r["mode_defaults_csv"]
        if name and name not in csv_texts:
            lines = load_csv_text(folder, name)
            for line in lines[1:]:
                cols = line.split(b",")
                if len(cols) < 2 or not any(
                        f.width and f.name == cols[1]
                        for f in tables[r["field_table"]]):
                    fail("%s: '%s' names no field of record %d"
                         % (name, line.decode("latin-1"), r["index"]))
            csv_texts[name] = b"\r\n".join(lines)
    images = build_images(folder, image_folder, tables, records)

    banner = ("// Generated by tools/gen_calib_layouts.py from "
              "data_updaters/layouts; do not edit.\n")

    # Layout list.
    out = [banner, "#pragma once\n\n",
           "// X(layout, operations, set_val_method)\n",
           "#define KV_CALIB_END_ANCHORED_LAYOUTS(X) \\\n"]
    for name, (ops, method) in layouts.items():
        out.append("  X(%s, %s, \"%s\") \\\n" % (name, OPERATIONS[ops], method))
    out.append("\n")
    write_if_changed(os.path.join(out_folder, "calib_layout_list.gen.h"),
                     "".join(out))

    # Field tables, sheet, CSV texts, record rows.
    out = [banner, "#pragma once\n\n",
           "#include <cstdint>\n\n",
           '#include "data_updaters/CalibStructureDefinition.h"\n\n',
           "namespace calib_gen {\n\n"]
    for key, (letter, cname, count, _, bits, words) in TABLES.items():
        out.append("inline constexpr uint32_t %sCount = %d;\n" % (cname, count))
        out.append("inline constexpr uint32_t %sBits = %d;\n" % (cname, bits))
        out.append("inline constexpr CalibFieldDefinition %s[%d] = {\n"
                   % (cname, count))
        out.extend(field_entry(f) + "\n" for f in tables[key])
        out.append("};\n\n")
    out.append("inline constexpr int kCalibSheetRows = %d;\n" % SHEET_ROWS)
    out.append("inline constexpr int kCalibSheetColumns = %d;\n"
               % SHEET_COLUMNS)
    out.append("// Field index of each sheet cell, row by row.\n")
    out.append("inline constexpr uint16_t kCalibSheet[%d] = {\n"
               % (SHEET_ROWS * SHEET_COLUMNS))
    for row in range(SHEET_ROWS):
        cells = sheet[row * SHEET_COLUMNS:(row + 1) * SHEET_COLUMNS]
        out.append("    " + " ".join("%d," % c for c in cells) + "\n")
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
    out.append("// X(layout, model_pattern, cpu_fw_min, cpu_fw_max, "
               "structure_version,\n//   mode_defaults_version, fields, "
               "fields_count, mode_defaults_data, mode_defaults_csv,\n"
               "//   assoc_fw_type, assoc_kv_fw_type, "
               "assoc_dev_unit_selector, assoc_ffs_file_name)\n")
    out.append("#define KV_CALIB_RECORDS(X) \\\n")
    for r in records:
        cname = TABLES[r["field_table"]][1]
        image = ("calib_gen::kModeDefaultsImage%d" % r["index"]
                 if r["index"] in images else "nullptr")
        text = ("calib_gen::" + csv_names[r["mode_defaults_csv"]]
                if r["mode_defaults_csv"] else "nullptr")
        out.append("  X(%s, %s, \"%s\", \"%s\", %s, %s, calib_gen::%s, "
                   "calib_gen::%sCount, %s, %s, %s, %s, %s, \"%s\") \\\n"
                   % (r["layout"], c_string(r["model_pattern"]),
                      r["cpu_fw_min"], r["cpu_fw_max"],
                      r["structure_version"], r["mode_defaults_version"],
                      cname, cname, image, text, r["assoc_fw_type"],
                      r["assoc_kv_fw_type"], r["assoc_dev_unit_selector"],
                      r["assoc_ffs_file_name"]))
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
                   "kModeDefaultsImage%d[%d] = {\n" % (index, IMAGE_SIZE))
        for offset in range(0, IMAGE_SIZE, 16):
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
