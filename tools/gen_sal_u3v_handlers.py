#!/usr/bin/env python3
"""Generates the USB3 Vision sensor handler family.

Usage: gen_sal_u3v_handlers.py <sal_u3v_features.csv> <sal_features.csv>
                               <output SAL_U3V_Default_Handlers.gen.h>

The family table (Layers/SAL/B/sal_u3v_features.csv) lists the features of
the family in handler-table order with the group of handler kinds each one
has. This script checks it against the sensor-layer feature table (every
member must be a slot of that table, with the slot signature its kind
needs, and the family must cover the public slots in order), checks the
fixed kind counts and writes one handler per member, the capability
handlers, the enumeration set-and-probe pairs and the slot list of the fill.

Every fatal line carries the handler's name and a line constant holding the
line of its log statement in the generated file.
"""

import csv
import sys

# Group -> (operations in slot order, value type in sal_features.csv).
# i = increment read, p = increment presence; C is taken from the
# sensor-layer table (the capability slot of a feature that has one).
GROUPS = {
    "int_rw_inc": ("SQGmMi", "u32"),
    "int_rw_incp": ("SQGmMp", "u32"),
    "int_rw": ("SQG", "u32"),
    "ro_int_inc": ("GmMi", "u32"),
    "ro_int_incp": ("GmMp", "u32"),
    "ro_u64_incp": ("GmMp", "u64"),
    "f32_rw_range": ("SQGmM", "f32"),
    "f32_rw": ("SQG", "f32"),
    "ro_f32": ("G", "f32"),
    "text_ro": ("G", "text"),
    "text_rw": ("SG", "text"),
    "command": ("X", "none"),
    "enum": ("SQG", "u32"),
    "int_ro": ("G", "u32"),
}

GROUP_COUNTS = {
    "int_rw_inc": 12, "int_rw_incp": 21, "int_rw": 16, "ro_int_inc": 5,
    "ro_int_incp": 2, "ro_u64_incp": 1, "f32_rw_range": 14, "f32_rw": 1,
    "ro_f32": 1, "text_ro": 7, "text_rw": 1, "command": 6, "enum": 44,
    "int_ro": 14,
}
FEATURE_COUNT = 145

# Kinds of the generated members (enumeration set and probe excluded) and
# their required counts.
KIND_COUNTS = {
    "read_u32": 114, "read_u64": 1, "read_f32": 16, "read_text": 8,
    "write_text": 1, "min_u32": 40, "max_u32": 40, "min_u64": 1,
    "max_u64": 1, "min_f32": 14, "max_f32": 14, "inc_read": 17,
    "inc_presence": 24, "write_u32": 49, "write_f32": 15, "command": 6,
    "probe_u32": 49, "probe_f32": 15,
}
KIND_TOTAL = 425
ENUM_PAIR_COUNT = 44
CAPABILITY_COUNT = 108

SLOT_TOTAL = 621
SLOT_COUNTS = {"get": 139, "set": 109, "probe": 108, "capab": 108,
               "min": 55, "max": 55, "inc": 41, "command": 6}

# Slot function types of sal_features.csv by (operation, value type).
SLOT_TYPES = {
    ("S", "u32"): "SAL_SetU32Fn", ("S", "f32"): "SAL_SetF32Fn",
    ("S", "text"): "SAL_SetTextFn",
    ("Q", "u32"): "SAL_IsSettableU32Fn", ("Q", "f32"): "SAL_IsSettableF32Fn",
    ("G", "u32"): "SAL_GetU32Fn", ("G", "f32"): "SAL_GetF32Fn",
    ("G", "u64"): "SAL_GetU64Fn", ("G", "text"): "SAL_GetTextFn",
    ("m", "u32"): "SAL_GetU32Fn", ("m", "f32"): "SAL_GetF32Fn",
    ("m", "u64"): "SAL_GetU64Fn",
    ("M", "u32"): "SAL_GetU32Fn", ("M", "f32"): "SAL_GetF32Fn",
    ("M", "u64"): "SAL_GetU64Fn",
    ("i", "u32"): "SAL_GetU32Fn", ("p", "u32"): "SAL_GetU32Fn",
    ("p", "u64"): "SAL_GetU64Fn",
    ("X", "none"): "SAL_CommandFn", ("C", "u32"): "SAL_GetCapabFn",
    ("C", "f32"): "SAL_GetCapabFn",
}

FILE_NAME = "../Layers/SAL/B/SAL_U3V_Default_Handlers.gen"


class TableError(Exception):
    pass


def read_csv(path, expected):
    with open(path, newline="", encoding="utf-8") as handle:
        lines = [line for line in handle if not line.startswith("#")]
    reader = csv.DictReader(lines)
    if reader.fieldnames != expected:
        raise TableError("%s: header must be %s, found %s"
                         % (path, ",".join(expected), reader.fieldnames))
    rows = []
    for number, row in enumerate(reader, start=1):
        if any(row[key] is None for key in expected):
            raise TableError("%s: row %d: missing columns" % (path, number))
        rows.append({key: row[key].strip() for key in expected})
    return rows


def slot_member(op, name):
    return {"S": "Set%s", "Q": "Is%s_Settable", "C": "Get%s_Capab",
            "G": "Get%s", "m": "Get%s_Min", "M": "Get%s_Max",
            "i": "Get%s_Inc", "p": "Get%s_Inc", "X": "%s"}[op] % name


def csv_op(op):
    return "i" if op == "p" else op


def check(family, sal_rows):
    """Checks the family table; answers the members as (feature, group, op,
    value type) in slot order."""
    counts = {}
    seen = set()
    for row in family:
        if row["group"] not in GROUPS:
            raise TableError("%s: unknown group %s" % (row["feature"], row["group"]))
        if row["feature"] in seen:
            raise TableError("%s: listed twice" % row["feature"])
        seen.add(row["feature"])
        counts[row["group"]] = counts.get(row["group"], 0) + 1
    if len(family) != FEATURE_COUNT:
        raise TableError("%d features, expected %d" % (len(family), FEATURE_COUNT))
    if counts != GROUP_COUNTS:
        raise TableError("group counts %s differ from %s" % (counts, GROUP_COUNTS))

    public = [row for row in sal_rows if row["scope"] == "public"]
    if len(public) != len(family):
        raise TableError("the sensor-layer table has %d public rows, the family %d"
                         % (len(public), len(family)))
    members = []
    slot = 0
    for fam, sal in zip(family, public):
        name = fam["feature"]
        if sal["name"] != name:
            raise TableError("%s: the sensor-layer table has %s at this place"
                             % (name, sal["name"]))
        if int(sal["slot"]) != slot:
            raise TableError("%s: first slot %s, expected %d" % (name, sal["slot"], slot))
        ops, vtype = GROUPS[fam["group"]]
        if sal["type"] != vtype:
            raise TableError("%s: group %s needs type %s, the slot has %s"
                             % (name, fam["group"], vtype, sal["type"]))
        family_ops = [op for op in ops]
        if "C" in sal["ops"]:
            family_ops.insert(family_ops.index("G"), "C")
        if "".join(csv_op(op) for op in family_ops) != sal["ops"]:
            raise TableError("%s: group %s gives slots %s, the table has %s"
                             % (name, fam["group"], "".join(family_ops), sal["ops"]))
        for op in family_ops:
            if (op, vtype) not in SLOT_TYPES:
                raise TableError("%s: no slot signature for %s/%s" % (name, op, vtype))
            members.append((name, fam["group"], op, vtype))
            slot += 1
    if slot != SLOT_TOTAL:
        raise TableError("%d slots, expected %d" % (slot, SLOT_TOTAL))
    return members


def kind_of(group, op, vtype):
    if group == "enum" and op in "SQ":
        return "enum_" + op
    if op == "C":
        return "capability"
    if op == "X":
        return "command"
    if op == "G":
        return "read_" + vtype
    if op == "S":
        return "write_" + vtype
    if op == "Q":
        return "probe_" + vtype
    if op == "m":
        return "min_" + vtype
    if op == "M":
        return "max_" + vtype
    if op == "i":
        return "inc_read"
    return "inc_presence"


def slot_category(op):
    return {"G": "get", "S": "set", "Q": "probe", "C": "capab", "m": "min",
            "M": "max", "i": "inc", "p": "inc", "X": "command"}[op]


def check_counts(members):
    kinds = {}
    categories = {}
    for name, group, op, vtype in members:
        kind = kind_of(group, op, vtype)
        kinds[kind] = kinds.get(kind, 0) + 1
        cat = slot_category(op)
        categories[cat] = categories.get(cat, 0) + 1
    generated = {k: v for k, v in kinds.items()
                 if k not in ("enum_S", "enum_Q", "capability")}
    if generated != KIND_COUNTS or sum(generated.values()) != KIND_TOTAL:
        raise TableError("kind counts %s differ from %s" % (generated, KIND_COUNTS))
    if kinds.get("enum_S") != ENUM_PAIR_COUNT or kinds.get("enum_Q") != ENUM_PAIR_COUNT:
        raise TableError("%s enumeration pairs, expected %d"
                         % (kinds.get("enum_S"), ENUM_PAIR_COUNT))
    if kinds.get("capability") != CAPABILITY_COUNT:
        raise TableError("%s capability slots, expected %d"
                         % (kinds.get("capability"), CAPABILITY_COUNT))
    if categories != SLOT_COUNTS:
        raise TableError("slot counts %s differ from %s" % (categories, SLOT_COUNTS))


class Writer:
    """Collects lines; '@LINE' in a line marks a fatal statement whose line
    number the function's line constant must hold."""

    def __init__(self):
        self.lines = []

    def emit(self, text=""):
        self.lines.extend(text.split("\n"))


def fatal(call_text, handler):
    return ('    KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: SAL_U3V Expected '
            'U3V_GENCP_STAT_SUCCESS: onGEN_API.%s in:%s %%s/Line:%%d\\n", "%s", @LINE);'
            % (call_text, FILE_NAME, handler))


def plain_fatal(handler):
    return ('    KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:%s '
            '%%s/Line:%%d\\n", "%s", @LINE);' % (FILE_NAME, handler))


C_TYPES = {"u32": "uint32_t", "u64": "uint64_t", "f32": "float"}


def trace_value(member, vtype, expr):
    if vtype == "f32":
        return ('  KV_LOG(KV_DL_TRACE, "SAL_DefH_U3V_API %s Value:%%f \\n", '
                'static_cast<double>(%s));' % (member, expr))
    return ('  KV_LOG(KV_DL_TRACE, "SAL_DefH_U3V_API %s Value:%%d \\n", '
            'static_cast<int>(static_cast<uint32_t>(%s)));' % (member, expr))


def has_range(group):
    """Whether the group's features have minimum and maximum members."""
    ops = GROUPS[group][0]
    return "m" in ops and "M" in ops


def handler(name, group, op, vtype):
    """Body lines of one member (without its line constant)."""
    member = slot_member(op, name)
    fn = "SAL_DefH_U3V_API_" + member
    key = "FGenTL_FID_" + name
    kind = kind_of(group, op, vtype)
    out = []
    add = out.append
    presence = ("  if (api.CheckRegisterExists(%s) != 0) return GC_ERR_INVALID_ADDRESS;"
                % key)
    fail = ["  if (status != 0) {", None, "    return U3V_StatusToGCError(status);",
            "  }"]

    def failure(call_text):
        lines = list(fail)
        lines[1] = fatal(call_text, fn)
        return lines

    if kind == "capability":
        add("int32_t %s(SAL_Context*, uint32_t* capability) {" % fn)
        add("  *capability = 0;")
        add("  return GC_ERR_SUCCESS;")
        add("}")
        return out
    if kind.startswith("read_") and vtype != "text":
        add("int32_t %s(SAL_Context* ctx, %s* value) {" % (fn, C_TYPES[vtype]))
        add(trace_value(member, vtype, "*value"))
        add("  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);")
        add(presence)
        call = {"u32": "GetValue32", "u64": "GetValue64", "f32": "GetValueFloat"}[vtype]
        add("  const uint32_t status = api.%s(%s, value);" % (call, key))
        out.extend(failure("%s(%s, value)" % (call, key)))
    elif kind == "read_text":
        add("int32_t %s(SAL_Context* ctx, char* string, size_t string_size) {" % fn)
        add('  KV_LOG(KV_DL_TRACE, "SAL:%s Value:%%.*s\\n", static_cast<int>(string_size), '
            'string);' % member)
        add("  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);")
        add(presence)
        add("  uint64_t result_size = 0;")
        add("  const uint32_t status = api.GetValueString(%s, string, "
            "static_cast<int32_t>(string_size), &result_size);" % key)
        out.extend(failure("GetValueString(%s, string, (int)string_size, &result_size)"
                           % key))
    elif kind == "write_text":
        add("int32_t %s(SAL_Context* ctx, const char* string, size_t size) {" % fn)
        add('  KV_LOG(KV_DL_TRACE, "SAL:%s Value:%%.*s\\n", static_cast<int>(size), string);'
            % member)
        add("  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);")
        add(presence)
        add("  const uint32_t status = api.SetValueString(%s, string, "
            "static_cast<uint32_t>(size));" % key)
        out.extend(failure("SetValueString(%s, string, (unsigned int)size)" % key))
    elif kind.startswith("min_") or kind.startswith("max_"):
        ctype = C_TYPES[vtype]
        call = ("GetMin" if op == "m" else "GetMax") + {
            "u32": "Uint32", "u64": "Uint64", "f32": "Float"}[vtype]
        add("int32_t %s(SAL_Context* ctx, %s* value) {" % (fn, ctype))
        add(trace_value(member, vtype, "*value"))
        add("  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);")
        add("  %s val = 0;" % ctype)
        add(presence)
        add("  const uint32_t status = api.%s(%s, &val);" % (call, key))
        out.extend(failure("%s(%s, &val)" % (call, key)))
        add("  *value = val;")
    elif kind == "inc_read":
        add("int32_t %s(SAL_Context* ctx, uint32_t* value) {" % fn)
        add(trace_value(member, vtype, "*value"))
        add("  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);")
        add(presence)
        add("  const uint32_t status = api.GetInc32(%s, value);" % key)
        out.extend(failure("GetInc32(%s, value)" % key))
    elif kind == "inc_presence":
        # The register list has no increment of its own for these features:
        # the presence of the value register is the whole answer, and the
        # caller's storage stays as it was.
        add("int32_t %s(SAL_Context* ctx, %s* value) {" % (fn, C_TYPES[vtype]))
        add(trace_value(member, vtype, "*value"))
        add("  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);")
        add(presence)
    elif kind in ("write_u32", "write_f32"):
        ctype = C_TYPES[vtype]
        call = "SetValue32" if vtype == "u32" else "SetValueFloat"
        add("int32_t %s(SAL_Context* ctx, %s value) {" % (fn, ctype))
        add(trace_value(member, vtype, "value"))
        if has_range(group):
            # A value outside the range the camera's own limit registers
            # report (or a float that is not a number) is refused with -1019
            # before anything is written; a range the camera does not report
            # leaves the value to the camera.
            add("  const int32_t range = sal_common::RefuseOutsideRange(ctx, value, "
                "&SAL_DefH_U3V_API_Get%s_Min, &SAL_DefH_U3V_API_Get%s_Max, \"%s\");"
                % (name, name, fn))
            add("  if (range != GC_ERR_SUCCESS) return range;")
        add("  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);")
        add("  const uint32_t status = api.%s(%s, value);" % (call, key))
        out.extend(failure("%s(%s, value)" % (call, key)))
        add("  ctx->definition.%s.value = value;" % name)
    elif kind == "command":
        add("int32_t %s(SAL_Context* ctx) {" % fn)
        add('  KV_LOG(KV_DL_TRACE, "SAL_DefH_U3V_API Command %s Executed\\n");' % member)
        add("  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);")
        add(presence)
        add("  const uint32_t status = api.SetValue32(%s, 1);" % key)
        out.extend(failure("SetValue32(%s, 1)" % key))
    elif kind in ("probe_u32", "probe_f32"):
        ctype = C_TYPES[vtype]
        skey = "%s + SAL_U3V_SETTABLE_OFFSET" % key
        add("int32_t %s(SAL_Context* ctx, %s value) {" % (fn, ctype))
        add(trace_value(member, vtype, "value"))
        add("  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);")
        add("  if (api.CheckRegisterExists(%s) != 0) return KVGC_ERR_PARAM_NOT_SETTABLE;"
            % skey)
        if vtype == "u32":
            add("  const uint32_t status = api.SetSettable(%s, value, 0.0f);" % skey)
            text = "SetSettable(%s_Settable, value, 0)" % key
        else:
            add("  const uint32_t status = api.SetSettable(%s, 0, value);" % skey)
            text = "SetSettable(%s_Settable, 0, value)" % key
        out.extend(failure(text))
    elif kind == "enum_Q":
        skey = "%s + SAL_U3V_SETTABLE_OFFSET" % key
        add("int32_t %s(SAL_Context* ctx, uint32_t value) {" % fn)
        add("  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);")
        add("  if (api.CheckRegisterExists(%s) == 0) {" % skey)
        add("    const uint32_t status = api.SetSettable(%s, value, 0.0f);" % skey)
        add("    if (status != 0) {")
        add("  " + fatal("SetSettable(%s_Settable, value, 0)" % key, fn))
        add("      return U3V_StatusToGCError(status);")
        add("    }")
        add("    return GC_ERR_SUCCESS;")
        add("  }")
        add(presence)
        add("  if (!api.IsEnumEntryValid(%s, value)) return KVGC_ERR_PARAM_NOT_SETTABLE;" % key)
    elif kind == "enum_S":
        add("int32_t %s(SAL_Context* ctx, uint32_t value) {" % fn)
        add(trace_value(member, vtype, "value"))
        add("  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);")
        add(presence)
        add("  const int32_t probe = SAL_DefH_U3V_API_Is%s_Settable(ctx, value);" % name)
        add("  if (probe != GC_ERR_SUCCESS) {")
        add(plain_fatal(fn).replace("@LINE", "@LINE2"))
        add("    return probe;")
        add("  }")
        add("  const uint32_t status = api.SetValue32(%s, value);" % key)
        out.extend(failure("SetValue32(%s, value)" % key))
        add("  ctx->definition.%s.value = value;" % name)
    else:
        raise TableError("no template for %s" % kind)
    add("  return GC_ERR_SUCCESS;")
    add("}")
    return out


def generate(members):
    lines = []
    emit = lines.append
    emit("// Generated from Layers/SAL/B/sal_u3v_features.csv by "
         "tools/gen_sal_u3v_handlers.py. Do not edit.")
    emit("// Included once, by Layers/SAL/B/SAL_U3V_Default_Handlers.cpp.")
    emit("#pragma once")
    emit("")
    categories = {}
    for _, _, op, _ in members:
        cat = slot_category(op)
        categories[cat] = categories.get(cat, 0) + 1
    for cat in ("get", "set", "probe", "capab", "min", "max", "inc", "command"):
        emit("inline constexpr int SAL_U3V_GENERATED_%s_SLOTS = %d;"
             % (cat.upper(), categories[cat]))
    emit("inline constexpr int SAL_U3V_GENERATED_SLOTS = %d;" % len(members))
    emit("")
    # Probes come before the enumeration setters that call them, and the
    # limit readers before the writers that check a value against them: the
    # slot order puts Is<F>_Settable, Get<F>_Min and Get<F>_Max after
    # Set<F>, so declare first.
    for name, group, op, vtype in members:
        if group == "enum" and op == "Q":
            emit("int32_t SAL_DefH_U3V_API_Is%s_Settable(SAL_Context* ctx, uint32_t value);"
                 % name)
        if op in ("m", "M") and has_range(group) and "S" in GROUPS[group][0]:
            emit("int32_t SAL_DefH_U3V_API_%s(SAL_Context* ctx, %s* value);"
                 % (slot_member(op, name), C_TYPES[vtype]))
    emit("")
    for name, group, op, vtype in members:
        member = slot_member(op, name)
        body = handler(name, group, op, vtype)
        const_names = []
        if any("@LINE2" in line for line in body):
            const_names.append(("@LINE2", "kLineProbe_" + member))
        if any("@LINE)" in line or "@LINE;" in line or "@LINE" in line.replace("@LINE2", "")
               for line in body):
            const_names.append(("@LINE", "kLine_" + member))
        const_at = {}
        for marker, const in const_names:
            const_at[marker] = len(lines)
            emit("@CONST %s %s" % (marker, const))
        start = len(lines)
        for line in body:
            emit(line)
        for marker, const in const_names:
            target = None
            for index in range(start, len(lines)):
                text = lines[index]
                if marker == "@LINE" and "@LINE" in text.replace("@LINE2", ""):
                    target = index
                    lines[index] = text.replace("@LINE)", const + ")")
                    break
                if marker == "@LINE2" and "@LINE2" in text:
                    target = index
                    lines[index] = text.replace("@LINE2", const)
                    break
            lines[const_at[marker]] = ("constexpr int %s = %d;" % (const, target + 1))
        emit("")
    emit("#define SAL_U3V_GENERATED_SLOT_LIST(X) \\")
    names = [slot_member(op, name) for name, _, op, _ in members]
    for name in names[:-1]:
        emit("  X(%s) \\" % name)
    emit("  X(%s)" % names[-1])
    emit("")
    for line in lines:
        if "@" in line and not line.startswith("//"):
            raise TableError("unresolved marker in: %s" % line)
    return "\n".join(lines)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: gen_sal_u3v_handlers.py <sal_u3v_features.csv> "
                         "<sal_features.csv> <out.gen.h>\n")
        return 2
    try:
        family = read_csv(argv[1], ["feature", "group"])
        sal_rows = read_csv(argv[2], ["slot", "name", "kind", "type", "ops", "scope", "flags"])
        members = check(family, sal_rows)
        check_counts(members)
        text = generate(members)
    except (TableError, OSError, ValueError) as error:
        sys.stderr.write("gen_sal_u3v_handlers.py: %s\n" % error)
        return 1
    try:
        with open(argv[3], "w", encoding="utf-8") as handle:
            handle.write(text)
    except OSError as error:
        sys.stderr.write("gen_sal_u3v_handlers.py: %s\n" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
