#!/usr/bin/env python3
"""Generates the sensor-layer feature header from the feature table.

Usage: gen_sal_features.py <sal_features.csv> <output sal_features.gen.h>

The table (Layers/SAL/B/sal_features.csv) lists every feature, command and
internal operation of the sensor layer in handler-table order. This script
checks it (slot numbering, kinds against operations, the fixed counts) and
writes X-macro lists from which the camera definition record, the handler
table, the slot enumeration, the slot-name table and the default handlers
are expanded.
"""

import csv
import sys

SLOT_COUNT = 696
BLOCK_COUNT = 172
FEATURE_COUNT = 161
COMMAND_COUNT = 11
INTERNAL_COUNT = 21
PUBLIC_SLOT_END = 621

OP_ORDER = "SQCGmMi"
OP_BITS = {"S": "SAL_OP_SET", "Q": "SAL_OP_IS_SETTABLE",
           "C": "SAL_OP_GET_CAPAB", "G": "SAL_OP_GET", "m": "SAL_OP_GET_MIN",
           "M": "SAL_OP_GET_MAX", "i": "SAL_OP_GET_INC",
           "X": "SAL_OP_COMMAND", "N": "SAL_OP_INTERNAL"}

KIND_ENUM = {"text": "SAL_KIND_TEXT", "range": "SAL_KIND_RANGE",
             "enum": "SAL_KIND_ENUM", "value": "SAL_KIND_VALUE",
             "command": "SAL_KIND_COMMAND", "internal": "SAL_KIND_INTERNAL"}

TYPE_ENUM = {"text": "SAL_VALUE_TEXT", "u32": "SAL_VALUE_U32",
             "f32": "SAL_VALUE_F32", "u64": "SAL_VALUE_U64",
             "none": "SAL_VALUE_NONE"}

# Argument-list tags of the internal operations -> handler function types.
INTERNAL_FN = {
    "ctx": "SAL_CommandFn",
    "ptr": "SAL_TransferFn",
    "fill": "SAL_FillFn",
    "u32_u32": "SAL_U32U32Fn",
    "u32_pu32": "SAL_U32PU32Fn",
    "u32_u32_u32": "SAL_U32U32U32Fn",
    "column_coef": "SAL_ColumnCoefFn",
    "row_coef": "SAL_RowCoefFn",
    "specific_values": "SAL_SpecificValuesFn",
    "fps_from_line_period": "SAL_FpsFromLinePeriodFn",
    "line_period_from_bandwidth": "SAL_LinePeriodFromBandwidthFn",
    "bandwidth_from_line_period": "SAL_BandwidthFromLinePeriodFn",
}

FLAG_BITS = {"defavail": "SAL_FLAG_DEFAULT_AVAILABLE",
             "noinc": "SAL_FLAG_INC_NOT_WRITTEN"}
# Flags that steer only the default-handler lists (no descriptor bit).
LIST_FLAGS = {"handdef"}

DEFAULT_AVAILABLE_COUNT = 27
HANDWRITTEN_DEFAULT_COUNT = 5
NOINC_COUNT = 24

# Extra parameters (after the context) of each internal operation's slot, as
# a parenthesised type list for the default handlers' definitions. The
# compiler checks them against the slot types when the fill stores them.
INTERNAL_PARAMS = {
    "ctx": "()",
    "ptr": "(void*)",
    "fill": None,  # FillSalHandlers: its default is written by hand
    "u32_u32": "(uint32_t, uint32_t)",
    "u32_pu32": "(uint32_t, uint32_t*)",
    "u32_u32_u32": "(uint32_t, uint32_t, uint32_t)",
    "column_coef": "(uint32_t, uint32_t, double, double)",
    "row_coef": "(uint32_t, uint32_t, double, double, double, double)",
    "specific_values": "(uint32_t, uint32_t*, uint32_t*, uint32_t*)",
    "fps_from_line_period": "(float*, uint8_t, float)",
    "line_period_from_bandwidth": "(float*, uint64_t)",
    "bandwidth_from_line_period": "(uint64_t*, float)",
}

# Allowed (kind, type) pairs and the operation strings each may have.
ALLOWED = {
    ("text", "text"): {"G", "SG"},
    ("range", "u32"): {"SQCGmMi", "SQCG", "GmMi"},
    ("range", "u64"): {"GmMi"},
    ("range", "f32"): {"SQCGmM", "SQCG"},
    ("enum", "u32"): {"SQCG", "G"},
    ("value", "u32"): {"SQCG", "G"},
    ("value", "f32"): {"G"},
    ("command", "none"): {"X"},
}

BLOCK_TYPE = {
    ("text", "text"): "SAL_TextFeature",
    ("range", "u32"): "SAL_FeatureRangeU32",
    ("range", "u64"): "SAL_FeatureRangeU64",
    ("range", "f32"): "SAL_FeatureRangeF32",
    ("value", "u32"): "SAL_FeatureRangeU32",
    ("value", "f32"): "SAL_FeatureRangeF32",
    ("enum", "u32"): "SAL_FeatureEnum",
    ("command", "none"): "SAL_CommandFeature",
}


class TableError(Exception):
    pass


def read_rows(path):
    with open(path, newline="", encoding="utf-8") as handle:
        lines = [line for line in handle if not line.startswith("#")]
    reader = csv.DictReader(lines)
    expected = ["slot", "name", "kind", "type", "ops", "scope", "flags"]
    if reader.fieldnames != expected:
        raise TableError("header must be %s, found %s"
                         % (",".join(expected), reader.fieldnames))
    rows = []
    for number, row in enumerate(reader, start=1):
        if any(row[key] is None for key in expected):
            raise TableError("row %d: missing columns" % number)
        rows.append({key: row[key].strip() for key in expected})
    return rows


def slot_member(op, name):
    return {"S": "Set%s", "Q": "Is%s_Settable", "C": "Get%s_Capab",
            "G": "Get%s", "m": "Get%s_Min", "M": "Get%s_Max",
            "i": "Get%s_Inc", "X": "%s", "N": "%s"}[op] % name


def slot_fn(op, row):
    kind, vtype = row["kind"], row["type"]
    if op == "N":
        return INTERNAL_FN[vtype]
    if op == "X":
        return "SAL_CommandFn"
    if op == "C":
        return "SAL_GetCapabFn"
    suffix = {"text": "Text", "u32": "U32", "f32": "F32", "u64": "U64"}[vtype]
    if op == "S":
        return "SAL_Set%sFn" % suffix
    if op == "Q":
        return "SAL_IsSettable%sFn" % suffix
    return "SAL_Get%sFn" % suffix


def check(rows):
    names = set()
    slot = 0
    counts = {"feature": 0, "command": 0, "internal": 0}
    for row in rows:
        name = row["name"]
        where = "row %s (%s)" % (row["slot"], name)
        if not name.isidentifier():
            raise TableError("%s: name is not an identifier" % where)
        if name in names:
            raise TableError("%s: duplicate name" % where)
        names.add(name)
        if row["kind"] not in KIND_ENUM:
            raise TableError("%s: unknown kind %s" % (where, row["kind"]))
        if int(row["slot"]) != slot:
            raise TableError("%s: first slot should be %d" % (where, slot))
        ops = row["ops"]
        if row["kind"] == "internal":
            if ops != "N" or row["type"] not in INTERNAL_FN:
                raise TableError("%s: bad internal operation" % where)
            counts["internal"] += 1
        else:
            if counts["internal"]:
                raise TableError("%s: feature after internal operations" % where)
            allowed = ALLOWED.get((row["kind"], row["type"]))
            if allowed is None:
                raise TableError("%s: kind %s cannot have type %s"
                                 % (where, row["kind"], row["type"]))
            if ops not in allowed:
                raise TableError("%s: operations %s do not fit kind %s/%s"
                                 % (where, ops, row["kind"], row["type"]))
            counts["command" if row["kind"] == "command" else "feature"] += 1
        expected_scope = "public" if slot < PUBLIC_SLOT_END else "internal"
        if row["scope"] != expected_scope:
            raise TableError("%s: scope should be %s" % (where, expected_scope))
        flags = [flag for flag in row["flags"].split("|") if flag]
        for flag in flags:
            if flag not in FLAG_BITS and flag not in LIST_FLAGS:
                raise TableError("%s: unknown flag %s" % (where, flag))
        if "noinc" in flags and "i" not in ops:
            raise TableError("%s: noinc without an increment getter" % where)
        if "noinc" in flags and row["type"] not in ("u32", "u64"):
            raise TableError("%s: noinc needs an integer increment" % where)
        if "handdef" in flags and row["kind"] != "internal":
            raise TableError("%s: handdef is for internal operations" % where)
        if (row["kind"] == "internal" and "handdef" not in flags
                and INTERNAL_PARAMS[row["type"]] is None):
            raise TableError("%s: this operation needs a hand-written default"
                             % where)
        slot += len(ops)
    if slot != SLOT_COUNT:
        raise TableError("table has %d slots, expected %d" % (slot, SLOT_COUNT))
    if counts != {"feature": FEATURE_COUNT, "command": COMMAND_COUNT,
                  "internal": INTERNAL_COUNT}:
        raise TableError("unexpected counts %s" % counts)
    if counts["feature"] + counts["command"] != BLOCK_COUNT:
        raise TableError("unexpected definition block count")
    for flag, expected in (("defavail", DEFAULT_AVAILABLE_COUNT),
                           ("handdef", HANDWRITTEN_DEFAULT_COUNT),
                           ("noinc", NOINC_COUNT)):
        found = sum(1 for row in rows if flag in row_flags(row))
        if found != expected:
            raise TableError("%d rows carry %s, expected %d"
                             % (found, flag, expected))


def row_flags(row):
    return [flag for flag in row["flags"].split("|") if flag]


def default_rule(op, row):
    """Rule token and definition component of a slot's default handler."""
    kind, vtype = row["kind"], row["type"]
    if op == "N":
        return "INTERNAL", "none"
    if op == "X":
        return "COMMAND", "none"
    if op == "C":
        return "CAPAB", "none"
    if op == "S":
        if kind == "text":
            return "SET_TEXT", "none"
        if kind == "enum":
            return "SET_ENUM", "none"
        return "SET_" + vtype.upper(), "none"
    if op == "Q":
        if kind == "enum":
            return "IS_ENUM", "none"
        if kind == "value":
            return "IS_VALUE", "none"
        return "IS_RANGE_" + vtype.upper(), "none"
    component = {"G": "value", "m": "min", "M": "max", "i": "inc"}[op]
    if kind == "text":
        return "GET_TEXT", "none"
    if kind == "enum":
        return "GET_ENUM", "value"
    if op == "i" and "noinc" in row_flags(row):
        return "GET_INC_OR_ONE_" + vtype.upper(), "inc"
    return "GET_" + vtype.upper(), component


def macro(name, entries):
    """A multi-line #define of the entries, one per line."""
    lines = ["#define %s(X) \\" % name]
    lines += ["  %s \\" % entry for entry in entries[:-1]]
    lines.append("  %s" % entries[-1])
    return "\n".join(lines)


def generate(rows):
    out = []
    emit = out.append
    emit("// Generated from Layers/SAL/B/sal_features.csv by "
         "tools/gen_sal_features.py. Do not edit.")
    emit("#pragma once")
    emit("")
    emit("#define SAL_TABLE_SLOT_COUNT %d" % SLOT_COUNT)
    emit("#define SAL_TABLE_BLOCK_COUNT %d" % BLOCK_COUNT)
    emit("#define SAL_TABLE_FEATURE_COUNT %d" % FEATURE_COUNT)
    emit("#define SAL_TABLE_COMMAND_COUNT %d" % COMMAND_COUNT)
    emit("#define SAL_TABLE_INTERNAL_COUNT %d" % INTERNAL_COUNT)
    emit("#define SAL_TABLE_PUBLIC_SLOT_END %d" % PUBLIC_SLOT_END)
    emit("")

    emit("// Camera definition blocks in record order: X(feature, block type)")
    emit(macro("SAL_DEFINITION_BLOCKS", [
        "X(%s, %s)" % (row["name"], BLOCK_TYPE[(row["kind"], row["type"])])
        for row in rows if row["kind"] != "internal"]))
    emit("")

    emit("// Handler slots in table order: X(member, function type, slot)")
    slots = []
    for row in rows:
        slot = int(row["slot"])
        for op in row["ops"]:
            slots.append("X(%s, %s, %d)" % (slot_member(op, row["name"]),
                                           slot_fn(op, row), slot))
            slot += 1
    emit(macro("SAL_HANDLER_SLOTS", slots))
    emit("")

    emit("// Table rows: X(name, kind, value type, operations, first slot, "
         "flags)")
    entries = []
    for row in rows:
        ops = " | ".join(OP_BITS[op] for op in row["ops"])
        flags = [FLAG_BITS[f] for f in row_flags(row) if f in FLAG_BITS]
        vtype = ("SAL_VALUE_OPERATION" if row["kind"] == "internal"
                 else TYPE_ENUM[row["type"]])
        entries.append("X(%s, %s, %s, %s, %s, %s)" % (
            row["name"], KIND_ENUM[row["kind"]], vtype, "(" + ops + ")",
            row["slot"], "(" + (" | ".join(flags) or "0") + ")"))
    emit(macro("SAL_FEATURE_ROWS", entries))
    emit("")

    emit("// Generated default handlers: X(member, feature, rule, component, "
         "extra parameters)")
    emit("// Slots whose default is written by hand are not listed.")
    public, internal = [], []
    for row in rows:
        if "handdef" in row_flags(row):
            continue
        slot = int(row["slot"])
        for op in row["ops"]:
            rule, component = default_rule(op, row)
            params = (INTERNAL_PARAMS[row["type"]] if op == "N" else "()")
            entry = "X(%s, %s, %s, %s, %s)" % (
                slot_member(op, row["name"]), row["name"], rule, component,
                params)
            (public if slot < PUBLIC_SLOT_END else internal).append(entry)
            slot += 1
    emit(macro("SAL_DEFAULT_HANDLERS_PUBLIC", public))
    emit("")
    emit(macro("SAL_DEFAULT_HANDLERS_INTERNAL", internal))
    emit("")

    emit("// Features and commands that the default fill makes available: "
         "X(feature)")
    emit(macro("SAL_DEFAULT_AVAILABLE_BLOCKS", [
        "X(%s)" % row["name"] for row in rows
        if "defavail" in row_flags(row)]))
    emit("")
    emit("// Operations whose default is written by hand: X(member)")
    emit(macro("SAL_HANDWRITTEN_DEFAULT_SLOTS", [
        "X(%s)" % row["name"] for row in rows
        if "handdef" in row_flags(row)]))
    emit("")
    return "\n".join(out)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: gen_sal_features.py <table.csv> <out.gen.h>\n")
        return 2
    try:
        rows = read_rows(argv[1])
        check(rows)
    except (TableError, OSError, ValueError) as error:
        sys.stderr.write("gen_sal_features.py: %s: %s\n" % (argv[1], error))
        return 1
    text = generate(rows)
    try:
        with open(argv[2], "w", encoding="utf-8") as handle:
            handle.write(text)
    except OSError as error:
        sys.stderr.write("gen_sal_features.py: %s\n" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
