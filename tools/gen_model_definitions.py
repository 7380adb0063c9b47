#!/usr/bin/env python3
"""Composes the camera model definitions from their data files.

Usage: gen_model_definitions.py <sal_features.csv> <definitions folder>
                                <output folder>

The definitions folder (camera_models/definitions) holds the content common
to the model definitions (model_definition_common.csv), base content that
some data sets take over it (model_definition_<name>.csv, named by the
"base" entry of the data set's expected counts below) and one data set per
camera line, each a group of files named <set>_<table>.csv (a file belongs
to the data set with the longest name that prefixes it):

  groups        the groups: a group is the set of definitions of one sensor
                on one board. Two forms:
                pair form, one row per group: its colour and its mono
                definition, the model ids each serves, the family and link,
                and the device attributes of the group's rows;
                definition form, one row per definition: its group (the rows
                of one group next to each other), colour filter, family,
                link, device attributes and model ids; a digital-lines cell
                may name exceptions for single model ids ("5 1975=9")
  sets          collective names of groups (optional)
  dimensions    image dimensions, one row per group or groups
  pixel_formats PixelFormat value and list of the colour and mono definitions
  sensor        bit depth, output channels, clock, exposure, gain, binning
                and decimation maxima
  twins         member rows with a colour and a mono store
  definitions   stores of single definitions (definition, member, store)
  any other     member rows: member, groups, store

The content of one definition is composed in three layers: the common
content (with the data set's base files over it, in their order, each
replacing the common store of the members it names), then the data set's
group tables (which replace the common store of a member for the groups they
name), then the definition's own rows. Within
the group tables a member may be stored once per definition; a second store
is a transcription fault and stops the build. Members that no layer names
are not written. In the definition form the generator writes each
definition's PixelColorFilter from its filter column (one entry, equal to
the value).

Every store is checked against the member's kind in the feature table, every
enumeration value against its list, and each data set against its expected
counts. The script writes two headers into the output folder:

  sal_model_definition_list.gen.h   X-macro lists of the definitions and of
                                    the model ids each serves
  sal_model_definitions.gen.h       the records: one array of stores per
                                    definition, in record order, the groups
                                    they form and the device attributes of
                                    every model id they serve
"""

import csv
import os
import re
import struct
import sys

COMMON_FILE = "model_definition_common.csv"
# Files of the content shared by several data sets: the common content and
# the base files (model_definition_<name>.csv).
SHARED_PREFIX = "model_definition_"

# Data sets the project ships and the counts each must keep; "base" names
# the base files the data set takes over the common content, in order.
EXPECTED_SETS = {
    "sony_pcie": {"groups": 23, "definitions": 46, "model_ids": 55},
    "cmosis_gpixel_luxima_pcie": {"groups": 22, "definitions": 48, "model_ids": 101},
    "imx5xx_imx42x_pcie": {"groups": 13, "definitions": 38, "model_ids": 39,
                           "base": ("model_definition_usual.csv",)},
    "gsprint4521_pcie": {"groups": 3, "definitions": 16, "model_ids": 16,
                         "base": ("model_definition_usual.csv",)},
    "imx661_imx811_imx927": {"groups": 7, "definitions": 16, "model_ids": 18,
                             "base": ("model_definition_usual.csv",)},
    "usb_single_sensor": {"groups": 9, "definitions": 15, "model_ids": 17,
                          "base": ("model_definition_usual.csv",)},
}

MODEL_NAME_LIMIT = 26
TEXT_LIMIT = 29

# Member kinds of the feature table that a definition may write, and the
# stores each accepts.
ACCEPTED = {
    ("text", "text"): {"text"},
    ("range", "u32"): {"u32", "flag"},
    ("range", "u64"): {"u64", "flag"},
    ("range", "f32"): {"f32", "flag"},
    ("value", "u32"): {"flag"},
    ("value", "f32"): {"flag"},
    ("enum", "u32"): {"enum", "flag"},
    ("command", "none"): {"flag"},
}

# Tables with a layout of their own; every other table of a data set is a
# member table (member, groups, store).
SPECIAL_TABLES = ("groups", "sets", "dimensions", "pixel_formats", "sensor", "twins", "definitions")

# Colour filters of the definition form, as PixelColorFilter codes.
COLOUR_FILTERS = {"mono": 1, "RGGB": 2, "BGGR": 3, "GRBG": 4, "GBRG": 5}


class DataError(Exception):
    pass


# ---------------------------------------------------------------------------
# Reading.

def read_header(path):
    """The header cells of a data file (its first line that is not a comment)."""
    with open(path, newline="", encoding="utf-8") as handle:
        for line in handle:
            if line.strip() and not line.startswith("#"):
                return [cell.strip() for cell in next(csv.reader([line]))]
    raise DataError("%s: empty" % os.path.basename(path))


def read_csv(path, header, optional=()):
    """Rows of a data file whose header is the given columns, followed by any
    of the optional ones in their order; an optional column the file leaves
    out reads as an empty cell."""
    with open(path, newline="", encoding="utf-8") as handle:
        lines = [line for line in handle if line.strip() and not line.startswith("#")]
    reader = csv.reader(lines)
    try:
        found = [cell.strip() for cell in next(reader)]
    except StopIteration:
        raise DataError("%s: empty" % os.path.basename(path))
    extra = found[len(header):]
    if found[:len(header)] != header or extra != [c for c in optional if c in extra]:
        expected = ",".join(header) + ("[,%s]" % ",".join(optional) if optional else "")
        raise DataError("%s: header must be %s, found %s"
                        % (os.path.basename(path), expected, ",".join(found)))
    rows = []
    for number, cells in enumerate(reader, start=1):
        if len(cells) != len(found):
            raise DataError("%s row %d: %d columns, expected %d"
                            % (os.path.basename(path), number, len(cells), len(found)))
        row = {key: "" for key in optional}
        row.update({key: cell.strip() for key, cell in zip(found, cells)})
        row["_where"] = "%s row %d" % (os.path.basename(path), number)
        rows.append(row)
    return rows


def read_features(path):
    with open(path, newline="", encoding="utf-8") as handle:
        lines = [line for line in handle if not line.startswith("#")]
    features = []
    for row in csv.DictReader(lines):
        kind, vtype = row["kind"].strip(), row["type"].strip()
        if kind == "internal":
            continue
        features.append((row["name"].strip(), (kind, vtype)))
    return features


def as_u(text, bits, where):
    try:
        value = int(text, 0)
    except ValueError:
        raise DataError("%s: '%s' is not a number" % (where, text))
    if not 0 <= value < (1 << bits):
        raise DataError("%s: %s does not fit %d unsigned bits" % (where, text, bits))
    return value


def as_f32(text, where):
    """A float word: a decimal number, which must be a 32-bit float, or the
    float's bits in hexadecimal (0x4EFFFFFB), kept exactly."""
    if text.lower().startswith("0x"):
        bits = as_u(text, 32, where)
        value = struct.unpack("<f", struct.pack("<I", bits))[0]
        if value != value or value in (float("inf"), float("-inf")):
            raise DataError("%s: %s is not a finite float" % (where, text))
        return ("bits", bits)
    try:
        value = float(text)
    except ValueError:
        raise DataError("%s: '%s' is not a number" % (where, text))
    rounded = struct.unpack("<f", struct.pack("<f", value))[0]
    if value != 0 and abs(rounded - value) > abs(value) * 1e-6:
        raise DataError("%s: %s is not a 32-bit float" % (where, text))
    return ("decimal", text)


def code_token(text, where):
    """A list code: a PFNC name or a number."""
    if re.match(r"^[A-Za-z][A-Za-z0-9]*$", text):
        return ("pfnc", text)
    return ("code", as_u(text, 32, where))


def parse_store(text, where):
    text = text.strip()
    if text == "-":
        return ("none",)
    if text == "flag":
        return ("flag",)
    head, _, rest = text.partition(" ")
    rest = rest.strip()
    if head == "text":
        if not rest:
            raise DataError("%s: empty text" % where)
        if len(rest) > TEXT_LIMIT or '"' in rest or "\\" in rest:
            raise DataError("%s: text '%s' does not fit its field" % (where, rest))
        return ("text", rest)
    if head in ("u32", "u64"):
        words = rest.split()
        if len(words) != 4:
            raise DataError("%s: %s needs value min max inc" % (where, head))
        return (head,) + tuple(as_u(word, 32 if head == "u32" else 64, where) for word in words)
    if head == "f32":
        words = rest.split()
        if len(words) != 3:
            raise DataError("%s: f32 needs value min max" % where)
        return ("f32",) + tuple(as_f32(word, where) for word in words)
    if head == "enum":
        value, semicolon, codes = rest.partition(";")
        if not semicolon:
            raise DataError("%s: enum needs 'value; codes'" % where)
        value = code_token(value.strip(), where)
        codes = tuple(code_token(code, where) for code in codes.split())
        if not codes:
            raise DataError("%s: enum with an empty list" % where)
        if value not in codes:
            raise DataError("%s: value %s not in its list" % (where, value[1]))
        return ("enum", value, codes)
    raise DataError("%s: unknown store '%s'" % (where, text))


def read_content(path, kinds):
    """A content file: one store per member (member, store), each store of
    a kind its member takes (checked here too, since a data set's tables
    may replace it for every definition)."""
    content = {}
    for row in read_csv(path, ["member", "store"]):
        where, member = row["_where"], row["member"]
        if member in content:
            raise DataError("%s: %s stored twice" % (where, member))
        store = parse_store(row["store"], where)
        if member not in kinds:
            raise DataError("%s: %s is not a feature of the definition record" % (where, member))
        if store[0] != "none" and store[0] not in ACCEPTED.get(kinds[member], set()):
            raise DataError("%s: %s is a %s %s feature and takes no %s store"
                            % (where, member, kinds[member][0], kinds[member][1], store[0]))
        content[member] = (store, where)
    return content


# ---------------------------------------------------------------------------
# Groups and selectors.

class DataSet:
    def __init__(self, name, folder, files):
        self.name = name
        self.folder = folder
        self.files = files      # table name -> path of the data set's files
        self.groups = []        # dicts: group, sensor_file, _where, definitions
        self.atoms = {}         # atom name -> set of group keys
        self.definitions = []   # dicts: id, group, mono, filter, family, link,
                                # ids, models, layers, stores

    def path(self, table):
        return self.files.get(table, os.path.join(self.folder, "%s_%s.csv" % (self.name, table)))

    def has(self, table):
        return table in self.files

    def member_tables(self):
        return sorted(table for table in self.files if table not in SPECIAL_TABLES)

    def add_atom(self, name, keys, where):
        if name in self.atoms:
            raise DataError("%s: the name %s is used twice" % (where, name))
        self.atoms[name] = set(keys)

    def select(self, text, where):
        everything = {group["group"] for group in self.groups}
        chosen = set()
        terms = text.split()
        if not terms:
            raise DataError("%s: no groups named" % where)
        for term in terms:
            part = set(everything)
            for atom in term.split("&"):
                negate = atom.startswith("!")
                atom = atom[1:] if negate else atom
                if atom not in self.atoms:
                    raise DataError("%s: unknown group or set '%s'" % (where, atom))
                part &= (everything - self.atoms[atom]) if negate else self.atoms[atom]
            if not part:
                raise DataError("%s: '%s' names no group" % (where, term))
            chosen |= part
        return chosen


PAIR_FORM = ["group", "sensor_file", "sensor_type", "family", "link", "interface_type",
             "digital_lines_type", "colour_ids", "mono_ids"]
DEFINITION_FORM = ["group", "sensor_file", "filter", "family", "link", "sensor_type",
                   "interface_type", "digital_lines_type", "model_ids"]


def check_family(row):
    if not re.match(r"^Z[A-Z]$", row["family"]):
        raise DataError("%s: family '%s' is not a two-letter Z code" % (row["_where"], row["family"]))


def model_ids(text, where, seen_ids, owner):
    ids = [as_u(word, 32, where) for word in text.split()]
    if not ids:
        raise DataError("%s: no model ids" % where)
    for model_id in ids:
        if model_id in seen_ids:
            raise DataError("%s: model id %d already served by %s"
                            % (where, model_id, seen_ids[model_id]))
        seen_ids[model_id] = owner
    return ids


def add_definition(data, group, mono, colour_filter, family, link, ids, attributes):
    """attributes: model id -> (sensor_type, interface_type, digital_lines_type)."""
    definition = {
        "id": min(ids), "group": group, "mono": mono, "filter": colour_filter,
        "family": family, "link": link, "ids": ids,
        "models": [(model_id,) + attributes[model_id] for model_id in ids],
        "layers": ({}, {}, {}),
    }
    group["definitions"].append(definition)
    data.definitions.append(definition)


def read_pair_form(data, seen_ids):
    for row in read_csv(data.path("groups"), PAIR_FORM):
        where = row["_where"]
        check_family(row)
        group = {"group": row["group"], "sensor_file": row["sensor_file"], "_where": where,
                 "definitions": []}
        data.groups.append(group)
        attributes = tuple(as_u(row[key], 32, where)
                           for key in ("sensor_type", "interface_type", "digital_lines_type"))
        for mono, key in ((False, "colour_ids"), (True, "mono_ids")):
            ids = model_ids(row[key], where, seen_ids, row["group"])
            add_definition(data, group, mono, None, row["family"], row["link"], ids,
                           {model_id: attributes for model_id in ids})


def digital_lines_types(text, ids, where):
    """A digital-lines cell: the type of the row's model ids, then any
    exceptions as <model id>=<type>."""
    words = text.split()
    if not words:
        raise DataError("%s: no digital_lines_type" % where)
    types = {model_id: as_u(words[0], 32, where) for model_id in ids}
    for word in words[1:]:
        model, equals, value = word.partition("=")
        model = as_u(model, 32, where) if equals else None
        if model not in types:
            raise DataError("%s: digital-lines exception '%s' names no model id of the row"
                            % (where, word))
        types[model] = as_u(value, 32, where)
    return types


def read_definition_form(data, seen_ids):
    groups = {}
    for row in read_csv(data.path("groups"), DEFINITION_FORM):
        where = row["_where"]
        check_family(row)
        if row["filter"] not in COLOUR_FILTERS:
            raise DataError("%s: filter '%s' is not one of %s"
                            % (where, row["filter"], " ".join(COLOUR_FILTERS)))
        key = row["group"]
        if key in groups and groups[key] is not data.groups[-1]:
            raise DataError("%s: the rows of group %s are not next to each other" % (where, key))
        if key not in groups:
            groups[key] = {"group": key, "sensor_file": row["sensor_file"], "_where": where,
                           "definitions": []}
            data.groups.append(groups[key])
        group = groups[key]
        if row["sensor_file"] != group["sensor_file"]:
            raise DataError("%s: group %s has two sensor files" % (where, key))
        ids = model_ids(row["model_ids"], where, seen_ids, key)
        sensor_type = as_u(row["sensor_type"], 32, where)
        interface_type = as_u(row["interface_type"], 32, where)
        lines = digital_lines_types(row["digital_lines_type"], ids, where)
        add_definition(data, group, row["filter"] == "mono", COLOUR_FILTERS[row["filter"]],
                       row["family"], row["link"], ids,
                       {model_id: (sensor_type, interface_type, lines[model_id]) for model_id in ids})


def read_groups(data):
    seen_ids = {}
    header = read_header(data.path("groups"))
    if header[:len(DEFINITION_FORM)] == DEFINITION_FORM:
        read_definition_form(data, seen_ids)
    else:
        read_pair_form(data, seen_ids)
    for group in data.groups:
        if not re.match(r"^[A-Za-z][A-Za-z0-9_]*$", group["group"]):
            raise DataError("%s: group key '%s'" % (group["_where"], group["group"]))
        data.add_atom(group["group"], [group["group"]], group["_where"])
    data.atoms["all"] = {group["group"] for group in data.groups}
    # A family names the groups whose definitions all carry it; a sensor
    # file the groups of its selects.
    families = {}
    for group in data.groups:
        names = {definition["family"] for definition in group["definitions"]}
        if len(names) == 1:
            families.setdefault(names.pop(), []).append(group["group"])
    for family in sorted(families):
        data.add_atom(family, families[family], os.path.basename(data.path("groups")))
    for value in sorted({group["sensor_file"] for group in data.groups}):
        data.add_atom(value, [group["group"] for group in data.groups if group["sensor_file"] == value],
                      os.path.basename(data.path("groups")))
    if data.has("sets"):
        for row in read_csv(data.path("sets"), ["set", "groups"]):
            data.add_atom(row["set"], data.select(row["groups"], row["_where"]), row["_where"])


# ---------------------------------------------------------------------------
# Composition.

def put(definition, layer, member, store, where):
    stores = definition["layers"][layer]
    if member in stores and layer > 0:
        raise DataError("%s: %s of definition %d already stored by %s"
                        % (where, member, definition["id"], stores[member][1]))
    stores[member] = (store, where)


def definitions_of(data, keys, mono=None):
    return [d for d in data.definitions
            if d["group"]["group"] in keys and (mono is None or d["mono"] == mono)]


def per_group_rows(data, table, header, optional=()):
    """Rows of a table that names every group exactly once."""
    rows = read_csv(data.path(table), header, optional)
    covered = {}
    for row in rows:
        keys = data.select(row["groups"], row["_where"])
        for key in keys:
            if key in covered:
                raise DataError("%s: group %s already given by %s" % (row["_where"], key, covered[key]))
            covered[key] = row["_where"]
        row["_keys"] = keys
    missing = data.atoms["all"] - set(covered)
    if missing:
        raise DataError("%s: no row for %s" % (os.path.basename(data.path(table)), " ".join(sorted(missing))))
    return rows


def compose_dimensions(data):
    """One row per group or groups. Optional columns, blank for the usual
    rule: width_max_min (WidthMax min; the image width), width_max_inc and
    height_max_inc (the Width and Height inc), height_max_min (the image
    height)."""
    header = ["groups", "sensor_width", "sensor_height", "sensor_width_min", "sensor_width_inc",
              "sensor_height_min", "sensor_height_inc", "image_width", "image_height", "width_min",
              "width_inc", "height_min", "height_inc", "offset_x_max", "offset_x_inc",
              "offset_y_max", "offset_y_inc", "width_max_min"]
    optional = ["width_max_inc", "height_max_inc", "height_max_min"]
    for row in per_group_rows(data, "dimensions", header, optional):
        where = row["_where"]
        n = {key: as_u(row[key], 32, where) for key in header[1:-1]}

        def either(key, default):
            return as_u(row[key], 32, where) if row[key] else default

        width_max_min = either("width_max_min", n["image_width"])
        width_max_inc = either("width_max_inc", n["width_inc"])
        height_max_inc = either("height_max_inc", n["height_inc"])
        height_max_min = either("height_max_min", n["image_height"])
        stores = {
            "SensorWidth": ("u32", n["sensor_width"], n["sensor_width_min"], n["sensor_width"], n["sensor_width_inc"]),
            "SensorHeight": ("u32", n["sensor_height"], n["sensor_height_min"], n["sensor_height"], n["sensor_height_inc"]),
            "Width": ("u32", n["image_width"], n["width_min"], n["image_width"], n["width_inc"]),
            "Height": ("u32", n["image_height"], n["height_min"], n["image_height"], n["height_inc"]),
            "WidthMax": ("u32", n["image_width"], width_max_min, n["image_width"], width_max_inc),
            "HeightMax": ("u32", n["image_height"], height_max_min, n["image_height"], height_max_inc),
            "OffsetX": ("u32", 0, 0, n["offset_x_max"], n["offset_x_inc"]),
            "OffsetY": ("u32", 0, 0, n["offset_y_max"], n["offset_y_inc"]),
        }
        for definition in definitions_of(data, row["_keys"]):
            for member, store in stores.items():
                put(definition, 1, member, store, where)


def compose_pixel_formats(data):
    header = ["groups", "colour_value", "colour_list", "mono_value", "mono_list"]
    for row in per_group_rows(data, "pixel_formats", header):
        where = row["_where"]
        for mono, prefix in ((False, "colour"), (True, "mono")):
            definitions = definitions_of(data, row["_keys"], mono)
            if row[prefix + "_value"] == "-" and row[prefix + "_list"] == "-":
                # Groups without definitions of this kind.
                if definitions:
                    raise DataError("%s: no %s formats for definition %d"
                                    % (where, prefix, definitions[0]["id"]))
                continue
            store = parse_store("enum %s; %s" % (row[prefix + "_value"], row[prefix + "_list"]), where)
            for definition in definitions:
                put(definition, 1, "PixelFormat", store, where)


def factor_pair(text, where):
    match = re.match(r"^(\d+)/(\d+)$", text)
    if not match:
        raise DataError("%s: '%s' is not horizontal/vertical" % (where, text))
    return int(match.group(1)), int(match.group(2))


def compose_sensor(data):
    header = ["groups", "bit_depth", "output_channels", "clock_frequency", "exposure_time",
              "gain_max", "binning_colour", "binning_mono", "decimation_colour", "decimation_mono"]
    for row in per_group_rows(data, "sensor", header):
        where = row["_where"]
        common = {
            "SensorBitDepth": parse_store("u32 " + row["bit_depth"], where),
            "ExposureTime": parse_store("f32 " + row["exposure_time"], where),
            "Gain": parse_store("f32 0 0 " + row["gain_max"], where),
        }
        if row["output_channels"] != "-":
            common["SensorOutputChannelCount"] = parse_store("u32 " + row["output_channels"], where)
        if row["clock_frequency"] != "-":
            clock = row["clock_frequency"]
            common["DeviceClockFrequency"] = parse_store("f32 %s %s %s" % (clock, clock, clock), where)
        for mono, suffix in ((False, "colour"), (True, "mono")):
            stores = dict(common)
            h, v = factor_pair(row["binning_" + suffix], where)
            stores["BinningHorizontal"] = ("u32", 1, 1, h, 1)
            stores["BinningVertical"] = ("u32", 1, 1, v, 1)
            if row["decimation_" + suffix] != "-":
                h, v = factor_pair(row["decimation_" + suffix], where)
                stores["DecimationHorizontal"] = ("u32", 1, 1, h, 1)
                stores["DecimationVertical"] = ("u32", 1, 1, v, 1)
            elif row["decimation_colour" if mono else "decimation_mono"] != "-":
                raise DataError("%s: decimation given for one twin only" % where)
            for definition in definitions_of(data, row["_keys"], mono):
                for member, store in stores.items():
                    put(definition, 1, member, store, where)


def compose_member_table(data, table):
    for row in read_csv(data.path(table), ["member", "groups", "store"]):
        where = row["_where"]
        store = parse_store(row["store"], where)
        for definition in definitions_of(data, data.select(row["groups"], where)):
            put(definition, 1, row["member"], store, where)


def compose_twins(data):
    for row in read_csv(data.path("twins"), ["member", "groups", "colour", "mono"]):
        where = row["_where"]
        keys = data.select(row["groups"], where)
        for mono, key in ((False, "colour"), (True, "mono")):
            store = parse_store(row[key], where)
            for definition in definitions_of(data, keys, mono):
                put(definition, 1, row["member"], store, where)


def compose_own(data):
    by_id = {definition["id"]: definition for definition in data.definitions}
    for row in read_csv(data.path("definitions"), ["definition", "member", "store"]):
        where = row["_where"]
        number = as_u(row["definition"], 32, where)
        if number not in by_id:
            raise DataError("%s: no definition %d" % (where, number))
        put(by_id[number], 2, row["member"], parse_store(row["store"], where), where)


def compose(data, common):
    read_groups(data)
    for definition in data.definitions:
        for member, (store, where) in common.items():
            put(definition, 0, member, store, where)
        put(definition, 1, "DeviceFamilyName", ("text", definition["family"]),
            definition["group"]["_where"])
        if definition["filter"] is not None:
            code = ("code", definition["filter"])
            put(definition, 1, "PixelColorFilter", ("enum", code, (code,)),
                definition["group"]["_where"])
    if data.has("dimensions"):
        compose_dimensions(data)
    if data.has("pixel_formats"):
        compose_pixel_formats(data)
    if data.has("sensor"):
        compose_sensor(data)
    for table in data.member_tables():
        compose_member_table(data, table)
    if data.has("twins"):
        compose_twins(data)
    if data.has("definitions"):
        compose_own(data)
    for definition in data.definitions:
        merged = {}
        for layer in definition["layers"]:
            merged.update(layer)
        definition["stores"] = {member: store for member, (store, _) in merged.items()
                                if store[0] != "none"}


# ---------------------------------------------------------------------------
# Checks.

def check_definitions(data, features):
    kinds = dict(features)
    expected = EXPECTED_SETS[data.name]
    for group in data.groups:
        if not group["definitions"]:
            raise DataError("%s: group %s has no definition" % (data.name, group["group"]))
    if len(data.groups) != expected["groups"]:
        raise DataError("%s: %d groups, expected %d" % (data.name, len(data.groups), expected["groups"]))
    if len(data.definitions) != expected["definitions"]:
        raise DataError("%s: %d definitions, expected %d"
                        % (data.name, len(data.definitions), expected["definitions"]))
    model_ids = sum((definition["ids"] for definition in data.definitions), [])
    if len(set(model_ids)) != expected["model_ids"]:
        raise DataError("%s: %d model ids, expected %d" % (data.name, len(set(model_ids)), expected["model_ids"]))
    names = {}
    for definition in data.definitions:
        label = "%s definition %d" % (data.name, definition["id"])
        for member, store in definition["stores"].items():
            if member not in kinds:
                raise DataError("%s: %s is not a feature of the definition record" % (label, member))
            if store[0] not in ACCEPTED.get(kinds[member], set()):
                raise DataError("%s: %s is a %s %s feature and takes no %s store"
                                % (label, member, kinds[member][0], kinds[member][1], store[0]))
        name = definition["stores"].get("DeviceModelName")
        if name is None:
            raise DataError("%s: no DeviceModelName" % label)
        name = name[1]
        if len(name) > MODEL_NAME_LIMIT:
            raise DataError("%s: model name '%s' longer than %d" % (label, name, MODEL_NAME_LIMIT))
        if name in names:
            raise DataError("%s: model name '%s' also used by definition %d" % (label, name, names[name]))
        names[name] = definition["id"]
        link = definition["link"]
        if definition["family"] == "ZL" and link != "-" and link not in name:
            raise DataError("%s: model name '%s' does not carry the link %s" % (label, name, link))


# ---------------------------------------------------------------------------
# Output.

def code_text(token):
    kind, value = token
    return "SAL_PFNC_%s" % value if kind == "pfnc" else "0x%08Xu" % value if value > 0xFFFF else "%du" % value


def float_text(token):
    kind, text = token
    if kind == "bits":
        # A hexadecimal float literal holds the bits exactly.
        return "%sf /* 0x%08X */" % (struct.unpack("<f", struct.pack("<I", text))[0].hex(), text)
    value = float(text)
    literal = repr(value)
    if "e" not in literal and "." not in literal:
        literal += ".0"
    return literal + "f"


def write_list_header(path, sets):
    definitions = [d for data in sets for d in data.definitions]
    out = ["// Generated by tools/gen_model_definitions.py from camera_models/definitions.",
           "// Do not edit.",
           "#pragma once",
           "",
           "#define KV_MODEL_DEFINITION_COUNT %d" % len(definitions),
           "#define KV_MODEL_DEFINITION_GROUP_COUNT %d" % sum(len(data.groups) for data in sets),
           "#define KV_MODEL_DEFINITION_ROUTE_COUNT %d" % sum(len(d["ids"]) for d in definitions),
           "",
           "// X(definition id): the lowest model id the definition serves",
           "#define KV_MODEL_DEFINITIONS(X) \\"]
    out += ["  X(%d) \\" % d["id"] for d in definitions]
    out += ["", "", "// X(model id, definition id)", "#define KV_MODEL_DEFINITION_ROUTES(X) \\"]
    out += ["  X(%d, %d) \\" % (model_id, d["id"]) for d in definitions for model_id in d["ids"]]
    out += [""]
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(out) + "\n")


def write_data_header(path, sets, features):
    order = [name for name, _ in features]
    lists = {}
    out = ["// Generated by tools/gen_model_definitions.py from camera_models/definitions.",
           "// Do not edit. Included once, by camera_models/SAL_ModelDefinitions.cpp.",
           "#pragma once",
           "",
           "namespace kv_model_definition_data {",
           ""]
    body = []

    def list_name(codes):
        key = tuple(code_text(code) for code in codes)
        if key not in lists:
            lists[key] = "kList%d" % len(lists)
        return lists[key]

    group_index = {}
    for data in sets:
        for group in data.groups:
            group_index[(data.name, group["group"])] = len(group_index)
    for data in sets:
        for d in data.definitions:
            body.append("inline constexpr SAL_DefinitionStore kStores%d[] = {" % d["id"])
            for member in order:
                store = d["stores"].get(member)
                if store is None:
                    continue
                block = "SAL_BLOCK_%s" % member
                kind = store[0]
                if kind == "flag":
                    body.append("    {.block = %s, .kind = SAL_STORE_AVAILABLE}," % block)
                elif kind == "text":
                    body.append("    {.block = %s, .kind = SAL_STORE_TEXT, .text = \"%s\"}," % (block, store[1]))
                elif kind in ("u32", "u64"):
                    words = ", ".join("%du" % w if w <= 0x7FFFFFFF else "%duLL" % w for w in store[1:])
                    body.append("    {.block = %s, .kind = SAL_STORE_RANGE_%s, .words = {%s}},"
                                % (block, kind.upper(), words))
                elif kind == "f32":
                    floats = ", ".join(float_text(w) for w in store[1:])
                    body.append("    {.block = %s, .kind = SAL_STORE_RANGE_F32, .floats = {%s}},"
                                % (block, floats))
                elif kind == "enum":
                    codes = store[2]
                    body.append("    {.block = %s, .kind = SAL_STORE_ENUM, .words = {%s}, .list = %s, .count = %d},"
                                % (block, code_text(store[1]), list_name(codes), len(codes)))
            body.append("};")
    for key, name in lists.items():
        out.append("inline constexpr uint32_t %s[] = {%s};" % (name, ", ".join(key)))
    out.append("")
    out += body
    out.append("")
    # Groups, definitions and served models in record order: the definitions
    # of a group and the models of a definition are next to each other.
    out.append("inline constexpr SAL_ModelDefinitionGroup kGroups[] = {")
    first = 0
    for data in sets:
        for group in data.groups:
            out.append("    {\"%s\", \"%s\", \"%s\", %d, %d},"
                       % (data.name, group["group"], group["sensor_file"], first,
                          len(group["definitions"])))
            first += len(group["definitions"])
    out.append("};")
    out.append("")
    out.append("inline constexpr SAL_ModelDefinition kDefinitions[] = {")
    first = 0
    for data in sets:
        for group in data.groups:
            for d in group["definitions"]:
                out.append("    {.id = %d, .group = %d, .mono = %d, .stores = kStores%d, "
                           ".store_count = static_cast<uint32_t>(std::size(kStores%d)), "
                           ".family = \"%s\", .link = \"%s\", .first_model = %d, .model_count = %d},"
                           % (d["id"], group_index[(data.name, group["group"])], 1 if d["mono"] else 0,
                              d["id"], d["id"], d["family"], "" if d["link"] == "-" else d["link"],
                              first, len(d["models"])))
                first += len(d["models"])
    out.append("};")
    out.append("")
    out.append("// {model id, definition id, sensor_type, interface_type, digital_lines_type}")
    out.append("inline constexpr SAL_ModelDefinitionModel kModels[] = {")
    for data in sets:
        for group in data.groups:
            for d in group["definitions"]:
                for model in d["models"]:
                    out.append("    {%d, %d, %d, %d, %d}," % ((model[0], d["id"]) + model[1:]))
    out.append("};")
    out.append("")
    out.append("}  // namespace kv_model_definition_data")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(out) + "\n")


def load_data_sets(features_path, folder):
    """Reads, composes and checks every data set of the definitions folder;
    answers the data sets with their definitions in record order."""
    features = read_features(features_path)
    kinds = dict(features)
    common = read_content(os.path.join(folder, COMMON_FILE), kinds)
    csv_files = sorted(entry for entry in os.listdir(folder) if entry.endswith(".csv"))
    base_files = {entry for entry in csv_files
                  if entry.startswith(SHARED_PREFIX) and entry != COMMON_FILE}
    used_bases = {base for expected in EXPECTED_SETS.values()
                  for base in expected.get("base", ())}
    missing = sorted(used_bases - base_files)
    if missing:
        raise DataError("base file %s is missing" % missing[0])
    unused = sorted(base_files - used_bases)
    if unused:
        raise DataError("%s is the base of no data set" % unused[0])
    bases = {base: read_content(os.path.join(folder, base), kinds)
             for base in sorted(base_files)}
    entries = [entry for entry in csv_files if not entry.startswith(SHARED_PREFIX)]
    names = sorted(entry[:-len("_groups.csv")] for entry in entries
                   if entry.endswith("_groups.csv"))
    for name in names:
        if name not in EXPECTED_SETS:
            raise DataError("data set %s has no expected counts" % name)
    for name in EXPECTED_SETS:
        if name not in names:
            raise DataError("data set %s is missing" % name)
    files = {name: {} for name in names}
    for entry in entries:
        owners = [name for name in names if entry.startswith(name + "_")]
        if not owners:
            raise DataError("%s belongs to no data set" % entry)
        owner = max(owners, key=len)
        files[owner][entry[len(owner) + 1:-len(".csv")]] = os.path.join(folder, entry)
    sets = []
    for name in names:
        data = DataSet(name, folder, files[name])
        content = dict(common)
        for base in EXPECTED_SETS[name].get("base", ()):
            content.update(bases[base])
        compose(data, content)
        check_definitions(data, features)
        # Record order: the groups in order, each with its definitions.
        data.definitions = [d for group in data.groups for d in group["definitions"]]
        sets.append(data)
    ids = [d["id"] for data in sets for d in data.definitions]
    if len(ids) != len(set(ids)):
        raise DataError("two definitions share one id")
    return sets


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: gen_model_definitions.py <sal_features.csv> <definitions folder> <output folder>\n")
        return 2
    features_path, folder, out_folder = argv[1:]
    try:
        features = read_features(features_path)
        sets = load_data_sets(features_path, folder)
    except (DataError, OSError) as error:
        sys.stderr.write("%s: %s\n" % (folder, error))
        return 1
    os.makedirs(out_folder, exist_ok=True)
    write_list_header(os.path.join(out_folder, "sal_model_definition_list.gen.h"), sets)
    write_data_header(os.path.join(out_folder, "sal_model_definitions.gen.h"), sets, features)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
