#!/usr/bin/env python3
"""Generates the named constants of the camera API's enumerated parameters.

Usage: gen_wrapper_enumerations.py <kvAPIplus_Enumerations.csv>
           <kvApi.h> <kvApiTypes.h> <kvApiCodes.h> <kv_log.h>
           <constants .gen.h> <tables .gen.h>

The data file (API/wrapper/kvAPIplus_Enumerations.csv) holds lists 0 to 63,
one row per constant, each list's rows together and in list order; lines
starting with "#" are comments. Its columns:

  list         the list number
  name         the constant's name
  value        its value, a decimal 32-bit signed integer
  description  the constant's text for people, kept exactly as written
               (leading and trailing blanks included); "\\t" stands for a
               tab, "\\xHH" for the byte HH and "\\\\" for a backslash

List 64, the return codes, is not in this file: its rows are those of
API/wrapper/kvAPIplus_ErrorTexts.csv, which tools/gen_wrapper_error_texts.py
writes as KVAPIPLUS_RETURN_CODE_LIST (kvAPIplus_ReturnCodeList.gen.h); the
constants themselves stand in Include/kvFAPI/kvApiCodes.h and
API/kvProc/kvProcCodes.def.

Outputs:
- the constants header, public and usable from C and C++: it includes the
  public camera API header and the return-code list, defines the constants of
  every list that no public header defines yet (one anonymous enum per list),
  and declares one description table per list ({name, value, description}
  rows in list order, with C linkage) and the table of the 65 lists.
- the tables file: the definitions of those tables, included by one source
  file of the wrapper (kvAPIplus_Enumerations.cpp). The rows name their
  constants, so every name must be defined when they are compiled.

A few lists are defined by the camera API's public headers already (the
image formats, the colour filter arrays, the buffer policies, the open
selectors and the data signs in kvApi.h, the value types in kvApiTypes.h):
their rows must agree with the header's enumeration, name by name, value by
value and in order, and the generator defines nothing for them. The debug
levels have a private copy in platform/kv_log.h, which must agree as well.

Checks, before anything is written: every list is there with its row count
(LISTS), its rows together and the lists in ascending order; names are
identifiers, unique over all lists, and (outside the lists defined by a
header) defined by none of the headers; values are unique within a list;
the pattern lists follow their pattern (PATTERNS); the known oddities hold
(list 59 has KV_US_NONE = 999 in fourth place, list 9 holds 1, 2 and 4, list
53 has one row, list 30 carries its dash byte); descriptions are printable
ASCII or tabs, other bytes written as "\\xHH". A failed check prints why and
exits with status 1, so the build stops.
"""

import csv
import re
import sys

COLUMNS = ["list", "name", "value", "description"]

# The lists: number, identifier (kvAPIplus_Enum<identifier> is the list's
# description table), title, row count, and the header that defines the
# constants already (None: this generator defines them).
RETURN_CODES = "return codes"
LISTS = [
    (0, "Downsampling", "Downsampling", 11, None),
    (1, "TestPatternGenerator", "Test-pattern generator", 3, None),
    (2, "VersionSelector", "Version selector", 9, None),
    (3, "TestPattern", "Test pattern", 12, None),
    (4, "DecimationPattern", "Decimation pattern", 2, None),
    (5, "BinningPattern", "Binning pattern", 2, None),
    (6, "BinningSelector", "Binning selector", 3, None),
    (7, "BinningMode", "Binning mode", 2, None),
    (8, "DecimationSelector", "Decimation selector", 3, None),
    (9, "SensorTaps", "Sensor taps", 3, None),
    (10, "BitDepth", "Bit depth", 11, None),
    (11, "DebugLevel", "Debug level", 6, None),
    (12, "ImageFormat", "Image format", 19, "kvApi.h"),
    (13, "ColorFilterArray", "Colour filter array", 15, "kvApi.h"),
    (14, "ImageSequenceType", "Image sequence type", 2, None),
    (15, "BufferPolicy", "Buffer policy", 2, "kvApi.h"),
    (16, "TriggerSource", "Trigger source", 6, None),
    (17, "TriggerSelector", "Trigger selector", 8, None),
    (18, "TriggerOverlap", "Trigger overlap", 3, None),
    (19, "AcquisitionTimingMode", "Acquisition timing mode", 3, None),
    (20, "TransportDataTarget", "Transport data target", 4, None),
    (21, "InputSelectorByPin", "Input selector by connector pin", 6, None),
    (22, "OutputSelectorByPin", "Output selector by connector pin", 6, None),
    (23, "InputMode", "Input mode", 3, None),
    (24, "InputPort", "Input port", 12, None),
    (25, "OutputMode", "Output mode", 19, None),
    (26, "OutputPort", "Output port", 12, None),
    (27, "MetadataSampling", "Metadata sampling", 5, None),
    (28, "LedMode", "LED mode", 10, None),
    (29, "LedSelector", "LED selector", 5, None),
    (30, "CounterSelector", "Counter selector", 8, None),
    (31, "TimestampResetMode", "Time-stamp reset mode", 2, None),
    (32, "TimestampResetSource", "Time-stamp reset source", 38, None),
    (33, "ValueType", "Value type", 7, "kvApiTypes.h"),
    (34, "Switch", "Switch", 2, None),
    (35, "TemperatureSelector", "Temperature selector", 9, None),
    (36, "TemperatureControlMode", "Temperature control mode", 3, None),
    (37, "TemperatureElement", "Temperature element", 4, None),
    (38, "OutputBitPacking", "Output bit packing", 2, None),
    (39, "DownsamplingType", "Downsampling type", 2, None),
    (40, "ExposureTimeSelector", "Exposure time selector", 5, None),
    (41, "InterlineExposureMode", "Interline exposure mode", 2, None),
    (42, "GainSelector", "Gain selector", 9, None),
    (43, "ShutterType", "Shutter type", 3, None),
    (44, "ColorManagement", "Colour management", 3, None),
    (45, "ColorManagementIntent", "Colour management intent", 4, None),
    (46, "OpenSelector", "Open selector", 4, "kvApi.h"),
    (47, "LensFeature", "Lens feature", 6, None),
    (48, "SensorFeature", "Sensor feature", 14, None),
    (49, "SensorMode", "Sensor mode", 16, None),
    (50, "ImageArea", "Image area", 2, None),
    (51, "SensorOutputChannels", "Sensor output channels", 7, None),
    (52, "DefectCorrectionList", "Defect correction list", 3, None),
    (53, "AcquisitionStatus", "Acquisition status", 1, None),
    (54, "RegionsGeometry", "Regions geometry", 3, None),
    (55, "DataPipeUnit", "Data pipe unit", 2, None),
    (56, "DataPipeProcessor", "Data pipe processor", 6, None),
    (57, "DataPipeParameter", "Data pipe parameter", 8, None),
    (58, "DataPipeParameterValue", "Data pipe parameter value", 13, None),
    (59, "UserSetPreset", "User-set preset", 27, None),
    (60, "DualAdcMode", "Dual ADC mode", 3, None),
    (61, "ProbeSelector", "Probe selector", 19, None),
    (62, "TofReadoutMode", "ToF readout mode", 5, None),
    (63, "DataSign", "Data sign", 3, "kvApi.h"),
    (64, "ReturnCode", "Return codes", 118, RETURN_CODES),
]

# Private copies of a list's constants that must agree with it.
PRIVATE_COPIES = {11: "kv_log.h"}

# Lists made by a pattern: the number in the name is the value, and the
# description is the pattern filled with it.
PATTERNS = {
    10: (r"KV_BPP_([0-9]+)", "%d bit per pixel"),
    24: (r"KV_GPI_PORT([0-9]+)", "GPI port %d"),
    26: (r"KV_GPO_PORT([0-9]+)", "GPO port %d"),
    29: (r"KV_LED_SEL([0-9]+)", "LED %d"),
    49: (r"KV_SENS_MD([0-9]+)", "Sensor mode number %d"),
    51: (r"KV_CHANN_CNT([0-9]+)", "%d sensor readout channels."),
}

# The dash byte that joins the two halves of one counter description.
DASHED = ("KV_CNT_SEL_FRAME_MISSED_TRIGGER_DUETO_OVERLAP", b"\x96")


def fail(message):
    sys.stderr.write("gen_wrapper_enumerations.py: %s\n" % message)
    sys.exit(1)


def read_text(path):
    try:
        with open(path, newline="", encoding="ascii") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as e:
        fail("cannot read %s: %s" % (path, e))


def decode(text, where):
    """The description's bytes: escapes resolved, everything else printable
    ASCII."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            rest = text[i + 1:]
            if rest.startswith("t"):
                out.append(9)
                i += 2
            elif rest.startswith("\\"):
                out.append(92)
                i += 2
            elif re.match(r"x[0-9A-Fa-f]{2}", rest):
                out.append(int(rest[1:3], 16))
                i += 4
            else:
                fail("%s: unknown escape in the description at %r" % (where, text[i:i + 4]))
            continue
        if not (" " <= c <= "~"):
            fail("%s: the description holds %r; write other bytes as \\xHH" % (where, c))
        out.append(ord(c))
        i += 1
    return bytes(out)


def read_rows(path):
    lines = read_text(path).splitlines()
    numbered = [(n, line) for n, line in enumerate(lines, 1)
                if line.strip() and not line.startswith("#")]
    if not numbered or next(csv.reader([numbered[0][1]])) != COLUMNS:
        fail("%s: the first line that is no comment must be %s" % (path, ",".join(COLUMNS)))
    rows = []
    for number, line in numbered[1:]:
        where = "%s:%d" % (path, number)
        fields = next(csv.reader([line]))
        if len(fields) != len(COLUMNS):
            fail("%s: expected %d fields, found %d" % (where, len(COLUMNS), len(fields)))
        list_text, name, value_text, description = fields
        if not re.fullmatch(r"[0-9]+", list_text):
            fail("%s: list %r is not a list number" % (where, list_text))
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            fail("%s: name %r is not an identifier" % (where, name))
        if not re.fullmatch(r"-?[0-9]+", value_text):
            fail("%s: value %r is not a decimal number" % (where, value_text))
        value = int(value_text)
        if not -2 ** 31 <= value < 2 ** 31:
            fail("%s: value %d does not fit 32 bits" % (where, value))
        rows.append({"list": int(list_text), "name": name, "value": value,
                     "description": decode(description, where), "where": where})
    return rows


def enum_block(text, name):
    """The (name, value) pairs of the enumeration in text that defines name,
    in order, or None when text does not define it."""
    match = re.search(r"\b%s\s*=" % re.escape(name), text)
    if match is None:
        return None
    start = text.rfind("{", 0, match.start())
    end = text.find("}", match.end())
    block = re.sub(r"//[^\n]*|/\*.*?\*/", "", text[start + 1:end], flags=re.S)
    return [(m.group(1), int(m.group(2)))
            for m in re.finditer(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(-?[0-9]+)", block)]


def defines(text, name):
    return re.search(r"\b%s\s*=|#\s*define\s+%s\b" % (re.escape(name), re.escape(name)),
                     text) is not None


def check_agrees(number, rows, text, source):
    wanted = [(row["name"], row["value"]) for row in rows]
    found = enum_block(text, rows[0]["name"])
    if found is None:
        fail("list %d: %s does not define %s" % (number, source, rows[0]["name"]))
    if found != wanted:
        missing = [pair for pair in wanted if pair not in found]
        extra = [pair for pair in found if pair not in wanted]
        detail = "; ".join(
            part for part in (
                "the list has %s" % ", ".join("%s = %d" % p for p in missing) if missing else "",
                "%s has %s" % (source, ", ".join("%s = %d" % p for p in extra)) if extra else "",
                "the order differs" if not missing and not extra else "")
            if part)
        fail("list %d disagrees with %s: %s" % (number, source, detail))


def check(rows, headers):
    by_list = {}
    order = []
    for row in rows:
        number = row["list"]
        if order and order[-1] == number:
            by_list[number].append(row)
            continue
        if number in by_list:
            fail("%s: a row of list %d stands apart from its list" % (row["where"], number))
        if order and number < order[-1]:
            fail("%s: list %d stands after list %d" % (row["where"], number, order[-1]))
        by_list[number] = [row]
        order.append(number)

    known = {entry[0]: entry for entry in LISTS}
    for number in by_list:
        if number not in known or known[number][4] == RETURN_CODES:
            fail("%s: there is no list %d in this file" % (by_list[number][0]["where"], number))
    for number, _, _, count, source in LISTS:
        if source == RETURN_CODES:
            continue
        found = len(by_list.get(number, []))
        if found != count:
            fail("list %d: %d rows, expected %d" % (number, found, count))

    seen = {}
    for row in rows:
        if row["name"] in seen:
            fail("%s: %s is in list %d already" % (row["where"], row["name"], seen[row["name"]]))
        seen[row["name"]] = row["list"]
    for number, list_rows in by_list.items():
        values = {}
        for row in list_rows:
            if row["value"] in values:
                fail("%s: %s has the value %d of %s"
                     % (row["where"], row["name"], row["value"], values[row["value"]]))
            values[row["value"]] = row["name"]

    for number, _, _, _, source in LISTS:
        if source == RETURN_CODES:
            continue
        list_rows = by_list[number]
        if source is not None:
            check_agrees(number, list_rows, headers[source], source)
            continue
        for row in list_rows:
            for header, text in headers.items():
                if header == PRIVATE_COPIES.get(number):
                    continue
                if defines(text, row["name"]):
                    fail("%s: %s is defined in %s already; the list must say so"
                         % (row["where"], row["name"], header))
        if number in PRIVATE_COPIES:
            check_agrees(number, list_rows, headers[PRIVATE_COPIES[number]],
                         PRIVATE_COPIES[number])

    for number, (pattern, text) in PATTERNS.items():
        for row in by_list[number]:
            match = re.fullmatch(pattern, row["name"])
            if match is None or int(match.group(1)) != row["value"]:
                fail("%s: %s = %d does not follow the pattern %s"
                     % (row["where"], row["name"], row["value"], pattern))
            if row["description"] != (text % row["value"]).encode():
                fail("%s: the description of %s must be %r" % (row["where"], row["name"],
                                                               text % row["value"]))

    presets = by_list[59]
    if (presets[3]["name"], presets[3]["value"]) != ("KV_US_NONE", 999):
        fail("list 59: the fourth row must be KV_US_NONE = 999, found %s = %d"
             % (presets[3]["name"], presets[3]["value"]))
    taps = [row["value"] for row in by_list[9]]
    if taps != [1, 2, 4]:
        fail("list 9 must hold 1, 2 and 4, found %s" % ", ".join(map(str, taps)))
    if len(by_list[53]) != 1:
        fail("list 53 must have one row")
    dashed = [row for row in by_list[30] if row["name"] == DASHED[0]]
    if not dashed or DASHED[1] not in dashed[0]["description"]:
        fail("list 30: the description of %s must carry its dash byte 0x96" % DASHED[0])
    return by_list


def c_string(data):
    out = []
    for byte in data:
        c = chr(byte)
        if c == '"' or c == "\\":
            out.append("\\" + c)
        elif byte == 9:
            out.append("\\t")
        elif " " <= c <= "~":
            out.append(c)
        else:
            out.append("\\%03o" % byte)
    return '"%s"' % "".join(out)


def table_name(identifier):
    return "kvAPIplus_Enum" + identifier


INCLUDE_OF = {"kvApi.h": "Include/kvFAPI/kvApi.h", "kvApiTypes.h": "Include/kvFAPI/kvApiTypes.h",
              RETURN_CODES: "Include/kvFAPI/kvApiCodes.h and API/kvProc/kvProcCodes.def"}


def render_header(by_list, source):
    out = [
        "/* Generated by tools/gen_wrapper_enumerations.py from %s" % source,
        " * and the return-code list. Do not edit.",
        " *",
        " * The named constants of the camera API's enumerated parameters, in 65",
        " * numbered lists, and one description table per list. Usable from C and",
        " * C++. Constants that the camera API's public headers define already are",
        " * taken from there (the generator checks that they agree). */",
        "#pragma once",
        "",
        "#include <stdint.h>",
        "",
        '#include "Include/kvFAPI/kvApi.h"',
        '#include "API/wrapper/kvAPIplus_ReturnCodeList.gen.h"',
        "",
        "/* The return codes of the image-processing library. */",
        "#ifdef __cplusplus",
        '#include "API/kvProc/kvProcCodes.h"',
        "#else",
        "enum {",
        "#define KVPR_CODE(name, value) name = value,",
        '#include "API/kvProc/kvProcCodes.def"',
        "#undef KVPR_CODE",
        "};",
        "#endif",
    ]
    for number, identifier, title, count, defined in LISTS:
        out.append("")
        if defined is not None:
            out.append("/* %d. %s: %d constants, defined in %s. */"
                       % (number, title, count, INCLUDE_OF[defined]))
            continue
        out.append("/* %d. %s: %d constants. */" % (number, title, count))
        out.append("enum {")
        for row in by_list[number]:
            out.append("  %s = %d," % (row["name"], row["value"]))
        out.append("};")
    out += [
        "",
        "#ifdef __cplusplus",
        'extern "C" {',
        "#endif",
        "",
        "/* One constant of a list: its name, its value and its description. */",
        "typedef struct kvAPIplus_EnumConstant {",
        "  const char* name;",
        "  int32_t value;",
        "  const char* description;",
        "} kvAPIplus_EnumConstant;",
        "",
        "/* One list: its number, its title and its constants in list order. */",
        "typedef struct kvAPIplus_EnumList {",
        "  int32_t number;",
        "  const char* title;",
        "  const kvAPIplus_EnumConstant* constants;",
        "  uint32_t count;",
        "} kvAPIplus_EnumList;",
        "",
        "#define KVAPIPLUS_ENUM_LIST_COUNT %d" % len(LISTS),
        "",
        "/* The description tables, one per list. The return-code texts carry one",
        " * leading blank. */",
    ]
    for number, identifier, title, count, defined in LISTS:
        size = "KVAPIPLUS_RETURN_CODE_COUNT" if defined == RETURN_CODES else str(count)
        out.append("extern const kvAPIplus_EnumConstant %s[%s];" % (table_name(identifier), size))
    out += [
        "",
        "/* The lists by number. */",
        "extern const kvAPIplus_EnumList kvAPIplus_EnumLists[KVAPIPLUS_ENUM_LIST_COUNT];",
        "",
        "#ifdef __cplusplus",
        "}",
        "#endif",
        "",
    ]
    return "\n".join(out)


def render_tables(by_list, source):
    out = [
        "// Generated by tools/gen_wrapper_enumerations.py from %s" % source,
        "// and the return-code list. Do not edit.",
        "//",
        "// The description tables of the enumerations, included by one source file",
        "// after kvAPIplus_Enumerations.gen.h.",
        "#pragma once",
    ]
    for number, identifier, title, count, defined in LISTS:
        out.append("")
        if defined == RETURN_CODES:
            out += [
                "static_assert(KVAPIPLUS_RETURN_CODE_COUNT == %d, \"list %d has %d rows\");"
                % (count, number, count),
                "#define KVAPIPLUS_ENUM_RETURN_CODE_CHECK(name, code, text) \\",
                "  static_assert(name == (code), #name \" has the value of its row\");",
                "KVAPIPLUS_RETURN_CODE_LIST(KVAPIPLUS_ENUM_RETURN_CODE_CHECK)",
                "#undef KVAPIPLUS_ENUM_RETURN_CODE_CHECK",
                "#define KVAPIPLUS_ENUM_RETURN_CODE_ROW(name, code, text) \\",
                "  {#name, name, \" \" text},",
                "const kvAPIplus_EnumConstant %s[KVAPIPLUS_RETURN_CODE_COUNT] = {"
                % table_name(identifier),
                "    KVAPIPLUS_RETURN_CODE_LIST(KVAPIPLUS_ENUM_RETURN_CODE_ROW)};",
                "#undef KVAPIPLUS_ENUM_RETURN_CODE_ROW",
            ]
            continue
        out.append("const kvAPIplus_EnumConstant %s[%d] = {" % (table_name(identifier), count))
        for row in by_list[number]:
            out.append("    {\"%s\", %s, %s}," % (row["name"], row["name"],
                                                  c_string(row["description"])))
        out.append("};")
    out += ["", "const kvAPIplus_EnumList kvAPIplus_EnumLists[KVAPIPLUS_ENUM_LIST_COUNT] = {"]
    for number, identifier, title, count, defined in LISTS:
        size = "KVAPIPLUS_RETURN_CODE_COUNT" if defined == RETURN_CODES else str(count)
        out.append("    {%d, %s, %s, %s}," % (number, c_string(title.encode()),
                                             table_name(identifier), size))
    out += ["};", ""]
    return "\n".join(out)


def write(path, text):
    try:
        with open(path, "w", newline="\n") as f:
            f.write(text)
    except OSError as e:
        fail("cannot write %s: %s" % (path, e))


def main(argv):
    if len(argv) != 8:
        sys.stderr.write(__doc__)
        return 2
    data, api_header, types_header, codes_header, log_header, header_out, tables_out = argv[1:]
    headers = {"kvApi.h": read_text(api_header), "kvApiTypes.h": read_text(types_header),
               "kvApiCodes.h": read_text(codes_header), "kv_log.h": read_text(log_header)}
    by_list = check(read_rows(data), headers)
    source = "API/wrapper/kvAPIplus_Enumerations.csv"
    write(header_out, render_header(by_list, source))
    write(tables_out, render_tables(by_list, source))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
