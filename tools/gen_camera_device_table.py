#!/usr/bin/env python3
"""Generates the camera device definition table from its CSV data.

Usage: gen_camera_device_table.py <camera_device_definitions.csv> <output .gen.h>
           --selects <camera_model_selects.csv> [--prefix <macro prefix>]

The table (camera_models/camera_device_definitions.csv) holds one row per
PCIe camera model in search order, the fallback row last. This script checks
the rows against the counts the table must keep (rows, ids, attribute codes,
rows per interface and temperature-layer type, shared selects) and writes
X-macro lists from which camera_models/CameraDeviceDefinitionTable.cpp
expands the rows and one model select per select id. Any broken count stops
the build with exit status 1 and a message naming it.

The select table (camera_models/camera_model_selects.csv) names, for every
select id of the device table, the interface fill, the sensor fills and the
per-model overrides; each select is generated as
SAL_<select id>_FillSalHandlers. A select id of the device table that the
select table does not list stops the build as the other faults do. The
macros are named <prefix>_... (default KV_CAMERA), so that a test can
generate a table of its own beside the project's.
"""

import collections
import csv
import os
import re
import sys

HEADER = ["model_id", "sensor_type", "digital_lines_type", "interface_type",
          "tal_type", "controller_type", "select", "lens_type", "flash_model"]
NUMERIC = [name for name in HEADER if name != "select"]

ROW_COUNT = 234
SEARCHED_ROWS = 233
SENSOR_CODE_COUNT = 53
SENSOR_CODE_RANGE = (4, 74)
DIGITAL_LINES_TYPES = {1, 2, 5, 6, 7, 9}
ROWS_PER_INTERFACE = {1: 21, 2: 48, 3: 8, 4: 4, 7: 103, 8: 45, 9: 4}
ROWS_PER_TAL = {0: 224, 2: 4, 3: 1, 4: 1, 5: 3}
# Temperature-layer types held by one named model each.
SINGLE_TAL_MODELS = {3: 855, 4: 1961}
CONTROLLER_TYPE = 1
LENS_TYPES = {1, 2}
FLASH_MODELS = {1, 2, 3}
SELECT_COUNT = 168
# Selects shared by rows that differ in more than the model id (different
# digital-lines, temperature-layer, lens or flash fields on one select).
MIXED_SELECT_COUNT = 4

# The fallback row: model 133 with fields of its own, on the select of the
# searched row of model 133.
FALLBACK = {"model_id": 133, "sensor_type": 6, "digital_lines_type": 1,
            "interface_type": 1, "tal_type": 0, "controller_type": 1,
            "lens_type": 1, "flash_model": 2}

# Handler sets whose selects leave the FillSalHandlers slot at its default,
# so that DeviceInitToDefaults does not rebuild the definition, and the
# models they serve.
SETS_KEEPING_DEFAULT_SLOT = {"LUX330": {154, 155}}

SELECT_PATTERN = re.compile(r"^([A-Za-z0-9]+(?:_[A-Za-z0-9]+)*?)_([0-9]+)$")

# The select table.
SELECTS_HEADER = ["select", "interface_fill", "sensor_fill", "overrides"]
# An empty interface fill: every camera of the device table is a PCIe
# camera. NO_INTERFACE_FILL: the select has no interface step of its own.
DEFAULT_INTERFACE_FILL = "SAL_PCIe_Common_Fill_Handlers"
NO_INTERFACE_FILL = "-"
FUNCTION_PATTERN = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
    "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
    "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
    "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
    "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
    "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
    "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq"}
# The missing selects that an incomplete select table's error names.
MISSING_SHOWN = 5
PREFIX_PATTERN = re.compile(r"^[A-Z][A-Z0-9_]*$")
DEFAULT_PREFIX = "KV_CAMERA"


class TableError(Exception):
    pass


def read_rows(path):
    with open(path, newline="", encoding="utf-8") as handle:
        lines = [line for line in handle
                 if line.strip() and not line.startswith("#")]
    reader = csv.reader(lines)
    try:
        header = next(reader)
    except StopIteration:
        raise TableError("the table is empty")
    if header != HEADER:
        raise TableError("header must be %s, found %s"
                         % (",".join(HEADER), ",".join(header)))
    rows = []
    for number, cells in enumerate(reader, start=1):
        if len(cells) != len(HEADER):
            raise TableError("row %d: %d columns, expected %d"
                             % (number, len(cells), len(HEADER)))
        row = {}
        for name, cell in zip(HEADER, cells):
            cell = cell.strip()
            if name == "select":
                if not SELECT_PATTERN.match(cell):
                    raise TableError("row %d: select '%s' is not <set>_<model id>"
                                     % (number, cell))
                row[name] = cell
            else:
                if not cell.isdigit():
                    raise TableError("row %d: %s '%s' is not a number"
                                     % (number, name, cell))
                row[name] = int(cell)
        row["line"] = number
        rows.append(row)
    return rows


def select_set(select):
    return SELECT_PATTERN.match(select).group(1)


def check(rows):
    if len(rows) != ROW_COUNT:
        raise TableError("%d rows, expected %d (%d searched and the fallback row)"
                         % (len(rows), ROW_COUNT, SEARCHED_ROWS))
    searched, fallback = rows[:SEARCHED_ROWS], rows[SEARCHED_ROWS]

    seen = {}
    for row in searched:
        if row["model_id"] in seen:
            raise TableError("model id %d appears in rows %d and %d"
                             % (row["model_id"], seen[row["model_id"]], row["line"]))
        seen[row["model_id"]] = row["line"]

    for name, value in FALLBACK.items():
        if fallback[name] != value:
            raise TableError("fallback row: %s %d, expected %d"
                             % (name, fallback[name], value))
    twin = next((row for row in searched if row["model_id"] == FALLBACK["model_id"]), None)
    if twin is None:
        raise TableError("fallback row: no searched row of model %d" % FALLBACK["model_id"])
    if fallback["select"] != twin["select"]:
        raise TableError("fallback row: select %s, expected the searched row's %s"
                         % (fallback["select"], twin["select"]))
    if (twin["lens_type"], twin["flash_model"]) == (fallback["lens_type"], fallback["flash_model"]):
        raise TableError("fallback row: lens and flash equal the searched row of model %d"
                         % FALLBACK["model_id"])

    sensors = set()
    for row in rows:
        low, high = SENSOR_CODE_RANGE
        if not low <= row["sensor_type"] <= high:
            raise TableError("row %d: sensor type %d outside %d to %d"
                             % (row["line"], row["sensor_type"], low, high))
        sensors.add(row["sensor_type"])
        if row["controller_type"] != CONTROLLER_TYPE:
            raise TableError("row %d: controller type %d, expected %d"
                             % (row["line"], row["controller_type"], CONTROLLER_TYPE))
        if row["lens_type"] not in LENS_TYPES:
            raise TableError("row %d: lens type %d" % (row["line"], row["lens_type"]))
        if row["flash_model"] not in FLASH_MODELS:
            raise TableError("row %d: flash model %d" % (row["line"], row["flash_model"]))
    if len(sensors) != SENSOR_CODE_COUNT:
        raise TableError("%d sensor codes, expected %d" % (len(sensors), SENSOR_CODE_COUNT))
    lines_types = {row["digital_lines_type"] for row in rows}
    if lines_types != DIGITAL_LINES_TYPES:
        raise TableError("digital-lines types %s, expected %s"
                         % (sorted(lines_types), sorted(DIGITAL_LINES_TYPES)))

    per_interface = collections.Counter(row["interface_type"] for row in searched)
    if dict(per_interface) != ROWS_PER_INTERFACE:
        raise TableError("rows per interface type %s, expected %s"
                         % (dict(sorted(per_interface.items())), ROWS_PER_INTERFACE))
    per_tal = collections.Counter(row["tal_type"] for row in searched)
    if dict(per_tal) != ROWS_PER_TAL:
        raise TableError("rows per temperature-layer type %s, expected %s"
                         % (dict(sorted(per_tal.items())), ROWS_PER_TAL))
    for tal, model in SINGLE_TAL_MODELS.items():
        holders = [row["model_id"] for row in searched if row["tal_type"] == tal]
        if holders != [model]:
            raise TableError("temperature-layer type %d held by %s, expected model %d"
                             % (tal, holders, model))

    by_select = collections.OrderedDict()
    for row in searched:
        by_select.setdefault(row["select"], []).append(row)
    if len(by_select) != SELECT_COUNT:
        raise TableError("%d selects, expected %d" % (len(by_select), SELECT_COUNT))
    mixed = 0
    for select, members in by_select.items():
        ids = [row["model_id"] for row in members]
        if int(SELECT_PATTERN.match(select).group(2)) != min(ids):
            raise TableError("select %s serves models %s: its id must name the lowest"
                             % (select, ids))
        for name in ("sensor_type", "interface_type"):
            if len({row[name] for row in members}) != 1:
                raise TableError("select %s serves rows of different %s" % (select, name))
        others = {(row["digital_lines_type"], row["tal_type"], row["lens_type"],
                   row["flash_model"]) for row in members}
        if len(others) > 1:
            mixed += 1
    if mixed != MIXED_SELECT_COUNT:
        raise TableError("%d selects shared by rows with different fields, expected %d"
                         % (mixed, MIXED_SELECT_COUNT))

    for handler_set, models in SETS_KEEPING_DEFAULT_SLOT.items():
        served = {row["model_id"] for row in searched if select_set(row["select"]) == handler_set}
        if served != models:
            raise TableError("handler set %s serves %s, expected %s"
                             % (handler_set, sorted(served), sorted(models)))
    return by_select


def function_names(cell, path, line, column):
    names = cell.split()
    for name in names:
        if not FUNCTION_PATTERN.match(name) or name in CPP_KEYWORDS:
            raise TableError("%s line %d: %s '%s' is not a function name"
                             % (path, line, column, name))
    return names


def read_selects(path, by_select):
    """The select table's rows by select id, in the table's order."""
    with open(path, newline="", encoding="utf-8") as handle:
        numbered = [(number, line) for number, line in enumerate(handle, start=1)
                    if line.strip() and not line.startswith("#")]
    if not numbered:
        raise TableError("%s: the table has no header" % path)
    header_line, header_text = numbered[0]
    header = [cell.strip() for cell in next(csv.reader([header_text]))]
    if header != SELECTS_HEADER:
        raise TableError("%s line %d: header must be %s, found %s"
                         % (path, header_line, ",".join(SELECTS_HEADER), ",".join(header)))
    selects = collections.OrderedDict()
    seen = {}
    for line, text in numbered[1:]:
        cells = [cell.strip() for cell in next(csv.reader([text]))]
        if len(cells) != len(SELECTS_HEADER):
            raise TableError("%s line %d: %d columns, expected %d"
                             % (path, line, len(cells), len(SELECTS_HEADER)))
        select, interface, sensor, overrides = cells
        if select not in by_select:
            raise TableError("%s line %d: select '%s' is not a select of the device table"
                             % (path, line, select))
        if select in seen:
            raise TableError("%s line %d: select %s already listed on line %d"
                             % (path, line, select, seen[select]))
        seen[select] = line
        if interface == "":
            interface_fills = [DEFAULT_INTERFACE_FILL]
        elif interface == NO_INTERFACE_FILL:
            interface_fills = []
        else:
            interface_fills = function_names(interface, path, line, "interface fill")
            if len(interface_fills) != 1:
                raise TableError("%s line %d: interface fill '%s' names more than one function"
                                 % (path, line, interface))
        sensor_fills = function_names(sensor, path, line, "sensor fill")
        if not sensor_fills:
            raise TableError("%s line %d: select %s has no sensor fill" % (path, line, select))
        selects[select] = {
            "interface": interface_fills,
            "sensor": sensor_fills,
            "overrides": function_names(overrides, path, line, "override"),
        }
    missing = [select for select in by_select if select not in selects]
    if missing:
        shown = ", ".join(missing[:MISSING_SHOWN])
        if len(missing) > MISSING_SHOWN:
            shown += " and %d more" % (len(missing) - MISSING_SHOWN)
        raise TableError("%s: %d select(s) of the device table not listed: %s"
                         % (path, len(missing), shown))
    return selects


def step_expression(names):
    """A SAL_FillFn expression that runs the named fills in order."""
    if not names:
        return "nullptr"
    if len(names) == 1:
        return "&%s" % names[0]
    return "[](SAL_Context* context) { %s }" % " ".join("%s(context);" % n for n in names)


def write_header(path, rows, by_select, selects, prefix, sources):
    out = []
    out.append("// Generated by tools/gen_camera_device_table.py from")
    out.append("// %s. Do not edit." % " and ".join(sources))
    out.append("#pragma once")
    out.append("")
    out.append('#include "Layers/SAL/B/SAL_Context.h"')
    out.append("")
    out.append("#define %s_DEVICE_ROW_COUNT %d" % (prefix, ROW_COUNT))
    out.append("#define %s_DEVICE_SEARCHED_ROWS %d" % (prefix, SEARCHED_ROWS))
    out.append("#define %s_MODEL_SELECT_COUNT %d" % (prefix, SELECT_COUNT))
    out.append("")
    out.append("// The fills that the selects run; their sensor files define them.")
    declared = []
    for steps in selects.values():
        for name in steps["interface"] + steps["sensor"] + steps["overrides"]:
            if name not in declared:
                declared.append(name)
    for name in declared:
        out.append('extern "C++" void %s(SAL_Context* ctx);' % name)
    out.append("")
    out.append("// The selects in table order: X(select id, a model id it serves, stores itself")
    out.append("//   in the FillSalHandlers slot, interface fill, sensor fills, overrides), each")
    out.append("//   step a SAL_FillFn expression (nullptr: no step)")
    out.append("#define %s_MODEL_SELECTS(X) \\" % prefix)
    for select in by_select:
        keeps_default = select_set(select) in SETS_KEEPING_DEFAULT_SLOT
        served = int(SELECT_PATTERN.match(select).group(2))
        steps = selects[select]
        out.append("  X(%s, %d, %d, %s, %s, %s) \\"
                   % (select, served, 0 if keeps_default else 1,
                      step_expression(steps["interface"]), step_expression(steps["sensor"]),
                      step_expression(steps["overrides"])))
    out.append("")
    out.append("")
    out.append("// X(model_id, sensor_type, digital_lines_type, interface_type, tal_type,")
    out.append("//   controller_type, select id, lens_type, flash_model); the fallback row last")
    out.append("#define %s_DEVICE_ROWS(X) \\" % prefix)
    for row in rows:
        out.append("  X(%d, %d, %d, %d, %d, %d, %s, %d, %d) \\"
                   % (row["model_id"], row["sensor_type"], row["digital_lines_type"],
                      row["interface_type"], row["tal_type"], row["controller_type"],
                      row["select"], row["lens_type"], row["flash_model"]))
    out.append("")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(out) + "\n")


USAGE = ("usage: gen_camera_device_table.py <table.csv> <output.gen.h>"
         " --selects <selects.csv> [--prefix <macro prefix>]\n")


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(USAGE)
        return 2
    table, output = argv[1], argv[2]
    options = {"--selects": None, "--prefix": DEFAULT_PREFIX}
    rest = argv[3:]
    while rest:
        if len(rest) < 2 or rest[0] not in options:
            sys.stderr.write(USAGE)
            return 2
        options[rest[0]] = rest[1]
        rest = rest[2:]
    prefix, selects_path = options["--prefix"], options["--selects"]
    if selects_path is None:
        sys.stderr.write("the select table (--selects) is required\n" + USAGE)
        return 2
    if not PREFIX_PATTERN.match(prefix):
        sys.stderr.write("macro prefix '%s' is not upper-case letters, digits and _\n" % prefix)
        return 2
    try:
        rows = read_rows(table)
        by_select = check(rows)
    except (TableError, OSError) as error:
        sys.stderr.write("%s: %s\n" % (table, error))
        return 1
    try:
        selects = read_selects(selects_path, by_select)
    except (TableError, OSError) as error:
        sys.stderr.write("%s\n" % error)
        return 1
    sources = ["camera_models/camera_device_definitions.csv", os.path.basename(selects_path)]
    write_header(output, rows, by_select, selects, prefix, sources)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
