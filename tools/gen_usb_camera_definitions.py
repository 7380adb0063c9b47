#!/usr/bin/env python3
"""Composes the definitions of the USB cameras that the USB route fills
choose by model id (the ZV family and the AR1820HS and AR2020CS sensors).

Usage: gen_usb_camera_definitions.py <sal_features.csv> <usb_camera_definitions.csv>
                                     <output folder>

The data file is one table, shaped like the value tables of the models: a
column per group of models, a row per member of the camera definition
record. Its first row after the header, "definitions", names the
definitions of each column (separated by ";", each the model ids it serves;
a definition is numbered after the lowest of them). The other rows are
members in record order; each cell is a store in the syntax of the model
definition data (tools/gen_model_definitions.py): "text <text>", "flag",
"u32|u64 value min max inc", "f32 value min max", "enum value; codes" or
"-" (not written). In a text "{id}" stands for the definition's number.

Every store is checked against its member's kind in the feature table and
every enumeration value against its list; the columns, the definitions of
each column, the model ids and the members each column writes are checked
against the counts below. The script writes two headers into the output
folder:

  sal_usb_camera_definition_list.gen.h   X-macro lists of the definitions
                                         and of the model ids they serve
  sal_usb_camera_definition_rows.gen.h   the stores of every definition, one
                                         X-macro row per member, framed by
                                         USB_DEF_BEGIN(n) and USB_DEF_END(n)
"""

import csv
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gen_model_definitions import (  # noqa: E402  (after the path is set)
    ACCEPTED, MODEL_NAME_LIMIT, DataError, as_u, code_text, float_text, parse_store,
    read_features)

# Columns of the table with the number of definitions each holds and the
# number of members each of its definitions writes.
EXPECTED_COLUMNS = {
    "a": {"definitions": 4, "members": 91},
    "b": {"definitions": 2, "members": 88},
    "c": {"definitions": 1, "members": 69},
    "d": {"definitions": 1, "members": 91},
    "e": {"definitions": 1, "members": 85},
    "f": {"definitions": 1, "members": 66},
    "g": {"definitions": 1, "members": 66},
}
EXPECTED_MODEL_IDS = 20

# Members every definition writes.
REQUIRED_MEMBERS = ("DeviceModelName", "DeviceFamilyName", "DeviceFirmwareVersion",
                    "PixelFormat", "PixelColorFilter", "PayloadSize")

PLACEHOLDER = "used"
ID_MARK = "{id}"


def read_table(path):
    with open(path, newline="", encoding="utf-8") as handle:
        lines = [line for line in handle if line.strip() and not line.startswith("#")]
    rows = list(csv.reader(lines))
    if not rows:
        raise DataError("%s: empty" % os.path.basename(path))
    header = [cell.strip() for cell in rows[0]]
    expected = ["member"] + list(EXPECTED_COLUMNS)
    if header != expected:
        raise DataError("header must be %s, found %s" % (",".join(expected), ",".join(header)))
    out = []
    for number, cells in enumerate(rows[1:], start=1):
        where = "row %d" % number
        if len(cells) != len(header):
            raise DataError("%s: %d columns, expected %d" % (where, len(cells), len(header)))
        out.append((where, [cell.strip() for cell in cells]))
    return header[1:], out


def read_definitions(columns, where, cells):
    """The definitions of each column: lists of model ids, each list's
    lowest id its number."""
    seen = {}
    by_column = {}
    for column, cell in zip(columns, cells):
        definitions = []
        for part in cell.split(";"):
            ids = [as_u(word, 32, where) for word in part.split()]
            if not ids:
                raise DataError("%s: column %s names an empty definition" % (where, column))
            for model_id in ids:
                if model_id in seen:
                    raise DataError("%s: model id %d in columns %s and %s"
                                    % (where, model_id, seen[model_id], column))
                seen[model_id] = column
            definitions.append({"id": min(ids), "ids": ids, "column": column})
        expected = EXPECTED_COLUMNS[column]["definitions"]
        if len(definitions) != expected:
            raise DataError("column %s: %d definitions, expected %d"
                            % (column, len(definitions), expected))
        by_column[column] = definitions
    if len(seen) != EXPECTED_MODEL_IDS:
        raise DataError("%d model ids, expected %d" % (len(seen), EXPECTED_MODEL_IDS))
    return by_column


def compose(features, table_path):
    kinds = dict(features)
    order = {name: index for index, (name, _) in enumerate(features)}
    columns, rows = read_table(table_path)
    if not rows or rows[0][1][0] != "definitions":
        raise DataError("the first row must be 'definitions'")
    by_column = read_definitions(columns, rows[0][0], rows[0][1][1:])
    stores = {column: [] for column in columns}  # (member, raw cell, where)
    previous = -1
    for where, cells in rows[1:]:
        member = cells[0]
        if member not in kinds:
            raise DataError("%s: %s is not a feature of the definition record" % (where, member))
        if order[member] <= previous:
            raise DataError("%s: %s is out of record order or given twice" % (where, member))
        previous = order[member]
        for column, cell in zip(columns, cells[1:]):
            store = parse_store(cell.replace(ID_MARK, "0"), "%s column %s" % (where, column))
            if store[0] == "none":
                continue
            if store[0] not in ACCEPTED.get(kinds[member], set()):
                raise DataError("%s column %s: %s is a %s %s feature and takes no %s store"
                                % (where, column, member, kinds[member][0], kinds[member][1],
                                   store[0]))
            stores[column].append((member, cell, where))
    definitions = []
    names = {}
    for column in columns:
        written = [member for member, _, _ in stores[column]]
        expected = EXPECTED_COLUMNS[column]["members"]
        if len(written) != expected:
            raise DataError("column %s writes %d members, expected %d"
                            % (column, len(written), expected))
        for member in REQUIRED_MEMBERS:
            if member not in written:
                raise DataError("column %s does not write %s" % (column, member))
        for definition in by_column[column]:
            label = "definition %d" % definition["id"]
            definition["stores"] = []
            for member, cell, where in stores[column]:
                text = cell.replace(ID_MARK, str(definition["id"]))
                definition["stores"].append((member, parse_store(text, where)))
            name = dict(definition["stores"])["DeviceModelName"][1]
            if len(name) > MODEL_NAME_LIMIT:
                raise DataError("%s: model name '%s' longer than %d" % (label, name, MODEL_NAME_LIMIT))
            if name in names:
                raise DataError("%s: model name '%s' also used by definition %d"
                                % (label, name, names[name]))
            names[name] = definition["id"]
            definitions.append(definition)
    return definitions


# ---------------------------------------------------------------------------
# Output.

HEAD = ["// Generated by tools/gen_usb_camera_definitions.py from",
        "// camera_models/usb_camera_definitions.csv. Do not edit."]


def write_list_header(path, definitions):
    out = HEAD + [
        "#pragma once",
        "",
        "#define KV_USB_DEFINITION_COUNT %d" % len(definitions),
        "#define KV_USB_DEFINITION_ROUTE_COUNT %d" % sum(len(d["ids"]) for d in definitions),
        "",
        "// X(definition id, column of the table, members it writes)",
        "#define KV_USB_DEFINITIONS(X) \\"]
    out += ["  X(%d, %s, %d) \\" % (d["id"], d["column"], len(d["stores"])) for d in definitions]
    out += ["", "", "// X(model id, definition id, column of the table), column by column",
            "#define KV_USB_DEFINITION_ROUTES(X) \\"]
    out += ["  X(%d, %d, %s) \\" % (model_id, d["id"], d["column"])
            for d in definitions for model_id in d["ids"]]
    out += [""]
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(out) + "\n")


def row_text(n, member, store):
    kind = store[0]
    if kind == "flag":
        return "USB_DEF_FLAG(%d, %s)" % (n, member)
    if kind == "text":
        if store[1] == PLACEHOLDER:
            return "USB_DEF_PLACEHOLDER(%d, %s)" % (n, member)
        return "USB_DEF_TEXT(%d, %s, \"%s\")" % (n, member, store[1])
    if kind in ("u32", "u64"):
        words = ", ".join("%du" % w if w <= 0xFFFFFFFF else "%dull" % w for w in store[1:])
        return "USB_DEF_RANGE_%s(%d, %s, %s)" % (kind.upper(), n, member, words)
    if kind == "f32":
        return "USB_DEF_RANGE_F32(%d, %s, %s)" % (n, member,
                                                  ", ".join(float_text(w) for w in store[1:]))
    if kind == "enum":
        codes = ", ".join(code_text(code) for code in store[2])
        return "USB_DEF_ENUM(%d, %s, %s, %s)" % (n, member, code_text(store[1]), codes)
    raise DataError("definition %d: %s: no row for a %s store" % (n, member, kind))


def write_rows_header(path, definitions):
    out = HEAD + [
        "// X-macro rows, included once per expansion (no include guard):",
        "// USB_DEF_BEGIN(n) and USB_DEF_END(n) frame the stores of definition n;",
        "// USB_DEF_TEXT(n, member, text), USB_DEF_PLACEHOLDER(n, member),",
        "// USB_DEF_FLAG(n, member), USB_DEF_RANGE_U32|U64(n, member, value, min, max,",
        "// inc), USB_DEF_RANGE_F32(n, member, value, min, max) and",
        "// USB_DEF_ENUM(n, member, value, codes...) in record order."]
    for d in definitions:
        out.append("")
        out.append("USB_DEF_BEGIN(%d)" % d["id"])
        out += [row_text(d["id"], member, store) for member, store in d["stores"]]
        out.append("USB_DEF_END(%d)" % d["id"])
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(out) + "\n")


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: gen_usb_camera_definitions.py <sal_features.csv> "
                         "<usb_camera_definitions.csv> <output folder>\n")
        return 2
    features_path, table_path, out_folder = argv[1:]
    try:
        definitions = compose(read_features(features_path), table_path)
    except (DataError, OSError) as error:
        sys.stderr.write("%s: %s\n" % (table_path, error))
        return 1
    os.makedirs(out_folder, exist_ok=True)
    write_list_header(os.path.join(out_folder, "sal_usb_camera_definition_list.gen.h"), definitions)
    write_rows_header(os.path.join(out_folder, "sal_usb_camera_definition_rows.gen.h"), definitions)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
