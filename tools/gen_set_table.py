#!/usr/bin/env python3
"""Generates the numeric set table of the parameter set dispatcher.

Usage: gen_set_table.py <kvfapi_param_model.csv> <kvfapi_set_table.csv>
                        <out setters .gen.h>

The set table (API/kvFAPI/camera_model/kvfapi_set_table.csv) lists every
parameter name that takes an integer or float value, in dispatch order, with
its route, value form, range check, feature register, processing push and
settable rule. This script checks it against the model table (every record
that a route stores into or range-checks exists with a fitting kind; the
fixed counts and positions) and writes the entry array, the slots of the
model setter table and the slots of the model's settable checks.
"""

import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_param_model import TableError, read_csv, read_model, slot_id, c_string  # noqa: E402

ENTRY_COUNT = 241
ROUTE_COUNTS = {"feature": 56, "handler": 111, "store": 44, "read_only": 22,
                "read_only_handler": 1, "not_implemented": 6, "aeag": 1}
# Positions the dispatcher relies on (first, float extended feature, last).
POSITIONS = {"exposure": 0, "gain": 4, "ext_feature": 223, "user_set_default": 240}
FIRST_LINE = 15
LINE_STEP = 10
VALUE_KINDS = {"int": {"int32", "uint32"}, "float": {"float"}, "int64": {"int64"}}
RANGE_VALUES = {"S": "int", "U": "int", "F": "float"}
SETTABLES = {"T", "T0", "D", "A", "M"}
COLUMNS = ["name", "route", "value", "range", "feature", "feature_id", "setter",
           "push", "settable", "settable_feature", "settable_id", "text"]
NAME_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
SETTABLE_OFFSET = 0xE


def read_set_table(path, model):
    kinds = {name: kind for name, kind, _ in model}
    entries = []
    seen = set()
    for row in read_csv(path, COLUMNS):
        name, route, value = row["name"], row["route"], row["value"]
        where = f"set table: {name}"
        if not NAME_RE.match(name) or name in seen:
            raise TableError(f"{where}: bad or repeated name")
        seen.add(name)
        if route not in ROUTE_COUNTS:
            raise TableError(f"{where}: unknown route '{route}'")
        if value not in VALUE_KINDS:
            raise TableError(f"{where}: unknown value form '{value}'")
        if row["range"] and RANGE_VALUES.get(row["range"]) != value:
            raise TableError(f"{where}: range '{row['range']}' does not fit value {value}")
        if row["settable"] not in SETTABLES:
            raise TableError(f"{where}: unknown settable rule '{row['settable']}'")
        if (row["settable"] == "T0") != (value == "int64"):
            raise TableError(f"{where}: T0 goes with the 64-bit entries")
        entry = dict(row)
        entry["feature_address"] = 0
        entry["settable_address"] = 0
        if route == "feature":
            try:
                entry["feature_address"] = int(row["feature"], 16)
            except ValueError:
                raise TableError(f"{where}: bad feature address") from None
            if not row["setter"]:
                raise TableError(f"{where}: a feature write names its setter")
        elif row["feature"] or row["feature_id"]:
            raise TableError(f"{where}: only the feature route writes a feature")
        if row["settable"] == "D":
            if row["settable_feature"]:
                entry["settable_address"] = int(row["settable_feature"], 16)
                if entry["settable_address"] % 16 != SETTABLE_OFFSET:
                    raise TableError(f"{where}: a settable register is a feature + 0xE")
            elif not row["settable_id"].endswith("_Settable"):
                raise TableError(f"{where}: D needs its settable register")
        elif row["settable_feature"] or row["settable_id"]:
            raise TableError(f"{where}: only D has a settable register")
        if (route == "not_implemented") != bool(row["text"]):
            raise TableError(f"{where}: the not-implemented entries and only they have a text")
        if route in ("store", "read_only", "aeag", "not_implemented") and row["setter"]:
            raise TableError(f"{where}: route {route} has no setter")
        # The record the route stores into or range-checks.
        stores = (route in ("feature", "store", "read_only", "read_only_handler", "aeag")
                  or (route == "handler" and row["setter"]))
        entry["record"] = None
        if stores or row["range"]:
            kind = kinds.get(name)
            if kind not in VALUE_KINDS[value]:
                raise TableError(f"{where}: the model has no {value} record '{name}'")
            entry["record"] = name
            entry["record_kind"] = kind
        entries.append(entry)
    check_counts(entries)
    return entries


def check_counts(entries):
    if len(entries) != ENTRY_COUNT:
        raise TableError(f"set table: {len(entries)} entries, expected {ENTRY_COUNT}")
    for route, expected in ROUTE_COUNTS.items():
        count = sum(1 for entry in entries if entry["route"] == route)
        if count != expected:
            raise TableError(f"set table: {count} {route} entries, expected {expected}")
    names = [entry["name"] for entry in entries]
    for name, position in POSITIONS.items():
        if name not in names or names.index(name) != position:
            raise TableError(f"set table: {name} must be at position {position}")


def write_setters(path, entries):
    setter_slots = [slot_id(e["name"]) for e in entries
                    if e["route"] in ("handler", "read_only_handler")]
    check_slots = [slot_id(e["name"]) for e in entries if e["settable"] == "M"]
    route_token = {"feature": "KV_SET_ROUTE_FEATURE", "handler": "KV_SET_ROUTE_HANDLER",
                   "store": "KV_SET_ROUTE_STORE", "read_only": "KV_SET_ROUTE_READ_ONLY",
                   "read_only_handler": "KV_SET_ROUTE_READ_ONLY_HANDLER",
                   "not_implemented": "KV_SET_ROUTE_NOT_IMPLEMENTED",
                   "aeag": "KV_SET_ROUTE_AEAG"}
    out = ["// Generated from API/kvFAPI/camera_model/kvfapi_set_table.csv by "
           "tools/gen_set_table.py. Do not edit.",
           "// Include after kvfapi_set_table.h and KvApiToGentlParamModel.h.",
           "#pragma once", "",
           "#include <cstddef>", "",
           "#include \"Include/kvFGenTL/FGenTL_FeatureIds.h\"", "",
           "// Slots of the model setter table, one per entry with a model setter.",
           "enum KvModelSetterSlot : uint16_t {"]
    out += [f"  KV_SETTER_{slot}," for slot in setter_slots]
    out += ["  KV_SETTER_SLOT_COUNT", "};", "",
            "// Slots of the model's own settable checks.",
            "enum KvSettableCheckSlot : uint16_t {"]
    out += [f"  KV_SETTABLE_{slot}," for slot in check_slots]
    out += ["  KV_SETTABLE_CHECK_COUNT", "};", "",
            "inline constexpr uint16_t kKvNoSetSlot = 0xFFFF;", "",
            "#define KV_SET_RECORD(member, kind) \\",
            "  static_cast<uint32_t>(offsetof(KvApiToGentlParamModel, member)), kind",
            "#define KV_SET_NO_RECORD 0u, KV_SET_RECORD_NONE", "",
            f"inline constexpr KvSetEntry kKvSetEntries[{len(entries)}] = {{"]
    record_token = {"int32": "KV_SET_RECORD_INT32", "uint32": "KV_SET_RECORD_UINT32",
                    "float": "KV_SET_RECORD_FLOAT", "int64": "KV_SET_RECORD_INT64"}
    for position, entry in enumerate(entries):
        slot = slot_id(entry["name"])
        record = (f"KV_SET_RECORD({entry['record']}, {record_token[entry['record_kind']]})"
                  if entry["record"] else "KV_SET_NO_RECORD")
        settable_address = (entry["settable_id"] if entry["settable_id"]
                            else f"0x{entry['settable_address']:06X}u")
        setter_slot = (f"KV_SETTER_{slot}" if entry["route"] in ("handler", "read_only_handler")
                       else "kKvNoSetSlot")
        check_slot = f"KV_SETTABLE_{slot}" if entry["settable"] == "M" else "kKvNoSetSlot"
        out.append(
            f"    {{{c_string(entry['name'])}, {c_string(entry['name'] + ':settable')}, "
            f"{route_token[entry['route']]}, KV_SET_VALUE_{entry['value'].upper()}, "
            f"KV_SET_RANGE_{entry['range'] or 'NONE'}, KV_SET_SETTABLE_{entry['settable']}, "
            f"0x{entry['feature_address']:06X}u, {settable_address}, {record}, "
            f"{c_string(entry['setter'])}, {c_string(entry['push'])}, {c_string(entry['text'])}, "
            f"{setter_slot}, {check_slot}, {FIRST_LINE + LINE_STEP * position}}},")
    out += ["};", "", "#undef KV_SET_RECORD", "#undef KV_SET_NO_RECORD", ""]
    for entry in entries:
        if entry["feature_id"]:
            out.append(f"static_assert({entry['feature_id']} == 0x{entry['feature_address']:06X}, "
                       f"\"{entry['name']}: feature address\");")
        if entry["route"] == "feature" and entry["settable_id"]:
            out.append(f"static_assert({entry['settable_id']} == "
                       f"0x{entry['feature_address'] + SETTABLE_OFFSET:06X}, "
                       f"\"{entry['name']}: settable register\");")
    out.append("")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(out))


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    try:
        model = read_model(argv[1])
        entries = read_set_table(argv[2], model)
    except TableError as error:
        sys.stderr.write(f"gen_set_table.py: {error}\n")
        return 1
    write_setters(argv[3], entries)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
