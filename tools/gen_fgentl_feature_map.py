#!/usr/bin/env python3
"""Generates the feature identifiers and the register lists of the bridges.

Usage: gen_fgentl_feature_map.py <fgentl_feature_map.csv> <sal_features.csv>
                                 <out ids .gen.h> <out map .gen.h>

The feature register map (API/kvGenTL/Layer_03_bottom/fgentl_feature_map.csv)
lists every feature that the GenTL-style port reaches: its base address, the
serving layer, its value type and the registers it has in each direction.
This script checks the map (address layout, types, the fixed counts), checks
that every sensor-layer member the map names exists in the sensor-layer
feature table with a matching type, and writes

- the FGenTL_FID_ identifiers (value, settable, minimum, maximum registers);
- X-macro lists of the features and of the write and read registers, sorted
  by address, with register kind, call form, register type, serving layer,
  handler member, acquisition guard and same-value flags.
"""

import csv
import sys

FEATURE_COUNT = 201
LAYER_COUNTS = {"SAL": 145, "CHF": 15, "LAL": 12, "FAL": 8, "TAL": 7,
                "DAL": 6, "USL": 4, "SCM": 2, "CAL": 2}
WRITE_COUNT = 289
WRITE_VALUE_COUNT = 158
WRITE_COMMAND_COUNT = 10
WRITE_SETTABLE_COUNT = 131
READ_COUNT = 461
READ_VALUE_COUNT = 198
READ_COMMAND_COUNT = 9
READ_MIN_COUNT = 70
READ_MAX_COUNT = 70
READ_INC_COUNT = 18
READ_CAPAB_COUNT = 105
ACQ_COUNT = 56
SAME_COUNT = 12

BLOCKS = ((0x200090, 0x20185F), (0x271520, 0x27603F))

TYPES = {"int32", "float32", "int64", "text", "bytes", "cmd"}
LAYERS = set(LAYER_COUNTS)
WRITE_REGS = {"value": 0x0, "settable": 0xE}
READ_REGS = {"value": 0x0, "min": 0x4, "max": 0x8, "inc": 0xC, "capab": 0xF}
NOTES = {"acq", "same"}

TYPE_TOKEN = {"int32": "I32", "float32": "F32", "int64": "I64",
              "text": "TEXT", "bytes": "BYTES", "cmd": "CMD"}
# Sensor-layer table component type of each map type.
SAL_TYPE = {"int32": "u32", "float32": "f32", "int64": "u64", "text": "text"}


class MapError(Exception):
    pass


def read_csv(path, expected):
    with open(path, newline="", encoding="utf-8") as handle:
        lines = [line for line in handle if not line.startswith("#")]
    reader = csv.DictReader(lines)
    if reader.fieldnames != expected:
        raise MapError("%s: header must be %s, found %s"
                       % (path, ",".join(expected), reader.fieldnames))
    rows = []
    for number, row in enumerate(reader, start=1):
        if any(row[key] is None for key in expected):
            raise MapError("%s: row %d: missing columns" % (path, number))
        rows.append({key: row[key].strip() for key in expected})
    return rows


def read_map(path):
    rows = read_csv(path, ["base", "name", "layer", "type", "write", "read",
                           "notes"])
    features = []
    for row in rows:
        where = "feature %s" % row["name"]
        try:
            base = int(row["base"], 16)
        except ValueError:
            raise MapError("%s: bad base address %s" % (where, row["base"]))
        feature = {
            "base": base, "name": row["name"], "layer": row["layer"],
            "type": row["type"], "write": row["write"].split(),
            "read": row["read"].split(), "notes": row["notes"].split(),
        }
        features.append(feature)
    return features


def read_sal_members(path):
    """Member name -> component type of every sensor-layer table slot."""
    rows = read_csv(path, ["slot", "name", "kind", "type", "ops", "scope",
                           "flags"])
    members = {}
    pattern = {"S": "Set%s", "Q": "Is%s_Settable", "C": "Get%s_Capab",
               "G": "Get%s", "m": "Get%s_Min", "M": "Get%s_Max",
               "i": "Get%s_Inc", "X": "%s", "N": "%s"}
    for row in rows:
        for op in row["ops"]:
            vtype = row["type"]
            if op == "C":
                vtype = "capab"
            if op == "X":
                vtype = "command"
            members[pattern[op] % row["name"]] = vtype
    return members


def check_map(features):
    names = set()
    previous = -1
    for feature in features:
        where = "feature %s" % feature["name"]
        name, base = feature["name"], feature["base"]
        if not name.isidentifier():
            raise MapError("%s: name is not an identifier" % where)
        if name in names:
            raise MapError("%s: duplicate name" % where)
        names.add(name)
        if base % 16:
            raise MapError("%s: base is not a multiple of 16" % where)
        if base <= previous:
            raise MapError("%s: rows are not in address order" % where)
        previous = base
        if feature["layer"] not in LAYERS:
            raise MapError("%s: unknown layer %s" % (where, feature["layer"]))
        vtype = feature["type"]
        if vtype not in TYPES:
            raise MapError("%s: unknown type %s" % (where, vtype))
        for reg in feature["write"]:
            if reg not in WRITE_REGS:
                raise MapError("%s: unknown write register %s" % (where, reg))
        for reg in feature["read"]:
            if reg not in READ_REGS:
                raise MapError("%s: unknown read register %s" % (where, reg))
        for note in feature["notes"]:
            if note not in NOTES:
                raise MapError("%s: unknown note %s" % (where, note))
        if len(set(feature["write"])) != len(feature["write"]) or \
                len(set(feature["read"])) != len(feature["read"]):
            raise MapError("%s: register listed twice" % where)
        if vtype in ("text", "bytes", "cmd"):
            if set(feature["write"]) - {"value"} or \
                    set(feature["read"]) - {"value"}:
                raise MapError("%s: %s features have only value registers"
                               % (where, vtype))
        if "inc" in feature["read"] and vtype != "int32":
            raise MapError("%s: only int32 features have an increment" % where)
        if "settable" in feature["write"] and "value" not in feature["write"]:
            raise MapError("%s: settable check without a value write" % where)
        if feature["notes"] and "value" not in feature["write"]:
            raise MapError("%s: notes need a value write" % where)
        if "same" in feature["notes"] and "value" not in feature["read"]:
            raise MapError("%s: same needs a value read" % where)
        if "same" in feature["notes"] and vtype not in ("int32", "float32"):
            raise MapError("%s: same needs an int32 or float32 value" % where)
        last = base + max([WRITE_REGS[r] for r in feature["write"]] +
                          [READ_REGS[r] for r in feature["read"]] + [0])
        if not any(lo <= base and last <= hi for lo, hi in BLOCKS):
            raise MapError("%s: registers outside the address blocks" % where)
    if len(features) != FEATURE_COUNT:
        raise MapError("map has %d features, expected %d"
                       % (len(features), FEATURE_COUNT))
    counts = {}
    for feature in features:
        counts[feature["layer"]] = counts.get(feature["layer"], 0) + 1
    if counts != LAYER_COUNTS:
        raise MapError("features per layer %s, expected %s"
                       % (counts, LAYER_COUNTS))
    for note, expected in (("acq", ACQ_COUNT), ("same", SAME_COUNT)):
        found = sum(1 for f in features if note in f["notes"])
        if found != expected:
            raise MapError("%d features carry %s, expected %d"
                           % (found, note, expected))


def write_form(feature):
    if feature["type"] == "cmd":
        return "COMMAND"
    if feature["layer"] == "DAL":
        return "DAL"
    if feature["name"] == "U3VTransparentResults":
        return "TRANSPARENT"
    if feature["name"] == "SelectedFileContent":
        return "FILE"
    if feature["name"] == "LensCommData":
        return "LENS_BYTES"
    if feature["type"] == "text":
        return "TEXT"
    return "NUMBER"


def read_form(feature):
    if feature["type"] == "cmd":
        return "COMMAND"
    if feature["layer"] == "DAL":
        return "DAL"
    if feature["name"] == "SelectedFileContent":
        return "FILE"
    if feature["name"] == "LensCommData":
        return "LENS_BYTES"
    if feature["type"] == "text":
        return "TEXT"
    return "NUMBER"


def write_member(feature, reg):
    name = feature["name"]
    if reg == "settable":
        return ("Set%s_Settable" if feature["layer"] == "DAL"
                else "Is%s_Settable") % name
    if write_form(feature) == "FILE":
        return "FAL_WriteBufferToSelectedFile"
    if feature["type"] == "cmd" or write_form(feature) == "TRANSPARENT":
        return name
    return "Set" + name


def read_member(feature, reg):
    name = feature["name"]
    if feature["type"] == "cmd":
        return name
    if read_form(feature) == "FILE":
        return "FAL_ReadSelectedFileToBuffer"
    suffix = {"value": "", "min": "_Min", "max": "_Max", "inc": "_Inc",
              "capab": "_Capab"}[reg]
    return "Get" + name + suffix


def register_type(feature, reg):
    if reg in ("inc", "capab"):
        return "I32"
    return TYPE_TOKEN[feature["type"]]


def layer_token(feature, form):
    if form == "FILE":
        return "FALFILE"  # served by file-access functions, not members
    return feature["layer"]


def build_registers(features):
    writes, reads = [], []
    for index, feature in enumerate(features):
        acq = "ACQ" if "acq" in feature["notes"] else "NOACQ"
        same = "SAME" if "same" in feature["notes"] else "NOSAME"
        for reg in feature["write"]:
            form = write_form(feature)
            writes.append({
                "address": feature["base"] + WRITE_REGS[reg],
                "feature": index, "name": feature["name"],
                "reg": reg.upper(), "form": form,
                "type": TYPE_TOKEN[feature["type"]],
                "layer": layer_token(feature, form),
                "member": write_member(feature, reg),
                "acq": acq if reg == "value" else "NOACQ",
                "same": same if reg == "value" else "NOSAME",
                "getter": ("Get" + feature["name"]) if (
                    reg == "value" and same == "SAME") else "none",
            })
        for reg in feature["read"]:
            form = read_form(feature)
            reads.append({
                "address": feature["base"] + READ_REGS[reg],
                "feature": index, "name": feature["name"],
                "reg": reg.upper(), "form": form,
                "type": register_type(feature, reg),
                "layer": "NONE" if form == "COMMAND" else
                layer_token(feature, form),
                "member": read_member(feature, reg),
            })
    writes.sort(key=lambda r: r["address"])
    reads.sort(key=lambda r: r["address"])
    for regs in (writes, reads):
        for a, b in zip(regs, regs[1:]):
            if a["address"] == b["address"]:
                raise MapError("two registers at 0x%x" % a["address"])
    return writes, reads


def check_register_counts(writes, reads):
    def count(regs, **match):
        return sum(1 for r in regs
                   if all(r[k] == v for k, v in match.items()))
    checks = [
        ("write registers", len(writes), WRITE_COUNT),
        ("write value registers", count(writes, reg="VALUE"),
         WRITE_VALUE_COUNT),
        ("write commands", count(writes, reg="VALUE", form="COMMAND"),
         WRITE_COMMAND_COUNT),
        ("settable checks", count(writes, reg="SETTABLE"),
         WRITE_SETTABLE_COUNT),
        ("read registers", len(reads), READ_COUNT),
        ("read value registers", count(reads, reg="VALUE"), READ_VALUE_COUNT),
        ("read commands", count(reads, form="COMMAND"), READ_COMMAND_COUNT),
        ("minimum registers", count(reads, reg="MIN"), READ_MIN_COUNT),
        ("maximum registers", count(reads, reg="MAX"), READ_MAX_COUNT),
        ("increment registers", count(reads, reg="INC"), READ_INC_COUNT),
        ("capability registers", count(reads, reg="CAPAB"), READ_CAPAB_COUNT),
    ]
    for what, found, expected in checks:
        if found != expected:
            raise MapError("map has %d %s, expected %d"
                           % (found, what, expected))


def check_sal_members(features, writes, reads, sal_members):
    """Every sensor-layer member the bridges call exists with its type."""
    for regs in (writes, reads):
        for reg in regs:
            feature = features[reg["feature"]]
            if feature["layer"] != "SAL":
                continue
            if regs is reads and reg["form"] == "COMMAND":
                continue  # a command read calls nothing
            if feature["type"] == "cmd":
                want = "command"
            elif reg["reg"] == "CAPAB":
                want = "capab"
            else:
                want = SAL_TYPE[feature["type"]]
            members = [reg["member"]]
            if reg.get("getter", "none") != "none":
                members.append(reg["getter"])
            for member in members:
                if member not in sal_members:
                    raise MapError("sensor-layer member %s of feature %s is "
                                   "not in the sensor-layer table"
                                   % (member, feature["name"]))
                if sal_members[member] != want:
                    raise MapError("sensor-layer member %s has type %s, the "
                                   "map needs %s"
                                   % (member, sal_members[member], want))


def macro(name, entries):
    lines = ["#define %s(X) \\" % name]
    lines += ["  %s \\" % entry for entry in entries[:-1]]
    lines.append("  %s" % entries[-1])
    return "\n".join(lines)


def generate_ids(features):
    out = ["// Generated from API/kvGenTL/Layer_03_bottom/fgentl_feature_map.csv "
           "by tools/gen_fgentl_feature_map.py. Do not edit.",
           "#pragma once", "", "#include <cstdint>", ""]
    for feature in features:
        name, base = feature["name"], feature["base"]
        out.append("inline constexpr uint32_t FGenTL_FID_%s = 0x%06X;"
                   % (name, base))
        if "settable" in feature["write"]:
            out.append("inline constexpr uint32_t FGenTL_FID_%s_Settable = "
                       "0x%06X;" % (name, base + WRITE_REGS["settable"]))
        if "min" in feature["read"]:
            out.append("inline constexpr uint32_t FGenTL_FID_%s_Min = 0x%06X;"
                       % (name, base + READ_REGS["min"]))
        if "max" in feature["read"]:
            out.append("inline constexpr uint32_t FGenTL_FID_%s_Max = 0x%06X;"
                       % (name, base + READ_REGS["max"]))
    out.append("")
    return "\n".join(out)


def generate_map(features, writes, reads):
    out = ["// Generated from API/kvGenTL/Layer_03_bottom/fgentl_feature_map.csv "
           "by tools/gen_fgentl_feature_map.py. Do not edit.",
           "#pragma once", ""]
    emit = out.append
    emit("#define FGTL_MAP_FEATURE_COUNT %d" % len(features))
    emit("#define FGTL_MAP_WRITE_REGISTER_COUNT %d" % len(writes))
    emit("#define FGTL_MAP_READ_REGISTER_COUNT %d" % len(reads))
    emit("#define FGTL_MAP_ACQ_FEATURE_COUNT %d" % ACQ_COUNT)
    emit("#define FGTL_MAP_SAME_FEATURE_COUNT %d" % SAME_COUNT)
    emit("")
    emit("// Features in address order: X(index, name, base, layer, type, "
         "acquisition guard, same-value test)")
    emit(macro("FGTL_MAP_FEATURES", [
        "X(%d, %s, 0x%06X, %s, %s, %s, %s)" % (
            index, f["name"], f["base"], f["layer"], TYPE_TOKEN[f["type"]],
            "ACQ" if "acq" in f["notes"] else "NOACQ",
            "SAME" if "same" in f["notes"] else "NOSAME")
        for index, f in enumerate(features)]))
    emit("")
    emit("// Write registers by address: X(address, feature index, feature, "
         "register, form, type, layer, member, acquisition guard, same-value "
         "test, getter of the same-value test)")
    emit(macro("FGTL_MAP_WRITE_REGISTERS", [
        "X(0x%06X, %d, %s, %s, %s, %s, %s, %s, %s, %s, %s)" % (
            r["address"], r["feature"], r["name"], r["reg"], r["form"],
            r["type"], r["layer"], r["member"], r["acq"], r["same"],
            r["getter"])
        for r in writes]))
    emit("")
    emit("// Read registers by address: X(address, feature index, feature, "
         "register, form, type, layer, member)")
    emit(macro("FGTL_MAP_READ_REGISTERS", [
        "X(0x%06X, %d, %s, %s, %s, %s, %s, %s)" % (
            r["address"], r["feature"], r["name"], r["reg"], r["form"],
            r["type"], r["layer"], r["member"])
        for r in reads]))
    emit("")
    return "\n".join(out)


def main(argv):
    if len(argv) != 5:
        sys.stderr.write("usage: gen_fgentl_feature_map.py <map.csv> "
                         "<sal_features.csv> <ids.gen.h> <map.gen.h>\n")
        return 2
    try:
        features = read_map(argv[1])
        check_map(features)
        writes, reads = build_registers(features)
        check_register_counts(writes, reads)
        check_sal_members(features, writes, reads, read_sal_members(argv[2]))
    except (MapError, OSError, ValueError) as error:
        sys.stderr.write("gen_fgentl_feature_map.py: %s\n" % error)
        return 1
    try:
        for path, text in ((argv[3], generate_ids(features)),
                           (argv[4], generate_map(features, writes, reads))):
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(text)
    except OSError as error:
        sys.stderr.write("gen_fgentl_feature_map.py: %s\n" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
