#!/usr/bin/env python3
"""Reference data of the firmware update library's self-check.

Usage: gen_selfcheck_reference.py LAYOUT_FOLDER IMAGE_LIST OUT_FOLDER

Reads the calibration layouts (LAYOUT_FOLDER, with tools/gen_calib_layouts.py)
and the image list IMAGE_LIST (CSV: image,record,model,page,field,value; one
row per changed field, an image without changes has empty page, field and
value) and writes into OUT_FOLDER:
  - every listed image (IMAGE_COUNT of them): the camera modes table (16384 bytes) of its record's
    layout, built from the field defaults with each page's mode id, with the
    listed fields set (values in the converter's units; a count field takes
    its count);
  - <image>.fields_count: the entry count of the image's field table;
  - firmware_and_data_compatibility.xml: one "model" element per camera line
    of the layouts (attribute test_model), with one "version" element per
    layout that has mode defaults of its own (attributes cpu_ver, eeprom_ver,
    defaults_ver);
  - patch_main.csv and patch_production.csv: bit patches over two word
    fields of the main and the production field tables, on pages 0 and 3.
Every count is checked; a mistake stops the build.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_calib_layouts as layouts  # noqa: E402

MODES_TABLE_SIZE = 0x4000
# The images the self-check reads (Libs/firmware/update/fw_update_lib/
# fw_library_self_check.cpp and its CMake output list name them too).
IMAGE_COUNT = 6
PATCH_PAGES = (0, 3)
# Bits set and cleared by the patches.
PATCH_BITS = ((2, 1), (5, 0))


class GenError(Exception):
    pass


def fail(message):
    raise GenError(message)


def model_of(pattern):
    """A model name that the layout's pattern finds: its literal pieces."""
    pieces = [p for p in pattern.lstrip("^").split(".*") if p]
    if not pieces or any(set(p) & set("[]()+?\\|{}$.") for p in pieces):
        fail("pattern '%s' is not a plain '^A.*B' pattern" % pattern)
    return "-".join(pieces)


def read_image_list(path):
    header, rows = layouts.read_csv(path)
    if header != ["image", "record", "model", "page", "field", "value"]:
        fail("%s: header must be image,record,model,page,field,value" % path)
    images = {}
    for number, row in enumerate(rows, start=2):
        where = "%s:%d" % (path, number)
        if len(row) != 6:
            fail("%s: 6 columns expected" % where)
        name, record, model, page, field, value = row
        if not name or ".." in name.split("/") or name.startswith("/"):
            fail("%s: bad image name '%s'" % (where, name))
        try:
            record = int(record)
        except ValueError:
            fail("%s: record must be a number" % where)
        entry = images.setdefault(name, {"record": record, "model": model,
                                         "changes": []})
        if entry["record"] != record or entry["model"] != model:
            fail("%s: image %s has one record and one model" % (where, name))
        if page or field or value:
            try:
                entry["changes"].append((int(page), field.encode("latin-1"),
                                         int(value, 0), where))
            except ValueError:
                fail("%s: page and value must be numbers" % where)
    return images


def raw_value(field, value, where):
    if field.dtype == 3:
        return layouts.count_to_value(value, field.width)
    if field.dtype in (0, 1, 2, 5, 6):
        if value < 0 or value >> min(field.width, 32):
            fail("%s: value does not fit the field" % where)
        return value
    fail("%s: data type %d takes no reference value" % (where, field.dtype))
    return 0


def build_image(table, changes, record):
    rules = layouts.FORMATS[table.format]
    size = rules["page_size"] * rules["page_count"]
    if size != MODES_TABLE_SIZE:
        fail("record %d: camera modes table of %d bytes, expected %d"
             % (record, size, MODES_TABLE_SIZE))
    fields = table.fields
    mode_id = next(i for i, f in enumerate(fields) if f.name == b"Mode_ID")
    pages = []
    for k in range(rules["page_count"]):
        values = [f.default for f in fields]
        values[mode_id] = layouts.MODE_ID_BASE + k
        pages.append(values)
    for page, name, value, where in changes:
        hits = [i for i, f in enumerate(fields) if f.width and f.name == name]
        if len(hits) != 1:
            fail("%s: no single field '%s' in record %d"
                 % (where, name.decode("latin-1"), record))
        if not 0 <= page < rules["page_count"]:
            fail("%s: page %d out of range" % (where, page))
        pages[page][hits[0]] = raw_value(fields[hits[0]], value, where)
    data = b"".join(layouts.pack_page(table, values) for values in pages)
    if len(data) != MODES_TABLE_SIZE:
        fail("record %d: %d bytes packed" % (record, len(data)))
    return data


def compatibility_xml(records):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             "<firmware_and_data_compatibility>"]
    models = []
    for r in records:
        if r["mode_defaults"] != "own":
            continue
        model = model_of(r["model_pattern"])
        if model not in [m for m, _ in models]:
            models.append((model, []))
        versions = dict(models)[model]
        versions.append((r["cpu_fw_min"], int(r["structure_version"]),
                         int(r["mode_defaults_version"])))
    for model, versions in models:
        lines.append('  <model test_model="%s">' % model)
        for cpu, structure, defaults in versions:
            lines.append('    <version cpu_ver="%s" eeprom_ver="%d" '
                         'defaults_ver="%d"/>' % (cpu, structure, defaults))
        lines.append("  </model>")
    lines.append("</firmware_and_data_compatibility>")
    if len(models) < 4:
        fail("only %d camera lines in the layouts" % len(models))
    return "\n".join(lines) + "\n"


def patch_csv(table):
    words = [f for f in table.fields
             if f.section == "word" and f.width == 16 and f.dtype in (0, 2, 5)
             and f.name not in (b"Mode_ID", b"No use")]
    if len(words) < 2:
        fail("table %s: two word fields expected" % table.key)
    rows = ["Mode ID,Name,Value,Unit"]
    for page in PATCH_PAGES:
        for field in words[:2]:
            for bit, value in PATCH_BITS:
                rows.append("0x5A%02X,%s::%d,%d," % (
                    page, field.name.decode("latin-1"), bit, value))
    return "\n".join(rows) + "\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(path, mode) as f:
        f.write(data)


def generate(layout_folder, image_list, out_folder):
    tables = layouts.load_fields(layout_folder)
    records, _ = layouts.load_records(layout_folder, tables)
    if len(records) != layouts.RECORD_COUNT:
        fail("%d layout records, expected %d" % (len(records),
                                                 layouts.RECORD_COUNT))
    images = read_image_list(image_list)
    if len(images) != IMAGE_COUNT:
        fail("%s: %d reference images expected, found %d"
             % (image_list, IMAGE_COUNT, len(images)))
    for name, entry in sorted(images.items()):
        record = entry["record"]
        if not 0 <= record < len(records):
            fail("image %s: no record %d" % (name, record))
        r = records[record]
        if model_of(r["model_pattern"]) != entry["model"]:
            fail("image %s: model %s is not that of record %d"
                 % (name, entry["model"], record))
        table = tables[r["field_table"]]
        write(os.path.join(out_folder, name),
              build_image(table, entry["changes"], record))
        write(os.path.join(out_folder, name + ".fields_count"),
              "%d\n" % table.count)
    write(os.path.join(out_folder, "firmware_and_data_compatibility.xml"),
          compatibility_xml(records))
    write(os.path.join(out_folder, "patch_main.csv"), patch_csv(tables["main"]))
    write(os.path.join(out_folder, "patch_production.csv"),
          patch_csv(tables["production"]))


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    try:
        generate(argv[1], argv[2], argv[3])
    except (GenError, layouts.DataError) as error:
        sys.stderr.write("gen_selfcheck_reference.py: %s\n" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
