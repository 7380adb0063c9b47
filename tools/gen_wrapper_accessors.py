#!/usr/bin/env python3
"""Generates the parameter members of kvAPIplus_Camera from their table.

Usage: gen_wrapper_accessors.py <kvAPIplus_CameraAccessors.csv>
                                <members .gen.h> <list .gen.h>

The data file (API/wrapper/kvAPIplus_CameraAccessors.csv) holds one row per
camera parameter, in class order; lines starting with "#" are comments. Its
columns (see the file's head): group, base, param, type, forms, variant. A
row whose base and parameter both end in "{ij}" stands for the sixteen
elements of a 4 by 4 matrix: it makes sixteen parameters, "{ij}" replaced by
the element's two index digits (00, 01, 02, 03, 10, ... 33) in both names.

Outputs:
- the members file: inline member definitions, included in the public
  section of kvAPIplus_Camera's class body. Each member is made of the
  class's accessor building blocks (AccessGet, AccessSet, AccessIs,
  AccessSwitch, AccessGetText, AccessGetData, AccessSetText,
  AccessSetCallback) with its own name, its parameter name (":max", ":min"
  or ":inc" behind it for the range getters) and its variant.
- the list file: KVAPIPLUS_CAMERA_ACCESSOR_LIST(X), one
  X(form, type, variant, method, "parameter", value getter) per member in
  class order, where form is Get (value and range getters), Set, Is, Enable,
  Disable, BufferGet, BufferSet or CallbackSet; type is Int, Float, Int64,
  String or Data; variant is Traced, DoubledPrologue, Untraced or
  UntracedGlobal; the value getter is the name whose prologue a doubled
  range getter runs as well, else nullptr. With it the member count.

Checks, before anything is written: every group is known, its rows stand
together and the groups in the order of GROUPS; every group has exactly its
row count, doubled rows and untraced rows (global rows count as untraced)
and makes its parameter count; names, parameters, types, forms and variants
are well formed and fit together (Set only for int and float, the switch forms only for int,
the buffer forms only for string and data, range only with Get, doubled
only with range); no method name is made twice or collides with a
hand-written member of the class. A failed check prints why and exits with
status 1, so the build stops.
"""

import csv
import re
import sys

COLUMNS = ["group", "base", "param", "type", "forms", "variant"]

# Groups in class order with their row count, doubled rows and untraced rows
# (untraced and global).
GROUPS = {
    "exposure_image_geometry_tof_binning": (61, 22, 3),
    "decimation_cooling_colour_trigger": (49, 7, 0),
    "io_lens_device_transport": (71, 29, 0),
    "corrections_versions_globals_ffs": (80, 16, 21),
}

# Parameters a group's rows make where a matrix row makes more than one;
# every other group makes one parameter per row.
GROUP_PARAMETERS = {
    "decimation_cooling_colour_trigger": 64,
}

# The placeholder of a matrix row and the index digits it is replaced by,
# in class order.
MATRIX_MARK = "{ij}"
MATRIX_INDICES = ["%d%d" % (i, j) for i in range(4) for j in range(4)]

# Hand-written members of kvAPIplus_Camera; no generated member may take
# one of these names.
RESERVED = {
    "OpenFirst", "OpenByID", "OpenBySN", "OpenByPath", "OpenByUserID",
    "OpenByLocation", "Close", "GetHandle", "SetHandle", "SetTraceEnabled",
    "StartAcquisition", "StopAcquisition", "IsAcquisitionStarted",
    "GetNextImage", "GetOwnImage", "SetNextImageTimeout",
    "GetNextImageTimeout", "GetNumberOfConnectedCameras", "GetKVAPIParamStr",
    "SetKVAPIParamStr", "GetKVAPIParamInt", "SetKVAPIParamInt",
    "GetKVAPIParamFloat", "SetKVAPIParamFloat", "SetKVAPIParam",
    "GetKVAPIParam", "kvAPIplus_CheckResult", "kvAPIplus_CheckResultWithParam",
}

VALUE_TYPES = {"int": ("int32_t", "Int"), "float": ("float", "Float"),
               "int64": ("int64_t", "Int64")}
BUFFER_TYPES = {"string": "String", "data": "Data"}
TYPES = set(VALUE_TYPES) | set(BUFFER_TYPES)

# Forms in the order their members take in the class.
FORM_ORDER = ["Get", "range", "Set", "Is", "Enable", "Disable", "BufferGet",
              "BufferSet", "CallbackSet"]
RANGES = [("_Maximum", ":max"), ("_Minimum", ":min"), ("_Increment", ":inc")]
VARIANTS = {"plain": "Traced", "doubled": "Traced", "untraced": "Untraced",
            "global": "UntracedGlobal"}


def fail(message):
    sys.stderr.write("gen_wrapper_accessors.py: %s\n" % message)
    sys.exit(1)


def read_rows(path):
    try:
        with open(path, newline="") as f:
            lines = [line for line in f.read().splitlines()]
    except OSError as e:
        fail("cannot read %s: %s" % (path, e))
    numbered = [(n, line) for n, line in enumerate(lines, 1)
                if line.strip() and not line.startswith("#")]
    if not numbered:
        fail("%s holds no header line" % path)
    header = next(csv.reader([numbered[0][1]]))
    if header != COLUMNS:
        fail("%s:%d: the header must be %s" % (path, numbered[0][0], ",".join(COLUMNS)))
    rows = []
    for number, line in numbered[1:]:
        fields = next(csv.reader([line]))
        where = "%s:%d" % (path, number)
        if len(fields) != len(COLUMNS):
            fail("%s: expected %d fields, found %d" % (where, len(COLUMNS), len(fields)))
        row = dict(zip(COLUMNS, (field.strip() for field in fields)))
        row["where"] = where
        row["forms"] = row["forms"].split()
        rows.append(row)
    return rows


def expand(rows):
    """The parameters of the rows, in order: a matrix row makes sixteen,
    every other row one."""
    parameters = []
    for row in rows:
        base, param = row["base"], row["param"]
        marked = [name.endswith(MATRIX_MARK) for name in (base, param)]
        if any(MATRIX_MARK in name[:-len(MATRIX_MARK)] for name in (base, param)):
            fail("%s: %s stands only at the end of a name" % (row["where"], MATRIX_MARK))
        if marked[0] != marked[1]:
            fail("%s: a matrix row needs %s at the end of both the base and the parameter"
                 % (row["where"], MATRIX_MARK))
        if not marked[0]:
            parameters.append(dict(row))
            continue
        for index in MATRIX_INDICES:
            parameters.append(dict(row, base=base[:-len(MATRIX_MARK)] + index,
                                   param=param[:-len(MATRIX_MARK)] + index))
    return parameters


def check_order(rows):
    """Each group's rows stand together, the groups in the order of GROUPS."""
    order = list(GROUPS)
    seen = []
    for row in rows:
        group = row["group"]
        if seen and seen[-1] == group:
            continue
        if group in seen:
            fail("%s: a row of group %s stands apart from its group" % (row["where"], group))
        if seen and order.index(group) < order.index(seen[-1]):
            fail("%s: group %s stands after group %s; the class order is %s"
                 % (row["where"], group, seen[-1], ", ".join(order)))
        seen.append(group)


def check_row(row):
    where, base, param = row["where"], row["base"], row["param"]
    if row["group"] not in GROUPS:
        fail("%s: unknown group %r" % (where, row["group"]))
    if not re.fullmatch(r"[A-Za-z][A-Za-z0-9_]*", base):
        fail("%s: base name %r is not an identifier" % (where, base))
    if not re.fullmatch(r"[A-Za-z][A-Za-z0-9_]*", param):
        fail("%s: parameter name %r is not a camera API name" % (where, param))
    kind = row["type"]
    if kind not in TYPES:
        fail("%s: unknown type %r" % (where, kind))
    if row["variant"] not in VARIANTS:
        fail("%s: unknown variant %r" % (where, row["variant"]))
    forms = row["forms"]
    if not forms:
        fail("%s: %s has no form" % (where, base))
    for form in forms:
        if form not in FORM_ORDER:
            fail("%s: unknown form %r" % (where, form))
        if forms.count(form) > 1:
            fail("%s: form %s given twice" % (where, form))
    value_forms = {"Get", "range", "Set"}
    switch_forms = {"Is", "Enable", "Disable"}
    buffer_forms = {"BufferGet", "BufferSet", "CallbackSet"}
    for form in forms:
        if form in value_forms and kind not in VALUE_TYPES:
            fail("%s: form %s needs an int, float or int64 type, not %s" % (where, form, kind))
        if form in switch_forms and kind != "int":
            fail("%s: form %s needs the int type, not %s" % (where, form, kind))
        if form in buffer_forms and kind not in BUFFER_TYPES:
            fail("%s: form %s needs the string or data type, not %s" % (where, form, kind))
    if "Set" in forms and kind == "int64":
        fail("%s: int64 parameters have no setter" % where)
    if "BufferSet" in forms and "CallbackSet" in forms:
        fail("%s: BufferSet and CallbackSet both make Set%s" % (where, base))
    if "range" in forms and "Get" not in forms:
        fail("%s: range getters need the value getter" % where)
    if row["variant"] == "doubled" and "range" not in forms:
        fail("%s: a doubled prologue needs range getters" % where)


def members_of(row):
    """The row's members in class order, each a dict."""
    base, param, kind = row["base"], row["param"], row["type"]
    variant = VARIANTS[row["variant"]]
    members = []

    def add(form, method, name, value_getter=None, member_variant=None):
        members.append({"form": form, "method": method, "param": name,
                        "value_getter": value_getter,
                        "variant": member_variant or variant, "row": row})

    for form in sorted(row["forms"], key=FORM_ORDER.index):
        if form == "Get":
            add("Get", "Get" + base, param)
        elif form == "range":
            doubled = row["variant"] == "doubled"
            for suffix, modifier in RANGES:
                add("Get", "Get" + base + suffix, param + modifier,
                    "Get" + base if doubled else None,
                    "DoubledPrologue" if doubled else None)
        elif form in ("Set", "BufferSet", "CallbackSet"):
            add(form, "Set" + base, param)
        elif form == "BufferGet":
            add(form, "Get" + base, param)
        else:
            add(form, form + base, param)
    return members


def check(rows):
    for row in rows:
        if row["group"] not in GROUPS:
            fail("%s: unknown group %r" % (row["where"], row["group"]))
    parameters = expand(rows)
    for parameter in parameters:
        check_row(parameter)
    check_order(rows)
    counts = {group: [0, 0, 0] for group in GROUPS}
    made_parameters = {group: 0 for group in GROUPS}
    for parameter in parameters:
        made_parameters[parameter["group"]] += 1
    for row in rows:
        count = counts[row["group"]]
        count[0] += 1
        if row["variant"] == "doubled":
            count[1] += 1
        if row["variant"] in ("untraced", "global"):
            count[2] += 1
    for group, expected in GROUPS.items():
        found = tuple(counts[group])
        if found != expected:
            fail("group %s: %d rows, %d doubled, %d untraced; expected %d, %d, %d"
                 % ((group,) + found + expected))
        wanted = GROUP_PARAMETERS.get(group, expected[0])
        if made_parameters[group] != wanted:
            fail("group %s: its rows make %d parameters; expected %d"
                 % (group, made_parameters[group], wanted))

    members = []
    made = {}
    for row in parameters:
        for member in members_of(row):
            method = member["method"]
            if method in RESERVED:
                fail("%s: %s is a hand-written member of the class" % (row["where"], method))
            if method in made:
                fail("%s: %s is made twice (first at %s)" % (row["where"], method, made[method]))
            made[method] = row["where"]
            members.append(member)
    return parameters, members


def c_string(text):
    return '"%s"' % text


def definition(member):
    row = member["row"]
    kind = row["type"]
    variant = "Variant::k" + member["variant"]
    method, param = member["method"], member["param"]
    name, quoted = c_string(method), c_string(param)
    form = member["form"]
    if form == "Get":
        ctype = VALUE_TYPES[kind][0]
        extra = ""
        if member["value_getter"] is not None:
            extra = ", " + c_string(member["value_getter"])
        return ["  %s %s() {" % (ctype, method),
                "    return AccessGet<%s>(%s, %s, %s%s);" % (ctype, variant, name, quoted, extra),
                "  }"]
    if form == "Set":
        ctype = VALUE_TYPES[kind][0]
        return ["  void %s(%s value) { AccessSet(%s, %s, %s, value); }"
                % (method, ctype, variant, name, quoted)]
    if form == "Is":
        return ["  bool %s() { return AccessIs(%s, %s, %s); }" % (method, variant, name, quoted)]
    if form in ("Enable", "Disable"):
        value = 1 if form == "Enable" else 0
        return ["  void %s() { AccessSwitch(%s, %s, %s, %d); }"
                % (method, variant, name, quoted, value)]
    if form == "BufferGet":
        block = "AccessGetText" if kind == "string" else "AccessGetData"
        return ["  void %s(char* buffer, int32_t size) {" % method,
                "    %s(%s, %s, %s, buffer, size);" % (block, variant, name, quoted),
                "  }"]
    if form == "BufferSet":
        return ["  void %s(const char* text) { AccessSetText(%s, %s, %s, text); }"
                % (method, variant, name, quoted)]
    if form == "CallbackSet":
        return ["  void %s(kvAPIplus_ProgressCallback callback) {" % method,
                "    AccessSetCallback(%s, %s, %s, callback);" % (variant, name, quoted),
                "  }"]
    raise AssertionError(form)


def render_members(rows, members, source):
    out = ["// Generated by tools/gen_wrapper_accessors.py from %s. Do not edit." % source,
           "//",
           "// The parameter members of kvAPIplus_Camera, included in the public",
           "// section of its class body."]
    by_row = {}
    for member in members:
        by_row.setdefault(id(member["row"]), []).append(member)
    for row in rows:  # one per parameter
        out.append("")
        out.append("  // %s: \"%s\", %s, %s" % (row["base"], row["param"], row["type"],
                                               row["variant"]))
        for member in by_row[id(row)]:
            out.extend(definition(member))
    return "\n".join(out) + "\n"


def render_list(members, source):
    out = ["// Generated by tools/gen_wrapper_accessors.py from %s. Do not edit." % source,
           "//",
           "// Every generated parameter member of kvAPIplus_Camera in class order:",
           "// X(form, type, variant, method, parameter, value getter); see the",
           "// generator for the tokens.",
           "#pragma once",
           "",
           "#define KVAPIPLUS_CAMERA_ACCESSOR_COUNT %d" % len(members),
           "",
           "#define KVAPIPLUS_CAMERA_ACCESSOR_LIST(X) \\"]
    for member in members:
        kind = member["row"]["type"]
        token = VALUE_TYPES[kind][1] if kind in VALUE_TYPES else BUFFER_TYPES[kind]
        getter = c_string(member["value_getter"]) if member["value_getter"] else "nullptr"
        out.append("  X(%s, %s, %s, %s, %s, %s) \\"
                   % (member["form"], token, member["variant"], member["method"],
                      c_string(member["param"]), getter))
    out.append("  /* end of list */")
    return "\n".join(out) + "\n"


def write(path, text):
    try:
        with open(path, "w", newline="\n") as f:
            f.write(text)
    except OSError as e:
        fail("cannot write %s: %s" % (path, e))


def main(argv):
    if len(argv) != 4:
        fail("usage: gen_wrapper_accessors.py <table .csv> <members .gen.h> <list .gen.h>")
    source, members_path, list_path = argv[1], argv[2], argv[3]
    rows = read_rows(source)
    parameters, members = check(rows)
    name = "API/wrapper/" + source.replace("\\", "/").rsplit("/", 1)[-1]
    write(members_path, render_members(parameters, members, name))
    write(list_path, render_list(members, name))


if __name__ == "__main__":
    main(sys.argv)
