#!/usr/bin/env python3
"""Generates the transport format candidate lists of the parameter model.

Usage: gen_format_candidates.py <kvfapi_format_candidates.csv>
                                <pixel_formats.csv> <out .gen.h>

The candidate table (API/kvFAPI/camera_model/kvfapi_format_candidates.csv)
holds one row per case of the transport format choice: packing, bit depth,
tap count, the expected number of codes, the message logged when the camera
accepts none, and the ordered candidates in a short notation (see the
table's header). The pixel-format table (API/kvProc/buffers/pixel_formats.csv)
resolves the PFNC names.

Before anything is written the table is checked: known packings, one row per
case, taps only for unpacked lists, every name known, every family written
with xx in its phase byte and expanded in the phase order 00, 04, 01, 02, 03
(or the phases named), the expanded count equal to the row's count, no code
twice in a list, each code a row of the pixel-format table with the row's
depth and packing, the time-of-flight step only at the end of the 12-bit
grouped list, the longest list at 34 codes (8 bits, one tap). A failed
check prints why and exits with status 1, so the build stops.
"""

import csv
import re
import sys

PACKINGS = {"unpacked": "KV_CANDIDATES_UNPACKED", "pfnc": "KV_CANDIDATES_PFNC",
            "grouped": "KV_CANDIDATES_GROUPED"}
COLUMNS = ["packing", "depth", "taps", "count", "message", "candidates"]
PIXEL_COLUMNS_NEEDED = ("format", "name", "data_bits", "packed")
FIVE_PHASES = ("00", "04", "01", "02", "03")
KNOWN_PHASES = set(FIVE_PHASES)
CONDITIONS = {"": "KV_CANDIDATE_ALWAYS", "raw32": "KV_CANDIDATE_RAW32_ONLY",
              "rolling": "KV_CANDIDATE_ROLLING_ONLY"}
UNPACKED_TAPS = {"1", "2", "4"}
TOF_STEP = "tof_readout"
TOF_CASE = ("grouped", 12)
LONGEST = 34
LONGEST_CASE = ("unpacked", 8, 1)
LIST_COUNT = 24
MESSAGE_PREFIX = "SET_IMAGE_FORMAT"
SEVERITIES = {"Warning:": 0, "Error:": 3}

CODE_RE = re.compile(r"^0x([0-9A-F]{8})$")
FAMILY_RE = re.compile(r"^0x([0-9A-F]{4})xx([0-9A-F]{2})((?:/[0-9A-F]{2})*)$")
NAME_RE = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")


class TableError(Exception):
    pass


def read_rows(path, columns):
    with open(path, newline="", encoding="utf-8") as handle:
        lines = [line for line in handle if not line.startswith("#")]
    reader = csv.DictReader(lines)
    if columns is not None and reader.fieldnames != columns:
        raise TableError(f"{path}: columns {reader.fieldnames}, expected {columns}")
    rows = list(reader)
    for number, row in enumerate(rows, 1):
        if None in row or any(value is None for value in row.values()):
            raise TableError(f"{path}: row {number} has a wrong cell count")
    return rows


def read_pixel_formats(path):
    """Format id -> (data bits, packed) and PFNC name -> id."""
    rows = read_rows(path, None)
    if rows and any(column not in rows[0] for column in PIXEL_COLUMNS_NEEDED):
        raise TableError(f"{path}: missing one of the columns {PIXEL_COLUMNS_NEEDED}")
    formats = {}
    names = {}
    for row in rows:
        code = int(row["format"], 16)
        formats[code] = (int(row["data_bits"]), row["packed"] == "1")
        if row["name"]:
            names[row["name"]] = code
    return formats, names


def expand(token, names, where):
    """The (code, condition) pairs one candidate token stands for."""
    condition = ""
    if "?" in token:
        token, condition = token.split("?", 1)
        if condition not in CONDITIONS or not condition:
            raise TableError(f"{where}: unknown condition '?{condition}'")
    family = FAMILY_RE.match(token)
    if family:
        if condition:
            raise TableError(f"{where}: a condition belongs to a single code")
        head, depth, named = family.group(1), family.group(2), family.group(3)
        phases = named.split("/")[1:] if named else list(FIVE_PHASES)
        for phase in phases:
            if phase not in KNOWN_PHASES:
                raise TableError(f"{where}: {phase} is no colour-filter phase")
        return [(int(head + phase + depth, 16), "") for phase in phases]
    code = CODE_RE.match(token)
    if code:
        return [(int(code.group(1), 16), condition)]
    if NAME_RE.match(token):
        if token not in names:
            raise TableError(f"{where}: '{token}' is no PFNC name of the pixel-format table")
        return [(names[token], condition)]
    raise TableError(f"{where}: cannot read the candidate '{token}'")


def read_lists(path, formats, names):
    lists = []
    cases = set()
    for row in read_rows(path, COLUMNS):
        packing = row["packing"]
        where = f"{path}: {packing} {row['depth']} bits taps '{row['taps']}'"
        if packing not in PACKINGS:
            raise TableError(f"{where}: unknown packing")
        try:
            depth = int(row["depth"])
            count = int(row["count"])
        except ValueError:
            raise TableError(f"{where}: depth and count are numbers") from None
        if packing == "unpacked":
            if row["taps"] not in UNPACKED_TAPS:
                raise TableError(f"{where}: an unpacked list names its tap count")
            taps = int(row["taps"])
        else:
            if row["taps"]:
                raise TableError(f"{where}: a packed list has no tap count")
            taps = 0
        case = (packing, depth, taps)
        if case in cases:
            raise TableError(f"{where}: the case appears twice")
        cases.add(case)

        message = row["message"]
        levels = [word for word in SEVERITIES if word in message.split()]
        if not message.startswith(MESSAGE_PREFIX) or len(levels) != 1:
            raise TableError(f"{where}: a message is one warning or one error")

        tokens = row["candidates"].split()
        tof_step = bool(tokens) and tokens[-1] == TOF_STEP
        if tof_step:
            tokens = tokens[:-1]
            if (packing, depth) != TOF_CASE:
                raise TableError(f"{where}: only the 12-bit grouped list ends in the ToF step")
        codes = []
        for token in tokens:
            if token == TOF_STEP:
                raise TableError(f"{where}: the ToF step comes last")
            codes.extend(expand(token, names, where))
        if len(codes) != count:
            raise TableError(f"{where}: {len(codes)} codes, expected {count}")
        seen = set()
        for code, _ in codes:
            if code in seen:
                raise TableError(f"{where}: 0x{code:08X} appears twice")
            seen.add(code)
            # A chosen code is looked up in the pixel-format table afterwards:
            # it must be there, with the list's depth and packing. Custom codes
            # carry the data bits in their low byte as well.
            if code not in formats:
                raise TableError(f"{where}: 0x{code:08X} is no row of the pixel-format table")
            bits, packed = formats[code]
            if bits != depth or (code & 0x80000000 and code & 0xFF != depth):
                raise TableError(f"{where}: 0x{code:08X} does not hold {depth}-bit data")
            if packed != (packing != "unpacked"):
                raise TableError(f"{where}: 0x{code:08X} is packed the other way")
        lists.append({"packing": packing, "depth": depth, "taps": taps,
                      "message": message, "severity": SEVERITIES[levels[0]],
                      "tof_step": tof_step, "codes": codes})
    check_lists(lists)
    return lists


def check_lists(lists):
    if len(lists) != LIST_COUNT:
        raise TableError(f"{len(lists)} lists, expected {LIST_COUNT}")
    longest = max(lists, key=lambda entry: len(entry["codes"]))
    if len(longest["codes"]) != LONGEST:
        raise TableError(f"the longest list has {len(longest['codes'])} codes, expected {LONGEST}")
    first = next(entry for entry in lists
                 if (entry["packing"], entry["depth"], entry["taps"]) == LONGEST_CASE)
    if len(first["codes"]) != LONGEST:
        raise TableError(
            f"8 bits with one tap have {len(first['codes'])} codes, expected {LONGEST}")
    if not any(entry["tof_step"] for entry in lists):
        raise TableError("the 12-bit grouped list ends in the ToF step")


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '\\n"'


def write_header(path, lists, names):
    total = sum(len(entry["codes"]) for entry in lists)
    out = ["// Generated from API/kvFAPI/camera_model/kvfapi_format_candidates.csv by "
           "tools/gen_format_candidates.py. Do not edit.",
           "// Include through kvfapi_format_candidates.h.",
           "#pragma once", "",
           f"inline constexpr uint32_t kKvFormatCandidateCount = {total};",
           f"inline constexpr uint32_t kKvFormatCandidateListCount = {len(lists)};",
           f"inline constexpr uint32_t kKvFormatCandidatesLongest = {LONGEST};", "",
           "inline constexpr KvFormatCandidate kKvFormatCandidates[kKvFormatCandidateCount] = {"]
    first = 0
    starts = []
    for entry in lists:
        starts.append(first)
        out.append(f"    // {entry['packing']}, {entry['depth']} bits"
                   + (f", taps {entry['taps']}" if entry["packing"] == "unpacked" else ""))
        for code, condition in entry["codes"]:
            out.append(f"    {{0x{code:08X}u, {CONDITIONS[condition]}}},")
        first += len(entry["codes"])
    out += ["};", "",
            "inline constexpr KvFormatCandidateList "
            "kKvFormatCandidateLists[kKvFormatCandidateListCount] = {"]
    for start, entry in zip(starts, lists):
        out.append(f"    {{{PACKINGS[entry['packing']]}, {entry['depth']}, {entry['taps']}, "
                   f"{'true' if entry['tof_step'] else 'false'}, {start}, "
                   f"{len(entry['codes'])}, {entry['severity']}, {c_string(entry['message'])}}},")
    out += ["};", ""]
    used = sorted({code for entry in lists for code, _ in entry["codes"]
                   if not code & 0x80000000})
    by_code = {code: name for name, code in names.items()}
    out.append("// The PFNC codes of the lists with their names.")
    out.append(f"inline constexpr KvNamedPixelFormat kKvCandidatePfncFormats[{len(used)}] = {{")
    for code in used:
        out.append(f"    {{\"{by_code[code]}\", 0x{code:08X}u}},")
    out += ["};", ""]
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(out))


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    try:
        formats, names = read_pixel_formats(argv[2])
        lists = read_lists(argv[1], formats, names)
    except (TableError, ValueError, KeyError) as error:
        sys.stderr.write(f"gen_format_candidates.py: {error}\n")
        return 1
    write_header(argv[3], lists, names)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
