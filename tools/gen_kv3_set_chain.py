#!/usr/bin/env python3
"""Checks the third-generation set chain and turns it into an X-macro header.

Usage: gen_kv3_set_chain.py <kv3ParamNames.csv> <kv3SetChain.csv> <output header>
                            [--supported <kv3SupportedParams.def>]

kv3ParamNames.csv (columns name,kind) lists every parameter name of the
third-generation API with its value kind (0 integer, 1 float, 2 string,
3 enumeration, 4 boolean, 5 command, 6 64-bit integer).

kv3SetChain.csv lists the names the setter compares, in the order it
compares them, one row each (columns below). Per row:
  part           the group of names the row belongs to (140, 142 or 143,
                 the groups in this order)
  reader         int | float | text | none | raw
  families       "all" or the accepting family numbers joined by ';'
                 (0 zt, 1 zf, 2 za, 3 zy, 5 zk, 6 ze)
  refusal        the code for the other families (empty with "all")
  refusal_order  before | after: the family test before or after the read
                 (empty: after)
  min, max       a fixed range whose violation answers 101 (either empty)
  compare        signed | unsigned: how the range is compared
  guard          a function run before the read (empty: none)
  effect         readonly | state | handler
  target         the state field (state), the function (handler), empty
                 for readonly; every name has a handler of its own, so a
                 shared "not implemented" answer (kv3API_SetNotBuilt) is
                 refused as handler or guard
  set_only       1 when the name is not in kv3ParamNames.csv, else 0

With --supported, the supported-parameter rows are checked against the
names file too: every name known, with the names file's kind, enumeration
values among those the product data uses and 0 for the other kinds.

The header holds
  KV3_SET_HANDLER(fn)   once per distinct handler or guard function
  KV3_SET_ROW(part, "name", reader, families_mask, refusal, before_read,
              has_min, min, has_max, max, is_unsigned, effect, state,
              handler_or_nullptr, guard_or_nullptr)
where state is KV3_SET_STATE(Field) for a state row and KV3_SET_NO_STATE
otherwise. Any fault stops the build with a message naming the line.
"""

import csv
import os
import re
import sys

NAMES_HEADER = ["name", "kind"]
CHAIN_HEADER = ["part", "name", "reader", "families", "refusal", "refusal_order", "min",
                "max", "compare", "guard", "effect", "target", "set_only"]

# Names per kind in the names file, and the total.
KIND_COUNTS = {0: 72, 1: 51, 2: 31, 3: 74, 4: 22, 5: 6, 6: 3}
NAME_COUNT = 259

# Rows per group of the chain, in chain order.
PART_COUNTS = {140: 63, 142: 35, 143: 66}
READ_ONLY_COUNT = 35
READ_ONLY_PART = 140

READERS = {"int": "Kv3Reader::kInt", "float": "Kv3Reader::kFloat",
           "text": "Kv3Reader::kText", "none": "Kv3Reader::kNone", "raw": "Kv3Reader::kRaw"}
EFFECTS = {"readonly": "Kv3Effect::kReadOnly", "state": "Kv3Effect::kState",
           "handler": "Kv3Effect::kHandler"}
FAMILIES = {0, 1, 2, 3, 5, 6}
ALL_FAMILIES_MASK = 0xFF
# 32-bit fields of the state block that a row may store into.
STATE_FIELDS = {"CounterSelector", "BufferPolicy"}

# Enumeration values the supported-parameter rows may hold.
ENUM_VALUES = set(range(0, 38)) | {48, 100, 999}

# Functions no row may name: every name answers through its own handler.
REFUSED_FUNCTIONS = {"kv3API_SetNotBuilt"}

NAME_PATTERN = re.compile(r"^[A-Za-z0-9_]+$")
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
SUPPORTED_ROW = re.compile(
    r'^KV3_SUPPORTED_PARAM\(\s*(\d+)\s*,\s*"([^"\\]*)"\s*,\s*(-?\d+)\s*,\s*(-?\d+)\s*\)\s*$')

INT32_MIN, INT32_MAX, UINT32_MAX = -(1 << 31), (1 << 31) - 1, (1 << 32) - 1


def fail(message):
    sys.stderr.write("gen_kv3_set_chain: " + message + "\n")
    sys.exit(1)


def read_csv(path, header):
    try:
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
    except OSError as error:
        fail("cannot read %s: %s" % (path, error.strerror))
    where = os.path.basename(path)
    if not rows or [c.strip() for c in rows[0]] != header:
        fail("%s: the header must be %s" % (where, ",".join(header)))
    body = []
    for number, row in enumerate(rows[1:], start=2):
        if not row or (len(row) == 1 and not row[0].strip()):
            continue
        if len(row) != len(header):
            fail("%s line %d: %d cells expected, %d found" % (where, number, len(header), len(row)))
        body.append((number, [c.strip() for c in row]))
    return where, body


def integer(text, where, number, what):
    try:
        return int(text, 10)
    except ValueError:
        fail("%s line %d: %s '%s' is not a whole number" % (where, number, what, text))


def read_names(path):
    """The names file as {name: kind}, checked."""
    where, body = read_csv(path, NAMES_HEADER)
    kinds = {}
    per_kind = {kind: 0 for kind in KIND_COUNTS}
    for number, (name, kind_text) in body:
        if not NAME_PATTERN.match(name):
            fail("%s line %d: bad name '%s'" % (where, number, name))
        if name in kinds:
            fail("%s line %d: name %s listed twice" % (where, number, name))
        kind = integer(kind_text, where, number, "kind")
        if kind not in KIND_COUNTS:
            fail("%s line %d: kind %d of %s is not 0..6" % (where, number, kind, name))
        kinds[name] = kind
        per_kind[kind] += 1
    if len(kinds) != NAME_COUNT:
        fail("%s: %d names, %d expected" % (where, len(kinds), NAME_COUNT))
    for kind, expected in KIND_COUNTS.items():
        if per_kind[kind] != expected:
            fail("%s: %d names of kind %d, %d expected" % (where, per_kind[kind], kind, expected))
    return kinds


def check_identifier(text, where, number, what):
    if not IDENTIFIER.match(text):
        fail("%s line %d: %s '%s' is not a C identifier" % (where, number, what, text))


def read_chain(path, kinds):
    """The chain's rows as dictionaries, checked, in chain order."""
    where, body = read_csv(path, CHAIN_HEADER)
    rows = []
    seen = set()
    part_order = list(PART_COUNTS)
    per_part = {part: 0 for part in PART_COUNTS}
    last_part_index = 0
    read_only = 0
    for number, cells in body:
        row = dict(zip(CHAIN_HEADER, cells))
        name = row["name"]
        if not NAME_PATTERN.match(name):
            fail("%s line %d: bad name '%s'" % (where, number, name))
        if name in seen:
            fail("%s line %d: name %s listed twice" % (where, number, name))
        seen.add(name)

        part = integer(row["part"], where, number, "part")
        if part not in PART_COUNTS:
            fail("%s line %d: unknown part %d" % (where, number, part))
        if part_order.index(part) < last_part_index:
            fail("%s line %d: %s of group %d stands after a later group" % (where, number, name, part))
        last_part_index = part_order.index(part)
        per_part[part] += 1

        if row["reader"] not in READERS:
            fail("%s line %d: reader '%s' is not one of %s"
                 % (where, number, row["reader"], ", ".join(READERS)))
        if row["effect"] not in EFFECTS:
            fail("%s line %d: effect '%s' is not one of %s"
                 % (where, number, row["effect"], ", ".join(EFFECTS)))
        if row["compare"] not in ("signed", "unsigned"):
            fail("%s line %d: compare '%s' is not signed or unsigned" % (where, number, row["compare"]))
        unsigned = row["compare"] == "unsigned"

        # Families and the refusal for the others.
        if row["families"] == "all":
            mask = ALL_FAMILIES_MASK
            if row["refusal"] or row["refusal_order"]:
                fail("%s line %d: %s accepts all families but has a refusal" % (where, number, name))
            refusal, before = 0, False
        else:
            mask = 0
            for item in row["families"].split(";"):
                family = integer(item, where, number, "family")
                if family not in FAMILIES:
                    fail("%s line %d: family %d is not one of 0, 1, 2, 3, 5, 6" % (where, number, family))
                if mask & (1 << family):
                    fail("%s line %d: family %d listed twice" % (where, number, family))
                mask |= 1 << family
            if not row["refusal"]:
                fail("%s line %d: %s names families but no refusal code" % (where, number, name))
            refusal = integer(row["refusal"], where, number, "refusal")
            if not 0 < refusal <= 32767:
                fail("%s line %d: refusal %d is not a return code" % (where, number, refusal))
            if row["refusal_order"] not in ("", "before", "after"):
                fail("%s line %d: refusal_order '%s' is not before or after"
                     % (where, number, row["refusal_order"]))
            before = row["refusal_order"] == "before"

        # The fixed range.
        bounds = {}
        low, high = (0, UINT32_MAX) if unsigned else (INT32_MIN, INT32_MAX)
        for side in ("min", "max"):
            if row[side]:
                value = integer(row[side], where, number, side)
                if not low <= value <= high:
                    fail("%s line %d: %s %d does not fit a %s 32-bit value"
                         % (where, number, side, value, row["compare"]))
                bounds[side] = value
        if "min" in bounds and "max" in bounds and bounds["min"] > bounds["max"]:
            fail("%s line %d: min above max" % (where, number))
        if bounds and row["reader"] not in ("int", "raw"):
            fail("%s line %d: a range needs an integer reader" % (where, number))

        # What the set does.
        effect, target, guard = row["effect"], row["target"], row["guard"]
        if guard:
            check_identifier(guard, where, number, "guard")
        if effect == "readonly":
            if target or guard or bounds or row["reader"] != "none" or mask != ALL_FAMILIES_MASK:
                fail("%s line %d: read-only %s reads nothing and has no target, guard, range "
                     "or family test" % (where, number, name))
            if part != READ_ONLY_PART:
                fail("%s line %d: read-only %s outside group %d" % (where, number, name, READ_ONLY_PART))
            read_only += 1
        elif effect == "state":
            if target not in STATE_FIELDS:
                fail("%s line %d: state field '%s' is not one of %s"
                     % (where, number, target, ", ".join(sorted(STATE_FIELDS))))
            if row["reader"] not in ("int", "raw"):
                fail("%s line %d: a state row needs an integer reader" % (where, number))
        else:
            check_identifier(target, where, number, "handler")
        for function in (target if effect == "handler" else "", guard):
            if function in REFUSED_FUNCTIONS:
                fail("%s line %d: %s names %s; every name needs a handler of its own"
                     % (where, number, name, function))

        set_only = row["set_only"]
        if set_only not in ("0", "1"):
            fail("%s line %d: set_only must be 0 or 1" % (where, number))
        if set_only == "0" and name not in kinds:
            fail("%s line %d: %s is not in the names file; mark it set_only 1" % (where, number, name))
        if set_only == "1" and name in kinds:
            fail("%s line %d: %s is in the names file; set_only must be 0" % (where, number, name))

        rows.append({"part": part, "name": name, "reader": READERS[row["reader"]], "mask": mask,
                     "refusal": refusal, "before": before, "bounds": bounds,
                     "unsigned": unsigned, "effect": effect, "target": target, "guard": guard})
    if read_only != READ_ONLY_COUNT:
        fail("%s: %d read-only rows, %d expected" % (where, read_only, READ_ONLY_COUNT))
    for part, expected in PART_COUNTS.items():
        if per_part[part] != expected:
            fail("%s: %d rows of group %d, %d expected" % (where, per_part[part], part, expected))
    return rows


def check_supported(path, kinds):
    """Checks the supported-parameter rows against the names file."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as error:
        fail("cannot read %s: %s" % (path, error.strerror))
    where = os.path.basename(path)
    for number, line in enumerate(lines, start=1):
        text = line.strip()
        if not text or text.startswith("//"):
            continue
        match = SUPPORTED_ROW.match(text)
        if not match:
            fail("%s line %d: not a KV3_SUPPORTED_PARAM row" % (where, number))
        name, kind, value = match.group(2), int(match.group(3)), int(match.group(4))
        if name not in kinds:
            fail("%s line %d: unknown name %s" % (where, number, name))
        if kind != kinds[name]:
            fail("%s line %d: %s has kind %d, the names file gives %d"
                 % (where, number, name, kind, kinds[name]))
        if kind == 3 and value not in ENUM_VALUES:
            fail("%s line %d: enumeration value %d of %s is not among 0-37, 48, 100, 999"
                 % (where, number, value, name))
        if kind != 3 and value != 0:
            fail("%s line %d: %s is not an enumeration; its value must be 0" % (where, number, name))


def render(rows):
    out = ["// Generated by tools/gen_kv3_set_chain.py from kvApi/kv3SetChain.csv; do not edit.",
           "// KV3_SET_HANDLER(fn): each handler or guard function once.",
           "// KV3_SET_ROW(part, name, reader, families_mask, refusal, before_read,",
           "//             has_min, min, has_max, max, is_unsigned, effect, state,",
           "//             handler, guard): the chain in order.",
           ""]
    functions = []
    for row in rows:
        for fn in (row["guard"], row["target"] if row["effect"] == "handler" else ""):
            if fn and fn not in functions:
                functions.append(fn)
    out += ["KV3_SET_HANDLER(%s)" % fn for fn in functions]
    out.append("")

    def flag(value):
        return "true" if value else "false"

    for row in rows:
        bounds = row["bounds"]
        state = ("KV3_SET_STATE(%s)" % row["target"]) if row["effect"] == "state" else "KV3_SET_NO_STATE"
        handler = row["target"] if row["effect"] == "handler" else "nullptr"
        out.append("KV3_SET_ROW(%d, \"%s\", %s, 0x%02Xu, %d, %s, %s, %dLL, %s, %dLL, %s, %s, %s, %s, %s)" % (
            row["part"], row["name"], row["reader"], row["mask"], row["refusal"],
            flag(row["before"]), flag("min" in bounds), bounds.get("min", 0),
            flag("max" in bounds), bounds.get("max", 0), flag(row["unsigned"]),
            EFFECTS[row["effect"]], state, handler, row["guard"] or "nullptr"))
    return "\n".join(out) + "\n"


def main(argv):
    arguments = list(argv[1:])
    supported = None
    if "--supported" in arguments:
        at = arguments.index("--supported")
        if at + 1 >= len(arguments):
            fail("--supported needs a file")
        supported = arguments[at + 1]
        del arguments[at:at + 2]
    if len(arguments) != 3:
        fail("usage: gen_kv3_set_chain.py <names.csv> <chain.csv> <output header> "
             "[--supported <supported.def>]")
    names_path, chain_path, output = arguments
    kinds = read_names(names_path)
    rows = read_chain(chain_path, kinds)
    if supported is not None:
        check_supported(supported, kinds)
    text = render(rows)
    folder = os.path.dirname(output)
    if folder:
        os.makedirs(folder, exist_ok=True)
    temporary = output + ".tmp"
    with open(temporary, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(temporary, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
