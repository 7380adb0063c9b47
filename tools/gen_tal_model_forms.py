#!/usr/bin/env python3
"""Gives each camera model its temperature configuration form.

Usage: gen_tal_model_forms.py <output header>
           --forms Layers/TAL/TAL_TemperatureForms.def
           --device-table camera_models/camera_device_definitions.csv
           --selects camera_models/camera_model_selects.csv
           --usb-groups Layers/EAL/usb_model_groups.csv
           --scientific Layers/DAL/DAL_ScientificPCIeModels.def
           --sources Layers/TAL/TAL_TemperatureSources.def
           --zv-groups Layers/TAL/TAL_USB_ZV_CooledGroups.def
           --zv-models Layers/TAL/TAL_USB_ZV_CooledModels.def
           --installation Layers/TAL/TAL_ModelForms.def

A form's selector table lists the temperature sources a camera accepts. The
form of a model follows from what the model definitions say about the
camera: the temperature handler set its device-table row or USB model group
chooses, its sensor, its boards and its cooling. Every rule is written once,
below, in the order in which they are tried:

  no source     a PCIe row whose temperature type chooses no handler set of
                its own (only the defaults, which read nothing) and the ZW
                MIPI USB cameras (the same) get no form;
  scientific    the scientific PCIe cameras (DAL_ScientificPCIeModels.def):
                the camera CPU reports the sensor board, front and rear
                housing and the host sends a cooling target (25.0 degrees).
                The set of their own temperature type (4) runs the deeper
                cooling range, form U; cameras with a GSENSE6060 sensor also
                report the camera-internal source 0, form F; the others J;
  VCSEL         a time-of-flight camera (PCIe temperature type 5, USB CX3
                with the IMX556 sensor) reads its VCSEL board: form G;
  ZV cooled     a ZV camera of a cooled model group (TAL_USB_ZV_CooledModels.def)
                has its group's form (TAL_USB_ZV_CooledGroups.def); the
                other ZV cameras get none;
  die           the sensor reports its die temperature: on PCIe the model's
                sensor fill installs the die reading (DIE_SENSOR_FILLS) or
                the camera packs it into register 78 (its sensor listed in
                TAL_TemperatureSources.def, which the common set reads too);
                on USB the AR1820HS cameras and the CX3 cameras with the
                AR2020CS;
  interface     a camera with an interface board (its link and sensor listed
  board         in TAL_TemperatureSources.def) reads it first: form C with a
                die source, else D;
  Peltier       a camera of the host-run Peltier (temperature type 2) lists
                the two sides of TEC1: form M; one whose sensor reports its
                die lists the die instead (form A): the Peltier set selects
                the TEC1 sides without consulting the table, so the camera
                keeps every source;
  board         every other camera reads its sensor board, with its die
                (form A) or without (form B).

A row of TAL_ModelForms.def (an installation's data) replaces the rule's
form of its model or adds a model the definitions do not hold.

The check: forms that share a selector table tell apart only the control
limits of one camera line (F and T; E, J, L, S and U; H, I and K; M and R),
which no model definition gives; the models of one table never outnumber the
forms' model counts together, and the forms whose table is their own get no
more models than their count. Forms C, D and G take exactly their count:
every model of those forms is defined here.

The header holds TAL_DERIVED_MODEL_FORM(model id, form) rows, sorted by
model id.
"""

import csv
import re
import sys

# The sensor fills whose sensor reports its die temperature
# (GetTemperatureImageSensorDieRaw).
DIE_SENSOR_FILLS = {
    "SAL_GSENSE2020_Fill_Handlers",
    "SAL_IMX250_Fill_Handlers",
    "SAL_IMX542_Fill_Handlers",
    "SAL_IMX53x_X4G3_FF_Fill_Handlers",
    "SAL_IMX927_Fill_Handlers",
}
# PCIe temperature types: the handler set each chooses.
TAL_COMMON, TAL_TYPE_A, TAL_SCIENTIFIC, TAL_TOF = 0, 2, 4, 5
PCIE_TAL_TYPES = {TAL_COMMON, TAL_TYPE_A, TAL_SCIENTIFIC, TAL_TOF}
# Scientific cameras whose camera CPU also reports source 0.
GSENSE6060_SENSOR_TYPES = {35, 36}
# USB sensor types with a temperature source of their own.
USB_AR2020CS_SENSOR_TYPE = 32
USB_IMX556_SENSOR_TYPE = 61

# Forms that the rules must fill completely.
EXACT_FORMS = {"C", "D", "G"}


def fail(message):
    sys.stderr.write("gen_tal_model_forms: " + message + "\n")
    sys.exit(1)


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except OSError as e:
        fail("cannot read %s: %s" % (path, e))


def csv_rows(path):
    lines = [l for l in read_lines(path) if l.strip() and not l.startswith("#")]
    return list(csv.DictReader(lines))


def macro_rows(path, name, arity):
    rows = []
    pattern = re.compile(r"^\s*" + name + r"\((.*)\)\s*$")
    for number, line in enumerate(read_lines(path), start=1):
        m = pattern.match(line)
        if not m:
            continue
        cells = [c.strip() for c in m.group(1).split(",")]
        if len(cells) != arity:
            fail("%s:%d: %d arguments expected" % (path, number, arity))
        rows.append((number, cells))
    return rows


def read_forms(path):
    """Form name -> (selector table, model count), in file order."""
    forms = {}
    pattern = re.compile(r"^TAL_FORM\((\w), (\d+), \(([^)]*)\), .*, (\d+)\)\s*$")
    for line in read_lines(path):
        if not line.startswith("TAL_FORM("):
            continue
        m = pattern.match(line)
        if not m:
            fail("%s: cannot read %s" % (path, line))
        table = tuple(int(v) for v in m.group(3).split(","))
        forms[m.group(1)] = (table, int(m.group(4)))
    if len(forms) != 21:
        fail("%s: %d forms, 21 expected" % (path, len(forms)))
    return forms


def as_int(text, where):
    try:
        return int(text, 0)
    except ValueError:
        fail("%s: not a number: %s" % (where, text))


def pcie_form(row, sensor_fills, scientific, sources):
    """The form of a row of the camera device definition table, or None."""
    model = int(row["model_id"])
    sensor = int(row["sensor_type"])
    interface = int(row["interface_type"])
    tal = int(row["tal_type"])
    if tal not in PCIE_TAL_TYPES:
        return None
    if model in scientific:
        if tal == TAL_SCIENTIFIC:
            return "U"
        return "F" if sensor in GSENSE6060_SENSOR_TYPES else "J"
    if tal == TAL_SCIENTIFIC:
        fail("model %d: temperature type 4 outside the scientific models" % model)
    if tal == TAL_TOF:
        return "G"
    die = bool(set(sensor_fills) & DIE_SENSOR_FILLS) or sensor in sources["packed"]
    if interface in sources["links"] and sensor in sources["boards"]:
        return "C" if die else "D"
    if tal == TAL_TYPE_A and not die:
        return "M"
    return "A" if die else "B"


def usb_form(row, zv_forms):
    model = int(row["model_id"])
    group = row["group"]
    sensor = int(row["sensor_type"])
    if group == "ZV":
        return zv_forms.get(model)
    if group == "AR1820HS":
        return "A"
    if group == "CX3":
        if sensor == USB_IMX556_SENSOR_TYPE:
            return "G"
        return "A" if sensor == USB_AR2020CS_SENSOR_TYPE else "B"
    return None  # ZW MIPI: the default set reads no source


def main():
    args = sys.argv[1:]
    if not args:
        fail("usage: gen_tal_model_forms.py <output header> --forms ... (see the file)")
    output = args[0]
    options = {}
    rest = args[1:]
    if len(rest) % 2:
        fail("options come in pairs")
    for key, value in zip(rest[::2], rest[1::2]):
        options[key] = value
    needed = ["--forms", "--device-table", "--selects", "--usb-groups", "--scientific",
              "--sources", "--zv-groups", "--zv-models", "--installation"]
    for key in needed:
        if key not in options:
            fail("missing " + key)

    forms = read_forms(options["--forms"])
    scientific = {as_int(c[0], "scientific") for _, c in
                  macro_rows(options["--scientific"], "DAL_SCIENTIFIC_PCIE_MODEL", 1)}
    sources = {
        key: {as_int(c[0], macro) for _, c in macro_rows(options["--sources"], macro, 1)}
        for key, macro in (("links", "TAL_INTERFACE_BOARD_LINK"),
                           ("boards", "TAL_INTERFACE_BOARD_SENSOR"),
                           ("packed", "TAL_PACKED_REGISTER_SENSOR"))
    }
    for key, values in sources.items():
        if not values:
            fail("%s: no %s rows" % (options["--sources"], key))
    selects = {r["select"]: r["sensor_fill"].split() for r in csv_rows(options["--selects"])}

    group_forms = {}
    for number, (group, form) in macro_rows(options["--zv-groups"], "TAL_USB_ZV_COOLED_GROUP", 2):
        if form not in forms:
            fail("cooled group %s: unknown form %s" % (group, form))
        group_forms[as_int(group, "cooled group")] = form
    zv_forms = {}
    for number, (model, group) in macro_rows(options["--zv-models"], "TAL_USB_ZV_COOLED_MODEL", 2):
        g = as_int(group, "cooled model")
        if g not in group_forms:
            fail("%s:%d: no cooled group %d" % (options["--zv-models"], number, g))
        zv_forms[as_int(model, "cooled model")] = group_forms[g]

    assigned = {}
    for row in csv_rows(options["--device-table"]):
        model = int(row["model_id"])
        if model in assigned:
            continue  # the fallback row repeats a model of the table
        if row["select"] not in selects:
            fail("model %d: select %s has no row" % (model, row["select"]))
        assigned[model] = pcie_form(row, selects[row["select"]], scientific, sources)
    for row in csv_rows(options["--usb-groups"]):
        model = int(row["model_id"])
        if model in assigned:
            fail("model %d is both a PCIe and a USB model" % model)
        assigned[model] = usb_form(row, zv_forms)
    for model in zv_forms:
        if model not in assigned:
            fail("cooled ZV model %d is no USB model" % model)

    installed = set()
    for number, (model, form) in macro_rows(options["--installation"], "TAL_MODEL_FORM", 2):
        m = as_int(model, "installation row")
        if form not in forms:
            fail("%s:%d: unknown form %s" % (options["--installation"], number, form))
        if m in installed:
            fail("%s:%d: model %d listed twice" % (options["--installation"], number, m))
        installed.add(m)
        assigned[m] = form

    rows = sorted((m, f) for m, f in assigned.items() if f is not None)
    per_form = {name: 0 for name in forms}
    for _, form in rows:
        per_form[form] += 1
    per_table = {}
    for name, (table, count) in forms.items():
        used, allowed = per_table.get(table, (0, 0))
        per_table[table] = (used + per_form[name], allowed + count)
    for name, (table, count) in forms.items():
        used, allowed = per_table[table]
        if used > allowed:
            fail("selector table %s: %d models, the forms have %d" % (table, used, allowed))
        shared = sum(1 for t, _ in forms.values() if t == table) > 1
        if not shared and per_form[name] > count:
            fail("form %s: %d models, %d expected at most" % (name, per_form[name], count))
        if name in EXACT_FORMS and per_form[name] != count:
            fail("form %s: %d models, %d expected" % (name, per_form[name], count))
    if len(rows) > sum(c for _, c in forms.values()):
        fail("%d configured models, more than the forms count" % len(rows))

    out = [
        "// Generated by tools/gen_tal_model_forms.py from the camera model definitions.",
        "// Do not edit.",
        "#define TAL_DERIVED_MODEL_FORM_ROWS %d" % len(rows),
        "#ifdef TAL_DERIVED_MODEL_FORM",
    ]
    out += ["TAL_DERIVED_MODEL_FORM(%d, %s)" % (m, f) for m, f in rows]
    out += ["#endif", ""]
    text = "\n".join(out)
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
