#!/usr/bin/env python3
"""Generates the wrapper's table of return-code texts from its data file.

Usage: gen_wrapper_error_texts.py <kvAPIplus_ErrorTexts.csv> <kvApiCodes.h>
                                  <kvProcCodes.def> <texts .gen.h>
                                  <code list .gen.h>

The data file (API/wrapper/kvAPIplus_ErrorTexts.csv) holds one row per
return code, in table order, with the columns

  code   the return code, decimal
  name   its enumerator name (KV_... of the camera API, KVPR_... of the
         image-processing library)
  text   the code's text

The enumerators themselves are defined once elsewhere: the camera API's in
Include/kvFAPI/kvApiCodes.h, the image-processing library's in
API/kvProc/kvProcCodes.def. This tool defines no name; it checks the table
against both definitions and writes
- the texts file: the {code, text} rows of the wrapper's text table;
- the code list (kvAPIplus_ReturnCodeList.gen.h, usable from C and C++):
  KVAPIPLUS_RETURN_CODE_LIST(X), one X(name, code, "text") per row in table
  order, and KVAPIPLUS_RETURN_CODE_COUNT; the return-code list of the
  enumeration tables (tools/gen_wrapper_enumerations.py) is made of it.

Checks, before anything is written: the row count (118); every name is
defined once with the row's code, and every defined code has its row; the
camera API rows come first, in ascending order of code, the KVPR_ rows last,
in ascending order; code 0 has exactly two rows, KV_OK first; no row holds a
code of the gaps (37, 62 to 99, 102, 110, 122 to 200, 206 to 1000, 1015 to
1019); texts are non-empty printable ASCII. A failed check prints why and
exits with status 1, so the build stops.
"""

import csv
import re
import sys

ROW_COUNT = 118
COLUMNS = ["code", "name", "text"]

GAPS = [(37, 37), (62, 99), (102, 102), (110, 110), (122, 200), (206, 1000),
        (1015, 1019)]
KV_PREFIX = "KV_"
KVPR_PREFIX = "KVPR_"


def fail(message):
    sys.stderr.write("gen_wrapper_error_texts.py: %s\n" % message)
    sys.exit(1)


def read_text(path):
    try:
        with open(path, newline="") as f:
            return f.read()
    except OSError as e:
        fail("cannot read %s: %s" % (path, e))


def read_definitions(text, pattern, source):
    names = {}
    for match in re.finditer(pattern, text, re.MULTILINE):
        name, value = match.group(1), int(match.group(2))
        if name in names:
            fail("%s defines %s twice" % (source, name))
        names[name] = value
    if not names:
        fail("%s defines no return code" % source)
    return names


def read_rows(path):
    lines = read_text(path).splitlines()
    parsed = list(csv.reader(lines))
    if not parsed or parsed[0] != COLUMNS:
        fail("%s: the first line must be %s" % (path, ",".join(COLUMNS)))
    rows = []
    for number, fields in enumerate(parsed[1:], 2):
        where = "%s:%d" % (path, number)
        if len(fields) != len(COLUMNS):
            fail("%s: expected %d fields, found %d" % (where, len(COLUMNS), len(fields)))
        code_text, name, text = fields
        if not re.fullmatch(r"-?[0-9]+", code_text):
            fail("%s: code %r is not a decimal number" % (where, code_text))
        if not re.fullmatch(r"[A-Z][A-Z0-9_]*", name):
            fail("%s: name %r is not an enumerator name" % (where, name))
        if not text or any(not (" " <= c <= "~") for c in text):
            fail("%s: the text must be non-empty printable ASCII" % where)
        rows.append({"code": int(code_text), "name": name, "text": text, "where": where})
    return rows


def in_gap(code):
    return any(low <= code <= high for low, high in GAPS)


def check(rows, api_codes, proc_codes):
    if len(rows) != ROW_COUNT:
        fail("%d rows, expected %d" % (len(rows), ROW_COUNT))

    seen = set()
    for row in rows:
        name, code, where = row["name"], row["code"], row["where"]
        if name in seen:
            fail("%s: %s has a second row" % (where, name))
        seen.add(name)
        if name.startswith(KVPR_PREFIX):
            defined, source = proc_codes, "kvProcCodes.def"
        elif name.startswith(KV_PREFIX):
            defined, source = api_codes, "kvApiCodes.h"
        else:
            fail("%s: %s is neither a KV_ nor a KVPR_ name" % (where, name))
        if name not in defined:
            fail("%s: %s is not defined in %s" % (where, name, source))
        if defined[name] != code:
            fail("%s: %s is %d in %s, the row says %d"
                 % (where, name, defined[name], source, code))
        if in_gap(code):
            fail("%s: code %d lies in a gap and has no row" % (where, code))

    for defined, source in ((api_codes, "kvApiCodes.h"), (proc_codes, "kvProcCodes.def")):
        for name in sorted(set(defined) - seen):
            fail("%s defines %s (%d), which has no row" % (source, name, defined[name]))

    zero_rows = [row["name"] for row in rows if row["code"] == 0]
    if zero_rows != ["KV_OK", "KVPR_OK"]:
        fail("code 0 must have the rows KV_OK and KVPR_OK in this order, found %s"
             % ", ".join(zero_rows))

    # The camera API's rows first, then the KVPR_ rows, each range ascending.
    kvpr_started = False
    previous = None
    for row in rows:
        is_kvpr = row["name"].startswith(KVPR_PREFIX)
        if is_kvpr and not kvpr_started:
            kvpr_started, previous = True, None
        elif not is_kvpr and kvpr_started:
            fail("%s: %s follows the KVPR_ rows" % (row["where"], row["name"]))
        if previous is not None and row["code"] <= previous:
            fail("%s: code %d does not ascend after %d" % (row["where"], row["code"], previous))
        previous = row["code"]


def c_string(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def render(rows, source):
    out = []
    out.append("// Generated by tools/gen_wrapper_error_texts.py from %s. Do not edit." % source)
    out.append("//")
    out.append("// KVAPIPLUS_ERROR_TEXT_ROWS: the initialisers of the return-code text")
    out.append("// table, one {code, text} per row in table order; the name stands in the")
    out.append("// comment.")
    out.append("#pragma once")
    out.append("")
    out.append("#define KVAPIPLUS_ERROR_TEXT_ROW_COUNT %d" % len(rows))
    out.append("")
    out.append("#define KVAPIPLUS_ERROR_TEXT_ROWS \\")
    for row in rows:
        out.append("  /* %s */ {%d, %s}, \\" % (row["name"], row["code"], c_string(row["text"])))
    out.append("  /* end */")
    out.append("")
    return "\n".join(out)


def render_list(rows, source):
    out = []
    out.append("/* Generated by tools/gen_wrapper_error_texts.py from %s. Do not edit." % source)
    out.append(" *")
    out.append(" * KVAPIPLUS_RETURN_CODE_LIST(X): every return code in table order as")
    out.append(" * X(name, code, \"text\"); the names are defined in")
    out.append(" * Include/kvFAPI/kvApiCodes.h and API/kvProc/kvProcCodes.def. */")
    out.append("#pragma once")
    out.append("")
    out.append("#define KVAPIPLUS_RETURN_CODE_COUNT %d" % len(rows))
    out.append("")
    out.append("#define KVAPIPLUS_RETURN_CODE_LIST(X) \\")
    for row in rows:
        out.append("  X(%s, %d, %s) \\" % (row["name"], row["code"], c_string(row["text"])))
    out.append("  /* end of list */")
    out.append("")
    return "\n".join(out)


def write(path, text):
    try:
        with open(path, "w") as f:
            f.write(text)
    except OSError as e:
        fail("cannot write %s: %s" % (path, e))


def main(argv):
    if len(argv) != 6:
        sys.stderr.write(__doc__)
        return 2
    data, api_header, proc_def, target, list_target = argv[1:]
    api_codes = read_definitions(read_text(api_header),
                                 r"^\s*(KV_[A-Z0-9_]+)\s*=\s*(-?[0-9]+)\s*,", api_header)
    proc_codes = read_definitions(read_text(proc_def),
                                  r"^\s*KVPR_CODE\(\s*(KVPR_[A-Z0-9_]+)\s*,\s*(-?[0-9]+)\s*\)",
                                  proc_def)
    rows = read_rows(data)
    check(rows, api_codes, proc_codes)
    source = "API/wrapper/kvAPIplus_ErrorTexts.csv"
    write(target, render(rows, source))
    write(list_target, render_list(rows, source))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
