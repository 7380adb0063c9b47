#!/usr/bin/env python3
"""Generates sensor register programs from their data files.

Usage: gen_sensor_register_programs.py [--list-partial] [--readme <README.md>]
           <program.csv>... <output .gen.h>

Each data file holds one register program: rows of {key, sensor register
address, one value per column}, written in table order. The key picks the
part of the program a caller runs (a mode index, a block, 0 for a plain
program); the columns are the variants the program is given for (one per
bit depth or mode; one column for a plain program). Lines starting with
"#!" declare the program, "#" lines are comments:

    #! program IMX_Example_Init      C name of the program (required)
    #! key 0 rows 39 sorted          a key, the rows the program has for it,
    #! key 2 rows 112 partial        and its options (any order)
    #! total 151                     rows of all keys together (required)
    #! window 0x0200 0x19FF          optional: addresses must lie in a window
    #! value_bits 16                 optional: 8 (default), 16 or 32
    key,address,8bit,10bit,12bit     header: key, address, the value columns
    0,0x0210,0x01,0x01,0x01

A program of 16- or 32-bit values (sensors with wide registers, tables of
data words) keeps its values as 32-bit words.

A second form holds the nine-word init rows of the CMV-type sensors
(SAL_RegisterInitRow): a depth key (a bit-depth code, or 1001 for every
depth), a mode key (1001 for every mode), the address and one value per
output-channel column 0 to 5. Its keys are the depth keys; the values may
be 16 bits wide when the sensor's registers are:

    #! format init_rows              the init-row form (default: program)
    #! program SAL_Example_InitTable
    #! key 1001 rows 23              rows per depth key
    #! key 1 rows 4
    #! total 27
    #! value_bits 16                 optional: 8 (default) or 16
    depth,mode,address,c0,c1,c2,c3,c4,c5
    1001,1001,0x0052,0x0A,0x0A,0x0A,0x0A,0x0A,0x0A

A third form holds the bit-field rows of banked sensors (SAL_BitFieldRow):
the sensor mode the row applies in (0, 1, 2, or 1001 for every mode), the
bank 0..3, the start register 0..127, the field's bit offset and bit count
(together at most 32 bits) and the field's value (32 bits). Its keys are
the modes; a window, when declared, bounds the start register:

    #! format bit_fields             the bit-field form
    #! program SAL_Example_BitFields
    #! key 1001 rows 597 partial
    #! total 597
    mode,bank,start,offset,count,value
    1001,0,14,0,11,1200

Checks, each refusing the file with exit status 1 and a message naming the
file, the line and the fault: the header and the number of cells of every
row; keys are declared ones; addresses (0x... or decimal) lie in 0..0xFFFF
and in a declared window; values lie in 0..255 (0..0xFFFF with
"value_bits 16", 0..0xFFFFFFFF with "value_bits 32", which only programs
may declare; bit-field rows declare no width); bit-field rows have their
bank, start, offset, count and value in range; the rows of a "sorted" key
ascend by address; every key holds exactly its declared rows, except a
"partial" key (a program the data gives only in part), which must hold
fewer, never more or all; the declared total is the sum of the key counts.

The header holds, per program, static const arrays of rows, values (words
for a wide program) and keys and a SAL_KitProgram, and one
SAL_KitProgramList named after the output file that lists the programs and
every partial key. An init-row program becomes one array of
SAL_RegisterInitRow named exactly after the program (it is walked by
SAL_Kit_RunInitRows, not listed as a program); its partial keys are listed
all the same; so is a bit-field program, one array of SAL_BitFieldRow.
--list-partial also prints one line per partial key. With --readme every
partial key must be named in that file as "<program> key <number>" (the
project's README lists the register data a real installation adds); an
unnamed one refuses the build.
"""

import csv
import os
import re
import sys

IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
ADDRESS_MAX = 0xFFFF
VALUE_MAX = 0xFF
FORM_PROGRAM = "program"
FORM_INIT_ROWS = "init_rows"
FORM_BIT_FIELDS = "bit_fields"
FORMS = (FORM_PROGRAM, FORM_INIT_ROWS, FORM_BIT_FIELDS)
INIT_ROWS_HEADER = ["depth", "mode", "address", "c0", "c1", "c2", "c3", "c4", "c5"]
VALUE_BITS = {"8": 0xFF, "16": 0xFFFF, "32": 0xFFFFFFFF}
KEY_MAX = 0xFFFFFFFF
BIT_FIELDS_HEADER = ["mode", "bank", "start", "offset", "count", "value"]
BANK_MAX = 3
START_MAX = 127
FIELD_BITS = 32


class DataError(Exception):
    pass


def fault(path, line, message):
    where = f"{path}: line {line}: " if line else f"{path}: "
    raise DataError(where + message)


def parse_number(text, path, line, what, maximum):
    text = text.strip()
    try:
        value = int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        fault(path, line, f"{what} '{text}' is not a number")
    if not 0 <= value <= maximum:
        fault(path, line, f"{what} {text} outside 0..0x{maximum:X}")
    return value


class Key:
    def __init__(self, number, declared, sorted_rows, partial, line):
        self.number = number
        self.declared = declared
        self.sorted = sorted_rows
        self.partial = partial
        self.line = line
        self.rows = 0
        self.last_address = None


class Program:
    def __init__(self, path):
        self.path = path
        self.name = None
        self.total = None
        self.keys = {}  # number -> Key, in declaration order
        self.windows = []
        self.columns = []
        self.rows = []  # (key, address, [values]); init rows: (depth, address, [mode, values])
        self.form = None
        self.value_bits = None
        self.value_bits_line = 0

    @property
    def value_max(self):
        return VALUE_BITS[self.value_bits or "8"]


def read_directive(program, words, line):
    path = program.path
    if not words:
        fault(path, line, "empty directive")
    kind = words[0]
    if kind == "program":
        if len(words) != 2 or not IDENTIFIER.match(words[1]):
            fault(path, line, "program needs one C name")
        if program.name is not None:
            fault(path, line, "a second program name")
        program.name = words[1]
    elif kind == "total":
        if len(words) != 2:
            fault(path, line, "total needs one count")
        if program.total is not None:
            fault(path, line, "a second total")
        program.total = parse_number(words[1], path, line, "total", KEY_MAX)
    elif kind == "format":
        if len(words) != 2 or words[1] not in FORMS:
            fault(path, line, f"format needs '{FORM_PROGRAM}', '{FORM_INIT_ROWS}' or "
                              f"'{FORM_BIT_FIELDS}'")
        if program.form is not None:
            fault(path, line, "a second format")
        program.form = words[1]
    elif kind == "value_bits":
        if len(words) != 2 or words[1] not in VALUE_BITS:
            fault(path, line, "value_bits needs 8, 16 or 32")
        if program.value_bits is not None:
            fault(path, line, "a second value_bits")
        program.value_bits = words[1]
        program.value_bits_line = line
    elif kind == "window":
        if len(words) != 3:
            fault(path, line, "window needs a first and a last address")
        first = parse_number(words[1], path, line, "window start", ADDRESS_MAX)
        last = parse_number(words[2], path, line, "window end", ADDRESS_MAX)
        if last < first:
            fault(path, line, f"window {words[1]}..{words[2]} ends before it starts")
        program.windows.append((first, last))
    elif kind == "key":
        if len(words) < 4 or words[2] != "rows":
            fault(path, line, "key needs: key <number> rows <count> [sorted] [partial]")
        number = parse_number(words[1], path, line, "key", KEY_MAX)
        declared = parse_number(words[3], path, line, "row count", KEY_MAX)
        options = words[4:]
        for option in options:
            if option not in ("sorted", "partial"):
                fault(path, line, f"unknown key option '{option}'")
        if number in program.keys:
            fault(path, line, f"key {number} declared twice")
        if "partial" in options and declared == 0:
            fault(path, line, f"key {number} is partial but declares no rows")
        program.keys[number] = Key(number, declared, "sorted" in options,
                                   "partial" in options, line)
    else:
        fault(path, line, f"unknown directive '{kind}'")


def read_program(path):
    program = Program(path)
    try:
        with open(path, newline="", encoding="utf-8") as handle:
            lines = handle.read().splitlines()
    except OSError as error:
        raise DataError(f"{path}: cannot read: {error.strerror}")
    data = []  # (line number, text)
    for number, text in enumerate(lines, start=1):
        stripped = text.strip()
        if stripped.startswith("#!"):
            read_directive(program, stripped[2:].split(), number)
        elif stripped and not stripped.startswith("#"):
            data.append((number, text))
    if program.name is None:
        fault(path, 0, "no '#! program' name")
    if program.total is None:
        fault(path, 0, "no '#! total' row count")
    if not program.keys:
        fault(path, 0, "no '#! key' declared")
    if not data:
        fault(path, 0, "no header and no rows")
    if program.form is None:
        program.form = FORM_PROGRAM
    init_rows = program.form == FORM_INIT_ROWS
    bit_fields = program.form == FORM_BIT_FIELDS
    if init_rows and program.value_bits == "32":
        fault(path, program.value_bits_line,
              "value_bits 32 needs the program format (init-row values are 16 bits at most)")
    if bit_fields and program.value_bits is not None:
        fault(path, program.value_bits_line,
              f"value_bits {program.value_bits} needs the program or init_rows format "
              "(bit-field values are 32 bits)")
    if bit_fields:
        for key in program.keys.values():
            if key.sorted:
                fault(path, key.line, "sorted needs addresses: bit fields are kept in table order")
        read_bit_fields(program, data)
        return check_counts(program)

    header_line, header_text = data[0]
    header = [cell.strip() for cell in next(csv.reader([header_text]))]
    if init_rows:
        if header != INIT_ROWS_HEADER:
            fault(path, header_line, "header must be " + ",".join(INIT_ROWS_HEADER))
        program.columns = header[3:]
    else:
        if len(header) < 3 or header[0] != "key" or header[1] != "address":
            fault(path, header_line, "header must be key,address,<value columns...>")
        program.columns = header[2:]
    for name in program.columns:
        if not name:
            fault(path, header_line, "a value column without a name")
    if len(set(program.columns)) != len(program.columns):
        fault(path, header_line, "a value column name appears twice")

    for line, text in data[1:]:
        cells = next(csv.reader([text]))
        if len(cells) != len(header):
            fault(path, line, f"{len(cells)} cells, expected {len(header)}")
        number = parse_number(cells[0], path, line, "depth" if init_rows else "key", KEY_MAX)
        key = program.keys.get(number)
        if key is None:
            fault(path, line, f"key {number} is not declared")
        prefix = []
        if init_rows:
            prefix = [parse_number(cells[1], path, line, "mode", KEY_MAX)]
        address_cell = cells[len(prefix) + 1]
        address = parse_number(address_cell, path, line, "address", ADDRESS_MAX)
        if program.windows and not any(first <= address <= last
                                       for first, last in program.windows):
            fault(path, line, f"address {address_cell.strip()} outside the declared windows")
        values = prefix + [parse_number(cell, path, line, f"value of {name}", program.value_max)
                           for cell, name in zip(cells[len(prefix) + 2:], program.columns)]
        if key.sorted and key.last_address is not None and address <= key.last_address:
            fault(path, line, f"key {number} is sorted but address {address_cell.strip()} "
                              f"does not ascend (after 0x{key.last_address:04X})")
        key.last_address = address
        count_row(program, key, number, line)
        program.rows.append((number, address, values))
    return check_counts(program)


def count_row(program, key, number, line):
    key.rows += 1
    if key.rows > key.declared:
        fault(program.path, line, f"key {number} holds more than its declared {key.declared} rows")


def read_bit_fields(program, data):
    path = program.path
    header_line, header_text = data[0]
    header = [cell.strip() for cell in next(csv.reader([header_text]))]
    if header != BIT_FIELDS_HEADER:
        fault(path, header_line, "header must be " + ",".join(BIT_FIELDS_HEADER))
    for line, text in data[1:]:
        cells = next(csv.reader([text]))
        if len(cells) != len(header):
            fault(path, line, f"{len(cells)} cells, expected {len(header)}")
        number = parse_number(cells[0], path, line, "mode", KEY_MAX)
        key = program.keys.get(number)
        if key is None:
            fault(path, line, f"key {number} is not declared")
        bank = parse_number(cells[1], path, line, "bank", BANK_MAX)
        start = parse_number(cells[2], path, line, "start", START_MAX)
        if program.windows and not any(first <= start <= last
                                       for first, last in program.windows):
            fault(path, line, f"start {cells[2].strip()} outside the declared windows")
        offset = parse_number(cells[3], path, line, "offset", FIELD_BITS - 1)
        count = parse_number(cells[4], path, line, "count", FIELD_BITS)
        if count == 0:
            fault(path, line, "count 0: a field has at least one bit")
        if offset + count > FIELD_BITS:
            fault(path, line, f"offset {offset} and count {count} pass bit {FIELD_BITS - 1}")
        value = parse_number(cells[5], path, line, "value", KEY_MAX)
        count_row(program, key, number, line)
        program.rows.append((number, start, [bank, offset, count, value]))


def check_counts(program):
    path = program.path
    for key in program.keys.values():
        if key.partial and key.rows == key.declared:
            fault(path, key.line, f"key {key.number} is partial but holds all "
                                  f"{key.declared} declared rows")
        if not key.partial and key.rows != key.declared:
            fault(path, key.line, f"key {key.number} holds {key.rows} rows, "
                                  f"declared {key.declared}")
    declared = sum(key.declared for key in program.keys.values())
    if declared != program.total:
        fault(path, 0, f"total {program.total} rows, but the keys declare {declared}")
    if not program.rows:
        fault(path, 0, "no rows")
    return program


def emit_init_rows(program, out):
    name = program.name
    given = len(program.rows)
    out.append(f"// {name} ({os.path.basename(program.path)}): init rows "
               f"(depth, mode, address, {', '.join(program.columns)}), "
               f"{given} of {program.total} rows given.")
    out.append(f"static const SAL_RegisterInitRow {name}[{given}] = {{")
    for depth, address, (mode, *values) in program.rows:
        width = 4 if program.value_max > 0xFF else 2
        cells = ", ".join(f"0x{v:0{width}X}u" for v in values)
        out.append(f"    {{{depth}u, {mode}u, 0x{address:04X}u, {{{cells}}}}},")
    out.append("};")
    out.append("")


def emit_bit_fields(program, out):
    name = program.name
    given = len(program.rows)
    out.append(f"// {name} ({os.path.basename(program.path)}): bit fields "
               f"(mode, bank, start, offset, count, value), {given} of {program.total} rows given.")
    out.append(f"static const SAL_BitFieldRow {name}[{given}] = {{")
    for mode, start, (bank, offset, count, value) in program.rows:
        out.append(f"    {{{mode}u, {bank}u, {start}u, {offset}u, {count}u, {value}u}},")
    out.append("};")
    out.append("")


def emit_program(program, out):
    if program.form == FORM_INIT_ROWS:
        emit_init_rows(program, out)
        return
    if program.form == FORM_BIT_FIELDS:
        emit_bit_fields(program, out)
        return
    name = program.name
    columns = len(program.columns)
    given = len(program.rows)
    out.append(f"// {name} ({os.path.basename(program.path)}): {columns} column(s) "
               f"({', '.join(program.columns)}), {given} of {program.total} rows given.")
    out.append(f"static const SAL_KitProgramRow {name}_rows[{given}] = {{")
    for key, address, _ in program.rows:
        out.append(f"    {{{key}u, 0x{address:04X}u}},")
    out.append("};")
    bits = int(program.value_bits or "8")
    if bits == 8:
        out.append(f"static const uint8_t {name}_values[{given * columns}] = {{")
        cell = "0x{:02X}"
    else:
        out.append(f"static const uint32_t {name}_words[{given * columns}] = {{")
        cell = "0x{:0%dX}u" % (bits // 4)
    for _, _, values in program.rows:
        out.append("    " + ", ".join(cell.format(v) for v in values) + ",")
    out.append("};")
    out.append(f"static const SAL_KitProgramKey {name}_keys[{len(program.keys)}] = {{")
    for key in program.keys.values():
        out.append(f"    {{{key.number}u, {key.declared}u, {key.rows}u, "
                   f"{int(key.sorted)}, {int(key.partial)}}},")
    out.append("};")
    out.append(f"static const SAL_KitProgram {name} = {{")
    values, words = (f"{name}_values", "nullptr") if bits == 8 else ("nullptr", f"{name}_words")
    out.append(f"    \"{name}\", {name}_rows, {given}u, {values}, {columns}u,")
    out.append(f"    {name}_keys, {len(program.keys)}u, {program.total}u, {bits}u, {words}}};")
    out.append("")


def main(argv):
    arguments = argv[1:]
    list_partial = False
    readme = None
    while arguments and arguments[0].startswith("--"):
        option = arguments.pop(0)
        if option == "--list-partial":
            list_partial = True
        elif option == "--readme" and arguments:
            readme = arguments.pop(0)
        else:
            sys.exit(__doc__)
    if len(arguments) < 2:
        sys.exit(__doc__)
    inputs, out_path = arguments[:-1], arguments[-1]
    base = os.path.basename(out_path)
    list_name = base[:-len(".gen.h")] if base.endswith(".gen.h") else os.path.splitext(base)[0]
    if not IDENTIFIER.match(list_name):
        sys.exit(f"{out_path}: the output's name '{list_name}' is not a C name")

    try:
        programs = [read_program(path) for path in inputs]
    except DataError as error:
        sys.exit(str(error))
    seen = {}
    for program in programs:
        if program.name in seen or program.name == list_name:
            sys.exit(f"{program.path}: program {program.name} also named by "
                     f"{seen.get(program.name, 'the output')}")
        seen[program.name] = program.path

    partial = [(program, key) for program in programs
               for key in program.keys.values() if key.partial]
    if readme is not None:
        try:
            with open(readme, encoding="utf-8") as handle:
                listed = " ".join(handle.read().split())
        except OSError as error:
            sys.exit(f"{readme}: {error.strerror}")
        for program, key in partial:
            name = f"{program.name} key {key.number}"
            if not re.search(r"\b%s\b" % re.escape(name), listed):
                sys.exit(f"{program.path}: line {key.line}: key {key.number} is partial "
                         f"but {os.path.basename(readme)} does not name \"{name}\"")
    out = ["// Generated by tools/gen_sensor_register_programs.py from "
           + ", ".join(os.path.basename(p) for p in inputs) + ". Do not edit.",
           "#pragma once",
           "",
           "#include <cstdint>",
           "",
           "#include \"Layers/SAL/B/SAL_SensorKit_Program.h\""]
    if any(program.form != FORM_PROGRAM for program in programs):
        out.append("#include \"Layers/SAL/B/SAL_Context.h\"")
    out.append("")
    for program in programs:
        emit_program(program, out)
    listed = [program for program in programs if program.form == FORM_PROGRAM]
    if listed:
        out.append(f"static const SAL_KitProgram* const {list_name}_programs[{len(listed)}] = {{")
        for program in listed:
            out.append(f"    &{program.name},")
        out.append("};")
    if partial:
        out.append("// Keys whose rows the data gives only in part.")
        out.append(f"static const SAL_KitPartialKey {list_name}_partial[{len(partial)}] = {{")
        for program, key in partial:
            out.append(f"    {{\"{program.name}\", {key.number}u, {key.rows}u, {key.declared}u}},")
        out.append("};")
    partial_table = f"{list_name}_partial" if partial else "nullptr"
    out.append(f"static const SAL_KitProgramList {list_name} = {{")
    program_table = f"{list_name}_programs" if listed else "nullptr"
    out.append(f"    {program_table}, {len(listed)}u, {partial_table}, {len(partial)}u}};")
    out.append("")

    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    with open(out_path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(out))
    if list_partial:
        for program, key in partial:
            print(f"{os.path.basename(program.path)}: {program.name} key {key.number}: "
                  f"{key.rows} of {key.declared} rows given")


if __name__ == "__main__":
    main(sys.argv)
