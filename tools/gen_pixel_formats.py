#!/usr/bin/env python3
"""Generates the rows of the pixel-format table from its data file.

Usage: gen_pixel_formats.py <pixel_formats.csv> <output pixel_formats.gen.h>

The data file (API/kvProc/buffers/pixel_formats.csv) holds one row per pixel
format, in table order (lines starting with "#" are comments), with the
columns

  format              format id, hexadecimal (0x01080001)
  name                GenICam PFNC name for ids below 0x80000000, else empty
  cfa_type            colour filter type code
  bytes_per_pixel     0 for bit-packed formats
  data_bits           significant bits of one sample
  storage_bits        bits one pixel occupies, all samples together
  taps                sensor taps interleaved in the data (1, 2 or 4)
  packing_group_bits  bits of one packing group, 0 without a group
  packed, lsb_packing, is_float, multi_component, is_signed   flags (0 or 1)
  layout              arrangement code

Before anything is written the table is checked: the row count, unique ids,
unique descriptions (the is_float flag left out of the comparison), the
first id of every block, the field ranges, and that a PFNC id carries its
storage bits in bits 16 to 23. A failed check prints why and exits with
status 1, so the build stops.
"""

import csv
import sys

ROW_COUNT = 529

COLUMNS = ["format", "name", "cfa_type", "bytes_per_pixel", "data_bits",
           "storage_bits", "taps", "packing_group_bits", "packed",
           "lsb_packing", "is_float", "multi_component", "is_signed",
           "layout"]

# Field widths of pixel_format_info_t (the spare byte is always 0).
FIELD_LIMITS = {
    "cfa_type": 0xFFFFFFFF, "bytes_per_pixel": 0xFFFF, "data_bits": 0xFFFF,
    "storage_bits": 0xFFFF, "taps": 0xFFFF, "packing_group_bits": 0xFFFF,
    "packed": 1, "lsb_packing": 1, "is_float": 1, "multi_component": 1,
    "is_signed": 1, "layout": 0xFFFFFFFF,
}
INFO_FIELDS = COLUMNS[2:]

# First row of every block: index -> format id.
BLOCK_STARTS = {
    0: 0x01080001,    # one sample, unpacked (Mono8)
    51: 0x02200016,   # colour (RGBa8)
    61: 0x81000009,   # PFNC LSB packed
    90: 0x84AB0F0C,   # time of flight
    120: 0x8400000A,  # grouped packing
    145: 0x80010008,  # multi-tap
    245: 0x8300100C,  # floating point
    249: 0x8461020A,  # several samples per pixel
    311: 0x80310008,  # readout arrangements
    505: 0x80000018,  # 24-bit and 32-bit
    520: 0x8061000C,  # two-sample 12-bit and three-channel time of flight
}
LAST_FORMAT = 0x8171000C

PRIVATE_BIT = 0x80000000


def fail(message):
    sys.stderr.write("gen_pixel_formats.py: %s\n" % message)
    sys.exit(1)


def read_rows(path):
    # Lines starting with "#" are comments; blank lines are skipped.
    try:
        with open(path, newline="") as f:
            numbered = [(n, text) for n, text in enumerate(f, 1)
                        if text.strip() and not text.startswith("#")]
    except OSError as e:
        fail("cannot read %s: %s" % (path, e))
    parsed = [(n, next(csv.reader([text]))) for n, text in numbered]
    if not parsed or parsed[0][1] != COLUMNS:
        fail("%s: header is %r, expected %r"
             % (path, parsed[0][1] if parsed else None, COLUMNS))
    lines = parsed[1:]

    rows = []
    for line_num, line in lines:
        where = "%s:%d" % (path, line_num)
        if len(line) != len(COLUMNS):
            fail("%s: %d columns, expected %d" % (where, len(line), len(COLUMNS)))
        row = dict(zip(COLUMNS, (cell.strip() for cell in line)))
        text = row["format"]
        if not text.lower().startswith("0x"):
            fail("%s: format %r is not hexadecimal (0x...)" % (where, text))
        try:
            row["format"] = int(text, 16)
        except ValueError:
            fail("%s: format %r is not hexadecimal" % (where, text))
        if not 0 < row["format"] <= 0xFFFFFFFF:
            fail("%s: format %s is not a 32-bit id" % (where, text))
        for field in INFO_FIELDS:
            try:
                value = int(row[field], 10)
            except ValueError:
                fail("%s: %s %r is not a number" % (where, field, row[field]))
            if not 0 <= value <= FIELD_LIMITS[field]:
                fail("%s: %s %d is out of range 0..%d"
                     % (where, field, value, FIELD_LIMITS[field]))
            row[field] = value
        row["where"] = where
        rows.append(row)
    return rows


def check(rows):
    if len(rows) != ROW_COUNT:
        fail("the table has %d rows, expected %d" % (len(rows), ROW_COUNT))

    ids = {}
    descriptions = {}
    for index, row in enumerate(rows):
        fmt = row["format"]
        where = "%s (index %d, 0x%08X)" % (row["where"], index, fmt)
        if fmt in ids:
            fail("%s: id repeats the row of index %d" % (where, ids[fmt]))
        ids[fmt] = index

        # Two rows that differ only in is_float share a description.
        key = tuple(row[f] for f in INFO_FIELDS if f != "is_float")
        if key in descriptions:
            fail("%s: description repeats the row of index %d"
                 " (is_float not compared)" % (where, descriptions[key]))
        descriptions[key] = index

        public = (fmt & PRIVATE_BIT) == 0
        if public and not row["name"]:
            fail("%s: a PFNC id needs its PFNC name" % where)
        if not public and row["name"]:
            fail("%s: a private id has no PFNC name (%r)" % (where, row["name"]))
        if public and row["storage_bits"] != (fmt >> 16) & 0xFF:
            fail("%s: storage_bits %d differ from the id's pixel size %d"
                 % (where, row["storage_bits"], (fmt >> 16) & 0xFF))
        if row["taps"] not in (1, 2, 4):
            fail("%s: taps %d is not 1, 2 or 4" % (where, row["taps"]))
        if row["packed"]:
            if row["bytes_per_pixel"] != 0:
                fail("%s: a packed format has bytes_per_pixel 0" % where)
            if row["lsb_packing"] == (row["packing_group_bits"] != 0):
                fail("%s: a packed format has either LSB packing or a group"
                     % where)
        else:
            if row["lsb_packing"] or row["packing_group_bits"]:
                fail("%s: an unpacked format has no packing" % where)
            if row["storage_bits"] != 8 * row["bytes_per_pixel"]:
                fail("%s: storage_bits %d differ from 8 x bytes_per_pixel %d"
                     % (where, row["storage_bits"], row["bytes_per_pixel"]))
        if row["data_bits"] == 0 or row["storage_bits"] == 0:
            fail("%s: data_bits and storage_bits must not be 0" % where)

    for index, expected in sorted(BLOCK_STARTS.items()):
        found = rows[index]["format"]
        if found != expected:
            fail("the block at index %d starts with 0x%08X, expected 0x%08X"
                 % (index, found, expected))
    if rows[-1]["format"] != LAST_FORMAT:
        fail("the last row is 0x%08X, expected 0x%08X"
             % (rows[-1]["format"], LAST_FORMAT))


def render(rows, source):
    out = []
    out.append("// Generated by tools/gen_pixel_formats.py from %s. Do not edit." % source)
    out.append("//")
    out.append("// KV_PIXEL_FORMAT_ROWS: the initialisers of the pixel-format table, one")
    out.append("// {format, {cfa_type, bytes_per_pixel, data_bits, storage_bits, taps,")
    out.append("// packing_group_bits, packed, lsb_packing, is_float, multi_component,")
    out.append("// is_signed, spare, layout}} per row, in table order.")
    out.append("#pragma once")
    out.append("")
    out.append("#define KV_PIXEL_FORMAT_ROW_COUNT %d" % len(rows))
    out.append("")
    out.append("#define KV_PIXEL_FORMAT_ROWS \\")
    for index, row in enumerate(rows):
        values = ", ".join("%du" % row[f] for f in INFO_FIELDS[:-1])
        label = row["name"] if row["name"] else "0x%08X" % row["format"]
        out.append("  /* %3d %s */ {0x%08Xu, {%s, 0u, %du}}, \\"
                   % (index, label, row["format"], values, row["layout"]))
    out.append("  /* end */")
    out.append("")
    return "\n".join(out)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    source, target = argv[1], argv[2]
    rows = read_rows(source)
    check(rows)
    text = render(rows, "API/kvProc/buffers/pixel_formats.csv")
    try:
        with open(target, "w") as f:
            f.write(text)
    except OSError as e:
        fail("cannot write %s: %s" % (target, e))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
