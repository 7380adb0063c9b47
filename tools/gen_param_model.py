#!/usr/bin/env python3
"""Generates the parameter model's member list and the get dispatcher's table.

Usage: gen_param_model.py <kvfapi_param_model.csv> <kvfapi_get_table.csv>
                          <out members .gen.h> <out getters .gen.h>

The model table (API/kvFAPI/camera_model/kvfapi_param_model.csv) lists every
member of KvApiToGentlParamModel that caches a kvAPI parameter, in
declaration order, with its kind and the defaults the constructor sets. The
get table (API/kvFAPI/camera_model/kvfapi_get_table.csv) lists every readable
parameter name with its value type and the route of its forms.

This script checks both tables (kinds, literals, the fixed counts, that every
record and text the get table reads exists in the model with a fitting kind)
and writes

- an X-macro list of the model's members with their defaults;
- the get table: one entry per parameter name, the sorted list of its
  1,275 form names for the exact-match lookup, and the slots of the model
  getter table that the routes call.
"""

import csv
import re
import sys

NAME_COUNT = 276
FORM_COUNT = 1275
ROUTE_COUNTS = {"feature": 72, "cache": 57, "getter": 79, "cache_handler": 24,
                "text_member": 0, "text_getter": 0, "not_implemented": 6,
                "chain": 3}
TEXT_COUNT = 35
FEATURE_LIMITS_COUNT = 25
SIZE_GETTER_COUNT = 5

KINDS = {"int32": ("int32_t", 4), "uint32": ("uint32_t", 4),
         "float": ("float", 4), "int64": ("int64_t", 8)}
ROUTES = set(ROUTE_COUNTS)
TYPES = {0, 1, 2, 3, 4, 5, 6}
# Kinds of record that a value of each type code may live in.
TYPE_KINDS = {0: {"int32", "uint32"}, 1: {"float"}, 3: {"int32", "uint32"},
              4: {"int32", "uint32"}, 5: {"int32", "uint32"}, 6: {"int64"}}
LIMIT_FORMS = (("max", "Max"), ("min", "Min"), ("inc", "Inc"))
NAME_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
# Float getters of ext_feature that the get entry asks before the table.
EXT_FEATURE_FLOAT_SLOTS = ("EXT_FEATURE_FLOAT", "EXT_FEATURE_FLOAT_MAX",
                           "EXT_FEATURE_FLOAT_MIN")


class TableError(Exception):
    pass


def read_csv(path, expected):
    with open(path, newline="", encoding="utf-8") as handle:
        lines = [line for line in handle if not line.startswith("#")]
    reader = csv.DictReader(lines)
    if reader.fieldnames != expected:
        raise TableError(f"{path}: columns {reader.fieldnames}, expected {expected}")
    rows = list(reader)
    for number, row in enumerate(rows, 1):
        if None in row or any(value is None for value in row.values()):
            raise TableError(f"{path}: row {number} has a wrong cell count")
    return rows


def c_number(kind, text, where):
    """A default as a C++ literal of the record's type, range checked."""
    text = text.strip()
    if kind == "float":
        try:
            value = float(text)
        except ValueError:
            raise TableError(f"{where}: '{text}' is not a float") from None
        literal = repr(value)
        if "e" not in literal and "." not in literal:
            literal += ".0"
        return literal + "f"
    try:
        value = int(text, 0)
    except ValueError:
        raise TableError(f"{where}: '{text}' is not an integer") from None
    limits = {"int32": (-2**31, 2**31 - 1), "uint32": (0, 2**32 - 1),
              "int64": (-2**63, 2**63 - 1)}[kind]
    if not limits[0] <= value <= limits[1]:
        raise TableError(f"{where}: {text} does not fit {kind}")
    if kind == "uint32":
        return f"0x{value:08X}u"
    if kind == "int64":
        return f"INT64_C({value})"
    return str(value)


def read_model(path):
    rows = read_csv(path, ["name", "kind", "value", "minimum", "maximum", "increment"])
    members = []
    seen = set()
    for row in rows:
        name, kind = row["name"], row["kind"]
        if not NAME_RE.match(name) or name in seen:
            raise TableError(f"model: bad or repeated member '{name}'")
        seen.add(name)
        if kind in ("text", "slot"):
            if any(row[key] for key in ("value", "minimum", "maximum", "increment")):
                raise TableError(f"model: {name}: a {kind} has no defaults")
            if (kind == "text") != name.endswith("_text"):
                raise TableError(f"model: {name}: texts and only texts end in _text")
            members.append((name, kind, None))
            continue
        if kind not in KINDS:
            raise TableError(f"model: {name}: unknown kind '{kind}'")
        defaults = tuple(c_number(kind, row[key], f"model: {name}.{key}")
                         for key in ("value", "minimum", "maximum", "increment"))
        members.append((name, kind, defaults))
    return members


def slot_id(name):
    return re.sub(r"[^A-Za-z0-9]", "_", name).upper()


def read_get_table(path, model):
    rows = read_csv(path, ["name", "type", "route", "feature", "feature_id", "limits",
                           "generated_getter", "size", "argument"])
    kinds = {name: kind for name, kind, _ in model}
    entries = []
    seen = set()
    for row in rows:
        name, route = row["name"], row["route"]
        where = f"get table: {name}"
        if not NAME_RE.match(name) or name in seen:
            raise TableError(f"{where}: bad or repeated name")
        seen.add(name)
        if route not in ROUTES:
            raise TableError(f"{where}: unknown route '{route}'")
        try:
            type_code = int(row["type"])
        except ValueError:
            raise TableError(f"{where}: bad type '{row['type']}'") from None
        if type_code not in TYPES:
            raise TableError(f"{where}: bad type {type_code}")
        is_text = route in ("text_member", "text_getter")
        if is_text != (type_code == 2):
            raise TableError(f"{where}: type 2 goes with the text routes only")
        entry = {"name": name, "type": type_code, "route": route, "feature": 0,
                 "feature_id": row["feature_id"], "limits": False,
                 "getter_name": row["generated_getter"], "size": row["size"],
                 "argument": row["argument"], "record": None, "text": None}
        # Records that the routes read.
        if route in ("feature", "cache", "cache_handler", "chain"):
            if name not in kinds or kinds[name] not in KINDS:
                raise TableError(f"{where}: the model has no record '{name}'")
            if kinds[name] not in TYPE_KINDS[type_code]:
                raise TableError(f"{where}: record kind {kinds[name]} does not fit type {type_code}")
            entry["record"] = name
        if route == "feature":
            try:
                entry["feature"] = int(row["feature"], 16)
            except ValueError:
                raise TableError(f"{where}: bad feature address") from None
            if entry["feature"] % 16 != 0:
                raise TableError(f"{where}: a feature address is a multiple of 16")
            if row["limits"] not in ("yes", "no"):
                raise TableError(f"{where}: limits is yes or no")
            entry["limits"] = row["limits"] == "yes"
        elif row["feature"] or row["feature_id"] or row["limits"]:
            raise TableError(f"{where}: only the feature route has a feature")
        if route in ("feature", "cache_handler"):
            if not NAME_RE.match(entry["getter_name"]):
                raise TableError(f"{where}: needs its generated getter name")
        elif entry["getter_name"]:
            raise TableError(f"{where}: only feature and cache_handler name a getter")
        if is_text:
            if entry["size"] not in ("4096", "getter"):
                raise TableError(f"{where}: size is 4096 or getter")
        elif entry["size"]:
            raise TableError(f"{where}: only texts have a size column")
        if route == "text_member":
            if kinds.get(entry["argument"]) != "text":
                raise TableError(f"{where}: the model has no text '{entry['argument']}'")
            entry["text"] = entry["argument"]
        elif route in ("not_implemented", "chain"):
            if not entry["argument"]:
                raise TableError(f"{where}: needs its argument")
        elif entry["argument"]:
            raise TableError(f"{where}: no argument expected")
        entries.append(entry)
    check_counts(entries)
    return entries


def check_counts(entries):
    if len(entries) != NAME_COUNT:
        raise TableError(f"get table: {len(entries)} names, expected {NAME_COUNT}")
    for route, expected in ROUTE_COUNTS.items():
        if route.startswith("text"):
            continue
        count = sum(1 for entry in entries if entry["route"] == route)
        if count != expected:
            raise TableError(f"get table: {count} {route} names, expected {expected}")
    texts = sum(1 for entry in entries if entry["type"] == 2)
    if texts != TEXT_COUNT:
        raise TableError(f"get table: {texts} texts, expected {TEXT_COUNT}")
    limits = sum(1 for entry in entries if entry["limits"])
    if limits != FEATURE_LIMITS_COUNT:
        raise TableError(f"get table: {limits} feature limits, expected {FEATURE_LIMITS_COUNT}")
    sizes = sum(1 for entry in entries if entry["size"] == "getter")
    if sizes != SIZE_GETTER_COUNT:
        raise TableError(f"get table: {sizes} size getters, expected {SIZE_GETTER_COUNT}")


def assign_slots(entries):
    """Model getter slots: 4 per getter name, 1 per handler, text, size."""
    slots = []
    for entry in entries:
        base = slot_id(entry["name"])
        entry["slot"] = None
        entry["size_slot"] = None
        if entry["route"] == "getter":
            entry["slot"] = len(slots)
            slots += [base] + [f"{base}_{suffix.upper()}" for _, suffix in LIMIT_FORMS]
        elif entry["route"] in ("cache_handler", "text_getter"):
            entry["slot"] = len(slots)
            slots.append(base)
        if entry["size"] == "getter":
            entry["size_slot"] = len(slots)
            slots.append(f"{base}_SIZE")
    slots += EXT_FEATURE_FLOAT_SLOTS
    if len(set(slots)) != len(slots):
        raise TableError("get table: two getter slots have the same name")
    return slots


def forms_of(entries):
    forms = []
    for index, entry in enumerate(entries):
        forms.append((entry["name"], index, "KV_GET_FORM_VALUE"))
        if entry["type"] != 2:
            for suffix, form in LIMIT_FORMS:
                forms.append((f"{entry['name']}:{suffix}", index, f"KV_GET_FORM_{form.upper()}"))
        forms.append((f"{entry['name']}:req_buf_size", index, "KV_GET_FORM_SIZE"))
    if len(forms) != FORM_COUNT:
        raise TableError(f"get table: {len(forms)} forms, expected {FORM_COUNT}")
    # The lookup compares bytes, as strcmp does.
    forms.sort(key=lambda form: form[0].encode())
    return forms


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_members(path, model):
    out = ["// Generated from API/kvFAPI/camera_model/kvfapi_param_model.csv by "
           "tools/gen_param_model.py. Do not edit.",
           "#pragma once", "",
           "// KV_PARAM_MODEL_MEMBERS(RECORD, TEXT, SLOT): the parameter members in",
           "// declaration order. RECORD(type, name, value, minimum, maximum,",
           "// increment), TEXT(name), SLOT(name).",
           "#define KV_PARAM_MODEL_MEMBERS(RECORD, TEXT, SLOT) \\"]
    for name, kind, defaults in model:
        if kind == "text":
            out.append(f"  TEXT({name}) \\")
        elif kind == "slot":
            out.append(f"  SLOT({name}) \\")
        else:
            out.append(f"  RECORD({KINDS[kind][0]}, {name}, {', '.join(defaults)}) \\")
    out.append("")
    records = sum(1 for _, kind, _ in model if kind in KINDS)
    texts = sum(1 for _, kind, _ in model if kind == "text")
    out += ["",
            f"inline constexpr unsigned kKvParamModelRecordCount = {records};",
            f"inline constexpr unsigned kKvParamModelTextCount = {texts};", ""]
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(out))


def write_getters(path, entries, slots, forms):
    route_token = {"feature": "KV_GET_ROUTE_FEATURE", "cache": "KV_GET_ROUTE_CACHE",
                   "getter": "KV_GET_ROUTE_GETTER",
                   "cache_handler": "KV_GET_ROUTE_CACHE_HANDLER",
                   "text_member": "KV_GET_ROUTE_TEXT_MEMBER",
                   "text_getter": "KV_GET_ROUTE_TEXT_GETTER",
                   "not_implemented": "KV_GET_ROUTE_NOT_IMPLEMENTED",
                   "chain": "KV_GET_ROUTE_CHAIN"}
    out = ["// Generated from API/kvFAPI/camera_model/kvfapi_get_table.csv by "
           "tools/gen_param_model.py. Do not edit.",
           "// Include after kvfapi_get_table.h and KvApiToGentlParamModel.h.",
           "#pragma once", "",
           "#include <cstddef>", "",
           "#include \"Include/kvFGenTL/FGenTL_FeatureIds.h\"", "",
           "// Slots of the model getter table, one per getter the routes call.",
           "enum KvModelGetterSlot : uint16_t {"]
    out += [f"  KV_GETTER_{slot}," for slot in slots]
    out += ["  KV_GETTER_SLOT_COUNT", "};", "",
            "inline constexpr uint16_t kKvNoGetterSlot = 0xFFFF;", "",
            "#define KV_GET_RECORD(member) \\",
            "  static_cast<uint32_t>(offsetof(KvApiToGentlParamModel, member)), \\",
            "  static_cast<uint8_t>(sizeof(KvApiToGentlParamModel::member) / 4)",
            "#define KV_GET_TEXT(member) \\",
            "  static_cast<uint32_t>(offsetof(KvApiToGentlParamModel, member)), 0u",
            "#define KV_GET_NO_RECORD 0u, 0u", "",
            f"inline constexpr KvGetEntry kKvGetEntries[{len(entries)}] = {{"]
    for entry in entries:
        record = (f"KV_GET_RECORD({entry['record']})" if entry["record"]
                  else f"KV_GET_TEXT({entry['text']})" if entry["text"]
                  else "KV_GET_NO_RECORD")
        size = ("KV_GET_SIZE_GETTER" if entry["size"] == "getter"
                else "KV_GET_SIZE_4096" if entry["type"] == 2
                else "KV_GET_SIZE_8" if entry["type"] == 6 else "KV_GET_SIZE_4")
        slot = entry["slot"]
        size_slot = entry["size_slot"]
        out.append(
            f"    {{{c_string(entry['name'])}, {entry['type']}, {route_token[entry['route']]}, "
            f"{size}, {1 if entry['limits'] else 0}, 0x{entry['feature']:06X}, {record}, "
            f"{c_string(entry['getter_name'])}, {c_string(entry['argument'])}, "
            f"{'KV_GETTER_' + slots[slot] if slot is not None else 'kKvNoGetterSlot'}, "
            f"{'KV_GETTER_' + slots[size_slot] if size_slot is not None else 'kKvNoGetterSlot'}}},")
    out += ["};", "", "#undef KV_GET_RECORD", "#undef KV_GET_TEXT", "#undef KV_GET_NO_RECORD", "",
            "// Every form name, sorted by bytes for the exact-match lookup.",
            f"inline constexpr KvGetForm kKvGetForms[{len(forms)}] = {{"]
    for name, index, form in forms:
        out.append(f"    {{{c_string(name)}, {index}, {form}}},")
    out += ["};", ""]
    # The feature addresses that have an identifier must agree with it.
    for entry in entries:
        if entry["feature_id"]:
            out.append(f"static_assert({entry['feature_id']} == 0x{entry['feature']:06X}, "
                       f"\"{entry['name']}: feature address\");")
            if entry["limits"]:
                for suffix, offset in (("Min", 4), ("Max", 8)):
                    out.append(f"static_assert({entry['feature_id']}_{suffix} == "
                               f"0x{entry['feature'] + offset:06X}, "
                               f"\"{entry['name']}: {suffix.lower()} register\");")
    out.append("")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(out))


def main(argv):
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    try:
        model = read_model(argv[1])
        entries = read_get_table(argv[2], model)
        slots = assign_slots(entries)
        forms = forms_of(entries)
    except TableError as error:
        sys.stderr.write(f"gen_param_model.py: {error}\n")
        return 1
    write_members(argv[3], model)
    write_getters(argv[4], entries, slots, forms)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
