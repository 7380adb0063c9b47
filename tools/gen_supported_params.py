#!/usr/bin/env python3
"""Generates the supported-parameter table from the product's own model
definitions.

Usage: gen_supported_params.py <kv3ParamNames.csv> <sal_features.csv>
           <definitions folder> <usb_camera_definitions.csv>
           <SAL_Definition_Simulator.def> <camera_device_definitions.csv>
           <usb_model_groups.csv> <pixel_formats.csv>
           <kvfapi_format_candidates.csv> <kvfapi_get_table.csv>
           <kvfapi_set_table.csv> <kvAPIplus_Enumerations.csv>
           <KvApiToGentlParamInitialize_models.def> <kvfapi_param_model.csv>
           <image processors folder> <out .gen.h>

The table answers, for a camera model, which parameter names the model
supports and, for an enumerated name, which of its values. Every model the
product serves gets one block: the PCIe models of the camera device table,
the USB models of the enumerator's model groups and the simulated camera.
What a model supports is decided by its definition (the camera definition
record the sensor layer fills for it: which members it writes, their
option lists and ranges, its pixel formats), by its group of the
parameter model's open-time initialisation and by what the parameter model
and the processing chain make of them (the chain's stages by the format
pairs of their processors, the *_formats.csv files of the image processors
folder), through the rules below; each rule
reads one fact and is written once, with a comment naming the fact. No name
is given to a model whose definition lacks the feature, and an enumerated
name lists only values the camera API defines for it.

The output holds KV3_SUPPORTED_PARAM(model_id, "name", kind, value) rows,
one per supported name and, for an enumerated name (kind 3), one per value,
the rows of one model together, in the product tables' order.

The build stops (status 1, with the reason) when a rule names a parameter
outside the parameter-name table or gives it another kind, when a block is
written for a model id no product table serves, when a served model has
no definition or no block, or when a model of the raw-16 group has a pixel
format that is not 16 bits wide.
"""

import csv
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_format_candidates  # noqa: E402  (after the path is set)
import gen_format_pairs  # noqa: E402
import gen_model_definitions  # noqa: E402
import gen_usb_camera_definitions  # noqa: E402

SIMULATOR_MODEL_ID = 142
NAME_COUNT = 259

KIND_INTEGER, KIND_FLOAT, KIND_STRING, KIND_ENUM, KIND_BOOLEAN, KIND_COMMAND, KIND_INT64 = range(7)

# imgdataformat values of the camera API.
MONO8, MONO16, RGB24, RGB32, RGB_PLANAR, RAW8, RAW16, TRANSPORT_DATA = 0, 1, 2, 3, 4, 5, 6, 7
RGB48, RGB64, RGB16_PLANAR, RAW8X2, RAW8X4, RAW16X2, RAW16X4, RAW32 = 8, 9, 10, 11, 12, 13, 14, 15
RAW32FLOAT, RAW8X3, RAW16X3 = 16, 17, 18
EIGHT_BIT_OUTPUTS = {MONO8, RAW8, RAW8X2, RAW8X4, RAW8X3}
COLOUR_OUTPUTS = {RGB24, RGB32, RGB_PLANAR, RGB48, RGB64, RGB16_PLANAR}
DEPTHS_WITH_A_CASE = {8, 10, 12, 14, 16}
# Colour-filter types of the pixel-format table by time-of-flight readout
# mode: A only, B only, A-B, A+B, A and B.
TOF_FILTER_OF_READOUT = {0: 19, 1: 20, 2: 17, 3: 18, 4: 16}
# The sensor bit depth the parameter model assumes for a camera without one.
SENSOR_DEPTH_FALLBACK = 10
# Colour-filter types of the pixel-format table that a demosaic turns into
# colour: RGGB, BGGR, GRBG, GBRG.
BAYER_FILTERS = {1, 4, 5, 6}
# Colour-filter types the raw outputs keep: none, Bayer, polarisation (over
# BGGR), time of flight.
RAW_FILTERS = {0, 1, 4, 5, 6, 7, 9, 16, 17, 18, 19, 20}
# The family byte of the three-channel transport formats.
THREE_CHANNEL_FAMILY = 0x71
# Colour-filter types the chain turns into colour and 32-bit outputs: none
# (the colour outputs repeat the grey value) and the Bayer filters.
PLAIN_OR_BAYER_FILTERS = {0} | BAYER_FILTERS
# The transport formats of four samples per pixel that the chain reorders
# into the four-sample outputs, 8 and 10 bits.
FOUR_SAMPLE_FORMATS = {RAW8X4: 0x80510008, RAW16X4: 0x8051000A}
# The two floating-point transport formats, which the chain's
# reconstruction stage widens into the 32-bit floating-point output.
FLOAT_TRANSPORT_FORMATS = {0x80001010, 0x80004010}
# The outputs by the image data depth the parameter model allows with them
# (its settable check of "image_data_bit_depth" within the range it sets
# for the output): 8 bits for the 8-bit and the 24- and 32-bit colour
# outputs, 9 to 16 for the 16-bit outputs (only even depths for the
# multi-sample ones), 16 for the 48- and 64-bit colour outputs and 24 to 32
# for the 32-bit outputs. The camera's data as they come keep the data bits
# of the transport format.
SIXTEEN_BIT_OUTPUTS = {MONO16, RAW16}
EVEN_SIXTEEN_BIT_OUTPUTS = {RAW16X2, RAW16X4, RAW16X3}
WIDE_COLOUR_OUTPUTS = {RGB48, RGB64, RGB16_PLANAR}
THIRTY_TWO_BIT_OUTPUTS = {RAW32, RAW32FLOAT}
# The factors the host's resizer bins and decimates by.
RESIZER_FACTORS = {1, 2, 4, 8, 16}
# The open-time model group whose cameras take 16-bit sensor data only and
# start in the raw 16-bit output.
RAW16_GROUP = "kKvModelGroupRaw16"
RAW16_DEPTH = 16
# Sensor files whose pixel-format check, in the state the open leaves the
# camera in, takes fewer formats than the definition lists (by the handler
# family: the PCIe model select without its model id, the USB model group).
# The GSENSE6060 takes only the format it has; a ZV camera's initialisation
# leaves it in merged readout, in which it takes Mono16 only.
CURRENT_FORMAT_ONLY_FAMILIES = {"GSENSE6060"}
MONO16_ONLY_FAMILIES = {"ZV"}
MONO16_CODE = 0x01100007
# The IMX411, IMX455 and IMX461 sensors (sensor types 40, 45, 49 of the
# device table) of the IMX4xx families reset both binning maxima whenever
# their sensor mode changes: with the sensor selector (0) they reach 3 (at
# 12 bits, without parallel ADC), whatever the definition's range says.
IMX4XX_FAMILY_PREFIX = "IMX4xx_"
IMX4XX_SENSOR_TYPES = {40, 45, 49}
IMX4XX_SENSOR_BINNING_MAX = 3
SENSOR_SELECTOR = 0
# Handler families whose binning and decimation take every even factor of
# their ranges (and 1), refusing the odd ones: the ZV cameras.
EVEN_FACTOR_FAMILIES = {"ZV"}


class GenError(Exception):
    pass


def data_rows(path):
    with open(path, newline="", encoding="utf-8") as handle:
        return [row for row in csv.reader(handle) if row and not row[0].lstrip().startswith("#")]


# ---------------------------------------------------------------------------
# The product's tables.

def read_names(path):
    rows = data_rows(path)
    if not rows or rows[0] != ["name", "kind"]:
        raise GenError("%s: the header must be name,kind" % path)
    names = {}
    for row in rows[1:]:
        if row[0] in names:
            raise GenError("%s: %s listed twice" % (path, row[0]))
        kind = int(row[1])
        if not 0 <= kind <= 6:
            raise GenError("%s: %s has kind %d" % (path, row[0], kind))
        names[row[0]] = kind
    if len(names) != NAME_COUNT:
        raise GenError("%s: %d names, expected %d" % (path, len(names), NAME_COUNT))
    return names


def pcie_sensor_types(pcie_path):
    """Model id -> its sensor type in the PCIe device table."""
    rows = data_rows(pcie_path)
    model_col, type_col = rows[0].index("model_id"), rows[0].index("sensor_type")
    return {int(row[model_col]): int(row[type_col]) for row in rows[1:]}


def handler_families(pcie_path, usb_groups_path):
    """Model id -> its handler family: the PCIe model select without the
    model id it ends in, the USB model group."""
    families = {}
    rows = data_rows(pcie_path)
    model_col, select_col = rows[0].index("model_id"), rows[0].index("select")
    for row in rows[1:]:
        families.setdefault(int(row[model_col]), re.sub(r"_\d+$", "", row[select_col]))
    groups = data_rows(usb_groups_path)
    group_col = groups[0].index("group")
    for row in groups[1:]:
        families.setdefault(int(row[0]), row[group_col])
    return families


def served_models(pcie_path, usb_groups_path):
    """Model ids in the product tables' order: the PCIe device table (its last
    row repeats a searched model), the USB model groups, the simulator."""
    rows = data_rows(pcie_path)
    column = rows[0].index("model_id")
    pcie = []
    for row in rows[1:-1]:
        model = int(row[column])
        if model not in pcie:
            pcie.append(model)
    groups = data_rows(usb_groups_path)
    if not groups or groups[0][0] != "model_id":
        raise GenError("%s: the header must start with model_id" % usb_groups_path)
    usb = [int(row[0]) for row in groups[1:]]
    return pcie + usb + [SIMULATOR_MODEL_ID]


SIM_ROW = re.compile(r"^SIM_DEF_(TEXT|PLACEHOLDER|FLAG|RANGE_U32|RANGE_U64|RANGE_F32|ENUM)\((.*)\)\s*$")


def simulator_stores(path):
    """The simulated camera's definition as member -> store, in the store
    form of the model definition data."""
    stores = {}
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, start=1):
            line = line.strip()
            if not line or line.startswith("//"):
                continue
            match = SIM_ROW.match(line)
            if not match:
                raise GenError("%s:%d: not a definition row" % (path, number))
            form, args = match.group(1), [a.strip() for a in match.group(2).split(",")]
            member = args[0]
            if form == "TEXT":
                store = ("text", args[1].strip('"'))
            elif form == "PLACEHOLDER":
                store = ("text", "used")
            elif form == "FLAG":
                store = ("flag",)
            elif form in ("RANGE_U32", "RANGE_U64"):
                store = ("u32",) + tuple(int(a.rstrip("uUlL"), 0) for a in args[1:5])
            elif form == "RANGE_F32":
                store = ("f32",) + tuple(("decimal", a.rstrip("f")) for a in args[1:4])
            else:
                codes = tuple(sim_code(a) for a in args[2:])
                store = ("enum", sim_code(args[1]), codes)
            stores[member] = store
    return stores


def sim_code(token):
    if token.startswith("SAL_PFNC_"):
        return ("pfnc", token[len("SAL_PFNC_"):])
    return ("code", int(token.rstrip("uU"), 0))


def definitions_by_model(features_path, folder, usb_path, simulator_path):
    """Model id -> {member: store} of the definition that serves it."""
    by_model = {}
    features = gen_model_definitions.read_features(features_path)
    for data in gen_model_definitions.load_data_sets(features_path, folder):
        for definition in data.definitions:
            for model in definition["ids"]:
                by_model[model] = dict(definition["stores"])
    for definition in gen_usb_camera_definitions.compose(features, usb_path):
        for model in definition["ids"]:
            if model in by_model:
                raise GenError("model %d has two definitions" % model)
            by_model[model] = dict(definition["stores"])
    by_model[SIMULATOR_MODEL_ID] = simulator_stores(simulator_path)
    return by_model


def read_pixel_formats(path):
    """Format code -> its row of the pixel-format table; PFNC name -> code."""
    formats, names = {}, {}
    for row in gen_format_candidates.read_rows(path, None):
        code = int(row["format"], 16)
        formats[code] = {key: (int(value) if key not in ("format", "name") else value)
                         for key, value in row.items()}
        if row["name"]:
            names[row["name"]] = code
    return formats, names


def enumerations(path):
    """Parameter name -> the values of the camera API's constants for it, from
    the list headings that name their parameters."""
    values = {}
    current = []
    heading = re.compile(r"^# \d+\. .*: the (?:global )?parameters? (.*)$")
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            match = heading.match(line.strip())
            if match:
                current = re.findall(r'"([^"]+)"', match.group(1))
                continue
            if line.startswith("#") or not line.strip() or line.startswith("list,"):
                continue
            cells = next(csv.reader([line]))
            for name in current:
                values.setdefault(name, []).append(int(cells[2]))
    return values


GROUP_ROW = re.compile(r"^KV_MODEL_GROUP\(\s*(\d+)\s*,\s*(kKvModelGroup\w+)\s*\)\s*$")


def model_groups(path):
    """Model id -> its group of the open-time initialisation (the
    KV_MODEL_GROUP rows of the parameter model's per-model data)."""
    groups = {}
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, start=1):
            match = GROUP_ROW.match(line.strip())
            if not match:
                continue
            model = int(match.group(1))
            if model in groups:
                raise GenError("%s:%d: model %d has two groups" % (path, number, model))
            groups[model] = match.group(2)
    return groups


def initial_values(path):
    """Parameter name -> the value the parameter model's record starts with."""
    rows = data_rows(path)
    header = rows[0]
    name_col, value_col = header.index("name"), header.index("value")
    values = {}
    for row in rows[1:]:
        try:
            values[row[name_col]] = int(row[value_col], 0)
        except ValueError:
            continue
    return values


def feature_names(get_path, set_path):
    """Parameter name -> the definition member it reads or writes, for the
    names whose get or set route is a feature of the camera definition."""
    members = {}
    for path in (get_path, set_path):
        rows = data_rows(path)
        header = rows[0]
        name_col, id_col = header.index("name"), header.index("feature_id")
        for row in rows[1:]:
            feature = row[id_col].strip()
            if feature.startswith("FGenTL_FID_"):
                members.setdefault(row[name_col], feature[len("FGenTL_FID_"):])
    return members


# ---------------------------------------------------------------------------
# Facts of one definition.

class Model:
    def __init__(self, model_id, stores, formats, pfnc, group=None, family=None,
                 sensor_type=None):
        self.id = model_id
        self.stores = stores
        self._formats = formats
        self._pfnc = pfnc
        self.group = group
        self.family = family
        self.sensor_type = sensor_type

    def has(self, member):
        return member in self.stores

    def code(self, token):
        kind, value = token
        if kind == "pfnc":
            if value not in self._pfnc:
                raise GenError("model %d: %s is no PFNC name" % (self.id, value))
            return self._pfnc[value]
        return value

    def codes(self, member):
        """The option list of an enumeration member ([] for another store)."""
        store = self.stores.get(member)
        if store is None or store[0] != "enum":
            return []
        return [self.code(token) for token in store[2]]

    def value(self, member):
        store = self.stores.get(member)
        if store is None:
            return None
        if store[0] == "enum":
            return self.code(store[1])
        if store[0] in ("u32", "u64"):
            return store[1]
        return None

    def range(self, member):
        """(min, max, inc) of an integer range member, else None."""
        store = self.stores.get(member)
        if store is None or store[0] not in ("u32", "u64"):
            return None
        return store[2], store[3], max(store[4], 1)

    def pixel_formats(self):
        """The rows of the pixel-format table of the model's transport formats."""
        rows = []
        for code in self.codes("PixelFormat"):
            if code not in self._formats:
                raise GenError("model %d: pixel format 0x%08X is no row of the pixel-format "
                               "table" % (self.id, code))
            rows.append(self._formats[code])
        return rows

    def binning_range(self, member):
        """(min, max, inc) of a binning factor the camera can reach: its
        definition's range, widened where the sensor's own range update
        gives more."""
        found = self.range(member)
        if (found is not None and self.sensor_type in IMX4XX_SENSOR_TYPES and
                (self.family or "").startswith(IMX4XX_FAMILY_PREFIX) and
                SENSOR_SELECTOR in self.codes("BinningSelector")):
            low, high, inc = found
            return low, max(high, IMX4XX_SENSOR_BINNING_MAX), inc
        return found

    def taken_formats(self):
        """The rows of the transport formats the opened camera takes: those of
        its definition, fewer where its sensor file's pixel-format check
        narrows them in the state the open leaves."""
        rows = self.pixel_formats()
        if self.family in CURRENT_FORMAT_ONLY_FAMILIES:
            return [row for row in rows if int(row["format"], 16) == self.value("PixelFormat")]
        if self.family in MONO16_ONLY_FAMILIES:
            return [row for row in rows if int(row["format"], 16) == MONO16_CODE]
        return rows

    def sensor_takes(self, depth):
        """Whether the sensor takes the bit depth: a camera of the raw-16
        group takes 16-bit data only (whatever range its definition states),
        any other camera every depth of its range."""
        if self.group == RAW16_GROUP:
            return depth == RAW16_DEPTH
        low, high, _ = self.range("SensorBitDepth")
        return low <= depth <= high


# ---------------------------------------------------------------------------
# The image formats a model delivers: the parameter model's own choice of a
# transport format for an output format (output bit depth and packing from
# the formats the camera accepts, then the first code of the candidate list
# that the camera's PixelFormat list holds) and what the processing chain
# makes of that transport format.

def output_formats(model, ctx):
    candidate_lists = ctx["candidates"]
    # The open's scan of the formats the camera takes gives the output depth
    # range, whether packing is possible and the packing type (PFNC where
    # the camera has a PFNC-packed format, grouping where it has only
    # grouped ones, else the value the parameter model starts with); a
    # packed format the camera starts in gives its own type.
    rows = model.taken_formats()
    if not rows:
        return []
    accepted = {int(row["format"], 16): row for row in rows}
    depths = [row["data_bits"] for row in rows]
    packing_types = {1 if row["lsb_packing"] else 0 for row in rows if row["packed"]}
    packed_max = 1 if packing_types else 0
    if packing_types:
        packing_type = 1 if 1 in packing_types else 0
    else:
        packing_type = ctx["initial"]["output_bit_packing_type"]
    current = accepted.get(model.value("PixelFormat"))
    if current is not None and current["packed"]:
        packing_type = 1 if current["lsb_packing"] else 0
    sensor_depth = model.range("SensorBitDepth")
    lists = {(entry["packing"], entry["depth"], entry["taps"]): entry
             for entry in candidate_lists}
    tof_mode = model.value("TofReadoutMode")

    def choose(depth, packed, raw32):
        if packed:
            case = ("pfnc" if packing_type == 1 else "grouped", depth, 0)
        else:
            case = ("unpacked", depth, 1)
        entry = lists.get(case)
        if entry is None:
            return None, "no case"
        for code, condition in entry["codes"]:
            # The raw-32 codes are taken only for the 32-bit outputs, the
            # rolling-shutter codes only with a rolling shutter.
            if condition and not (condition == "raw32" and raw32):
                continue
            if code in accepted:
                return accepted[code], None
        if entry["tof_step"] and tof_mode in TOF_FILTER_OF_READOUT:
            # The time-of-flight step takes the format of the camera's
            # readout mode.
            for row in rows:
                if row["cfa_type"] == TOF_FILTER_OF_READOUT[tof_mode]:
                    return row, None
        return None, "none accepted"

    values = []
    for value in range(0, 19):
        if value == TRANSPORT_DATA:
            values.append(value)  # the camera's data as they come: always
            continue
        if sensor_depth:
            # A camera with a sensor bit depth is first set to the depth's
            # minimum for the 8-bit outputs, to its maximum for the others;
            # a depth the sensor refuses refuses the output.
            if not model.sensor_takes(sensor_depth[0] if value in EIGHT_BIT_OUTPUTS
                                      else sensor_depth[1]):
                continue
        if value in EIGHT_BIT_OUTPUTS:
            # The output depth's minimum: the fewest data bits of a format.
            depth = min(depths)
            packed = packed_max if depth > 8 else 0
        else:
            # The sensor's largest depth (10 where the camera has none), at
            # least the output depth's minimum.
            depth = max(min(depths), sensor_depth[1] if sensor_depth else SENSOR_DEPTH_FALLBACK)
            packed = packed_max if depth != 16 else 0
        if depth not in DEPTHS_WITH_A_CASE:
            depth = 12
        raw32 = value in THIRTY_TWO_BIT_OUTPUTS
        row, why = choose(depth, packed, raw32)
        if row is None and packed and why == "no case":
            row, why = choose(depth, 0, raw32)
        if row is None:
            continue
        if chain_makes(row, value, ctx["chain"]):
            values.append(value)
    return values


# The chain's floating-point outputs by the colour-filter code of the
# camera's format: none, RGGB, BGGR, GRBG, GBRG.
FLOAT_OUTPUT_OF_FILTER = {0: 0x80003020, 1: 0x80003420, 4: 0x80003120, 5: 0x80003320,
                          6: 0x80003220}
FLOAT32 = 0x80003020


class Chain:
    """The format pairs of the chain's stages that decide the floating-point
    output: the unpacker (a packed format into its unpacked one), the
    reconstruction (an input's default output is its first pair) and the
    crop-and-shift stage that writes the chain's output format."""

    def __init__(self, pixel_path, folder):
        names_by_id, ids_by_name = gen_format_pairs.read_pixel_formats(pixel_path)

        def pairs(name):
            path = os.path.join(folder, name + "_formats.csv")
            return gen_format_pairs.read_pairs(path, names_by_id, ids_by_name)
        self.unpacked = {}
        for source, target in pairs("DIRI_UnPacker"):
            self.unpacked.setdefault(source, target)
        self.reconstructed = {}
        for source, target in pairs("DIRI_Reconstruct"):
            self.reconstructed.setdefault(source, target)
        self.cropped = set(pairs("DIRI_CropAndShift"))

    def makes_float(self, code, cfa):
        """Whether the chain turns the transport format into the 32-bit
        floating-point output: the unpacker's format, then the
        reconstruction's (the floating-point transport formats into 32-bit
        floating point, any other format it takes into its default output),
        must be one the crop-and-shift stage turns into the floating-point
        format of the camera's colour filter."""
        target = FLOAT_OUTPUT_OF_FILTER.get(cfa)
        if target is None:
            return False
        code = self.unpacked.get(code, code)
        if code in FLOAT_TRANSPORT_FORMATS:
            code = FLOAT32
        else:
            code = self.reconstructed.get(code, code)
        return (code, target) in self.cropped


def chain_makes(row, value, chain):
    """Whether the processing chain turns a transport format into the output
    format, by the chain's own output rules: monochrome outputs from every
    colour-filter code but 12 to 15 (the three-channel code among them) and
    those above 20; raw outputs from no filter, the Bayer, polarisation and
    ToF codes; colour outputs (a demosaic of a Bayer format, the grey value
    repeated for a format without filter) and the 32-bit integer output
    from no filter and the Bayer codes; the floating-point output where the
    chain's stages reach it (Chain.makes_float); the two-sample outputs from
    every format; the four-sample outputs only from the four-sample format
    of their depth; the three-channel outputs only from a transport format
    of the three-channel family; all of them from one-tap formats."""
    if row["taps"] != 1:
        return False
    cfa = row["cfa_type"]
    code = int(row["format"], 16)
    if value in (MONO8, MONO16):
        return not (12 <= cfa <= 15 or cfa > 20)
    if value in (RAW8, RAW16):
        return cfa in RAW_FILTERS
    if value in COLOUR_OUTPUTS or value == RAW32:
        return cfa in PLAIN_OR_BAYER_FILTERS
    if value == RAW32FLOAT:
        return chain.makes_float(code, cfa)
    if value in (RAW8X2, RAW16X2):
        return True
    if value in FOUR_SAMPLE_FORMATS:
        return code == FOUR_SAMPLE_FORMATS[value]
    if value in (RAW8X3, RAW16X3):
        return (code >> 16) & 0xFF == THREE_CHANNEL_FAMILY
    return False


# ---------------------------------------------------------------------------
# The rules. Each returns the rows of one name for a model: None for no row,
# [] for a name of another kind than 3 (one row), or the allowed values of an
# enumerated name.

ANY = []


def rule_by_member(member):
    """The name is supported where the definition writes the member."""
    return lambda model, ctx: ANY if model.has(member) else None


def rule_codes(member, name=None):
    """An enumerated name whose values are the codes of the member's option
    list, as the camera takes them; where the camera API defines values for
    the name, only those (a code the camera has beyond them, such as trigger
    overlap 3, is no value of the name)."""
    def rule(model, ctx):
        codes = set(model.codes(member))
        api = ctx["enumerations"].get(name)
        if api is not None:
            codes &= set(api)
        return sorted(codes) if codes else None
    return rule


RULES = {}

# Enumerated names whose values are transport pixel-format codes, which the
# table's values (0 to 37, 48, 100, 999) do not hold: the camera itself
# answers whether it takes one.
TRANSPORT_CODED = {"transport_pixel_format"}
# The values an enumerated row may hold.
ENUM_VALUES = set(range(0, 38)) | {48, 100, 999}


def add(name, rule):
    if name in RULES:
        raise GenError("two rules for %s" % name)
    RULES[name] = rule


def build_rules(ctx):
    feature_members = ctx["feature_members"]
    api_values = ctx["enumerations"]

    def api_enum_if(name, member):
        # An enumerated setting of the model (not of the camera): every value
        # the camera API defines for the name, where the definition writes
        # the member the setting works on.
        def rule(model, _):
            return sorted(set(api_values[name])) if model.has(member) else None
        return rule

    # The names whose get or set goes to a feature of the definition record:
    # supported where the definition writes that member; an enumerated one
    # takes the codes of the member's option list.
    for name, member in sorted(feature_members.items()):
        if name in TRANSPORT_CODED:
            continue
        if ctx["names"].get(name) == KIND_ENUM:
            add(name, rule_codes(member, name))
        else:
            add(name, rule_by_member(member))

    # Identity texts, each read from its member of the definition.
    for name, member in (("device_name", "DeviceModelName"), ("device_sn", "DeviceSerialNumber"),
                         ("device_id", "DeviceID"), ("device_user_id", "DeviceUserID"),
                         ("hw_revision", "DeviceVersion"), ("version", "DeviceFirmwareVersion"),
                         ("device_manifest", "DeviceManifest")):
        add(name, rule_by_member(member))
    # The device's type, model id, paths and API version belong to every
    # listed camera: the definition names the model.
    for name in ("device_type", "device_model_id", "api_version", "device_inst_path",
                 "device_loc_path", "isexist"):
        add(name, rule_by_member("DeviceModelName"))

    # Image geometry from the size and offset members.
    for name, member in (("width", "Width"), ("height", "Height"), ("offsetX", "OffsetX"),
                         ("offsetY", "OffsetY"), ("width_total", "WidthTotal"),
                         ("height_total", "HeightTotal"), ("imgpayloadsize", "PayloadSize")):
        add(name, rule_by_member(member))

    # Exposure, gain and frame rate, and the host's auto exposure and gain
    # that works on the exposure time.
    for name, member in (("exposure", "ExposureTime"), ("gain", "Gain"),
                         ("framerate", "AcquisitionFrameRate"),
                         ("sensor_line_period", "SensorLinePeriod")):
        if name not in RULES:
            add(name, rule_by_member(member))
    for name in ("aeag", "aeag_level", "aeag_roi_offset_x", "aeag_roi_offset_y",
                 "aeag_roi_width", "aeag_roi_height", "ae_max_limit", "exp_priority"):
        add(name, rule_by_member("ExposureTime"))
    add("ag_max_limit", rule_by_member("Gain"))

    # Acquisition through the host's buffers: every model that starts an
    # acquisition.
    for name in ("acq_buffer_size", "acq_buffer_size_unit", "buffers_queue_size",
                 "acq_transport_buffer_size", "acq_transport_buffer_commit"):
        add(name, rule_by_member("AcquisitionStart"))
    add("buffer_policy", api_enum_if("buffer_policy", "AcquisitionStart"))
    add("recent_frame", rule_by_member("RecentFrame"))

    # Triggers: off where the trigger can be switched off, the edges where the
    # definition has a trigger activation, software where it has the command.
    def trigger_source(model, _):
        values = []
        if 0 in model.codes("TriggerMode"):
            values.append(0)
        if model.has("TriggerActivation"):
            values += [1, 2]
        if model.has("TriggerSoftware"):
            values.append(3)
        return values or None
    add("trigger_source", trigger_source)
    add("trigger_software", rule_by_member("TriggerSoftware"))
    add("trigger_delay", rule_by_member("TriggerDelay"))

    # Binning and decimation factors, patterns and modes from their members.
    for name, member in (("binning_horizontal", "BinningHorizontal"),
                         ("binning_vertical", "BinningVertical"),
                         ("decimation_horizontal", "DecimationHorizontal"),
                         ("decimation_vertical", "DecimationVertical"),
                         ("binning_horizontal_float", "BinningHorizontalFloat"),
                         ("binning_vertical_float", "BinningVerticalFloat")):
        add(name, rule_by_member(member))
    for name, member in (("binning_horizontal_pattern", "BinningHorizontalPattern"),
                         ("binning_vertical_pattern", "BinningVerticalPattern"),
                         ("decimation_horizontal_pattern", "DecimationHorizontalPattern"),
                         ("decimation_vertical_pattern", "DecimationVerticalPattern"),
                         ("binning_horizontal_mode", "BinningHorizontalMode"),
                         ("binning_vertical_mode", "BinningVerticalMode")):
        add(name, rule_codes(member, name))

    # Downsampling sets the same factor both ways, binning or decimation by
    # its type, in the camera where the definition has the selector
    # (binning or decimation), else in the host's resizer. Only factors the
    # camera API names are values of the name.
    downsampling_values = set(api_values["downsampling"])
    # The host's resizer takes its own factors.
    host_factors = RESIZER_FACTORS & downsampling_values

    def factors(model, selector, horizontal, vertical, reach):
        if not model.has(selector):
            # The host's resizer reduces monochrome and Bayer data; a camera
            # that delivers three-channel data leaves it nothing to reduce.
            fmt = model.value("PixelFormat")
            if fmt is not None and (fmt >> 16) & 0xFF == THREE_CHANNEL_FAMILY and fmt & 0x80000000:
                return {1}
            return set(host_factors)
        # The camera takes the factors that both of its ranges give and
        # that are a power of two or the end of the range: its binning and
        # decimation modes come in powers of two, and a range that ends off
        # a power of two ends at a mode of its own (binning 3 of the IMX455
        # X4G3 models). A ZV camera takes every even factor instead.
        ranges = [reach(horizontal), reach(vertical)]
        if None in ranges:
            return set()
        if model.family in EVEN_FACTOR_FAMILIES:
            return {factor for factor in downsampling_values
                    if (factor == 1 or factor % 2 == 0) and
                    all(low <= factor <= high and (factor - low) % inc == 0
                        for low, high, inc in ranges)}
        return {factor for factor in downsampling_values
                if all(low <= factor <= high and (factor - low) % inc == 0 and
                       (factor & (factor - 1) == 0 or factor == high)
                       for low, high, inc in ranges)}

    def binning(model):
        return factors(model, "BinningSelector", "BinningHorizontal", "BinningVertical",
                       model.binning_range)

    def skipping(model):
        return factors(model, "DecimationSelector", "DecimationHorizontal", "DecimationVertical",
                       model.range)

    def downsampling(model, _):
        return sorted(binning(model) | skipping(model)) or None

    def downsampling_type(model, _):
        values = []
        if binning(model):
            values.append(0)
        if skipping(model):
            values.append(1)
        return values or None
    add("downsampling", downsampling)
    add("downsampling_type", downsampling_type)

    # Mirroring, as the camera's reverse members.
    add("horizontal_flip", rule_by_member("ReverseX"))
    add("vertical_flip", rule_by_member("ReverseY"))

    # Multi-slope (high dynamic range) exposure.
    for name in ("hdr", "hdr_kneepoint_count", "hdr_kneepoint1", "hdr_kneepoint2", "hdr_t1",
                 "hdr_t2"):
        add(name, rule_by_member("MultiSlopeMode"))

    # Image formats: the output formats the model's transport formats give
    # through the parameter model's candidate lists and the processing chain.
    add("imgdataformat", lambda model, c: output_formats(model, c) or None)
    # Image data depths: those the parameter model allows with each of the
    # model's image formats.
    def image_depths(model, c):
        depths = set()
        for value in output_formats(model, c):
            if value == TRANSPORT_DATA:
                depths |= {row["data_bits"] for row in model.pixel_formats()}
            elif value in SIXTEEN_BIT_OUTPUTS:
                depths |= set(range(9, 17))
            elif value in EVEN_SIXTEEN_BIT_OUTPUTS:
                depths |= set(range(10, 17, 2))
            elif value in WIDE_COLOUR_OUTPUTS:
                depths.add(16)
            elif value in THIRTY_TWO_BIT_OUTPUTS:
                depths |= set(range(24, 33))
            else:
                depths.add(8)
        return sorted(depths) or None
    add("image_data_bit_depth", image_depths)
    # Packing where the model has a packed transport format, with the kinds
    # of packing it has; a camera without one keeps the packing type the
    # parameter model starts with.
    add("output_bit_packing",
        lambda model, _: ANY if any(r["packed"] for r in model.pixel_formats()) else None)

    def packing_types(model, c):
        if not model.has("PixelFormat"):
            return None
        kinds = {1 if r["lsb_packing"] else 0 for r in model.pixel_formats() if r["packed"]}
        return sorted(kinds | {c["initial"]["output_bit_packing_type"]})
    add("output_bit_packing_type", packing_types)
    # Tap counts of the model's transport formats.
    add("sensor_taps",
        lambda model, _: sorted({r["taps"] for r in model.pixel_formats()}) or None)
    # Colour: where a transport format carries a Bayer filter.
    add("iscolor", rule_by_member("PixelFormat"))

    def colour(model, _):
        return ANY if any(r["cfa_type"] in BAYER_FILTERS for r in model.pixel_formats()) else None
    for name in ("wb_kr", "wb_kg", "wb_kb", "auto_wb", "manual_wb", "cfa"):
        add(name, colour if name != "cfa" else
            (lambda model, _: sorted({r["cfa_type"] for r in model.pixel_formats()
                                      if r["cfa_type"] in BAYER_FILTERS}) or None))

    # Digital lines.
    add("gpi_level", rule_by_member("LineStatus"))
    add("dbnc_t0", rule_by_member("LineDebounceTimeRisingEdge"))
    add("dbnc_t1", rule_by_member("LineDebounceTimeFallingEdge"))
    # Time stamps.
    if "timestamp" not in RULES:
        add("timestamp", rule_by_member("TimeStamp"))

    # The logger's levels between trace and fatal: every camera model logs.
    add("debug_level", lambda model, _: [v for v in api_values["debug_level"] if 1 <= v <= 4]
        if model.has("DeviceModelName") else None)


# ---------------------------------------------------------------------------

def generate(argv):
    (names_path, features_path, folder, usb_path, simulator_path, pcie_path, usb_groups_path,
     pixel_path, candidates_path, get_path, set_path, enum_path, groups_path,
     param_model_path, processors_path) = argv
    names = read_names(names_path)
    formats, pfnc = read_pixel_formats(pixel_path)
    f_formats, f_names = gen_format_candidates.read_pixel_formats(pixel_path)
    candidates = gen_format_candidates.read_lists(candidates_path, f_formats, f_names)
    ctx = {"names": names, "candidates": candidates,
           "feature_members": {n: m for n, m in feature_names(get_path, set_path).items()
                               if n in names},
           "enumerations": enumerations(enum_path),
           "initial": initial_values(param_model_path),
           "chain": Chain(pixel_path, processors_path)}
    RULES.clear()
    build_rules(ctx)
    for name in RULES:
        if name not in names:
            raise GenError("a rule names '%s', which is no parameter name" % name)
    served = served_models(pcie_path, usb_groups_path)
    definitions = definitions_by_model(features_path, folder, usb_path, simulator_path)
    extra = sorted(set(definitions) - set(served))
    if extra:
        raise GenError("definitions of models no product table serves: %s" % extra)
    groups = model_groups(groups_path)
    families = handler_families(pcie_path, usb_groups_path)
    sensor_types = pcie_sensor_types(pcie_path)
    rows = []
    for model_id in served:
        if model_id not in definitions:
            raise GenError("model %d is served but has no definition" % model_id)
        model = Model(model_id, definitions[model_id], formats, pfnc, groups.get(model_id),
                      families.get(model_id), sensor_types.get(model_id))
        if model.group == RAW16_GROUP:
            # The raw-16 group holds the cameras whose every pixel format is
            # 16 bits wide and whose sensor takes 16-bit data only.
            for row in model.pixel_formats():
                if row["data_bits"] != RAW16_DEPTH:
                    raise GenError("model %d is in the raw-16 group but has the %d-bit pixel "
                                   "format %s" % (model_id, row["data_bits"], row["format"]))
            if not model.range("SensorBitDepth") or not model.pixel_formats():
                raise GenError("model %d is in the raw-16 group but has no sensor bit depth "
                               "or no pixel format" % model_id)
        block = []
        for name in sorted(RULES, key=lambda n: (n.lower(), n)):
            answer = RULES[name](model, ctx)
            if answer is None:
                continue
            kind = names[name]
            if kind == KIND_ENUM:
                if answer is ANY or not answer:
                    raise GenError("model %d: the enumerated %s has no values" % (model_id, name))
                for value in answer:
                    if value not in ENUM_VALUES:
                        raise GenError("model %d: value %d of %s is not among 0-37, 48, 100, 999"
                                       % (model_id, value, name))
                block += [(model_id, name, kind, value) for value in answer]
            else:
                if answer is not ANY:
                    raise GenError("model %d: %s is of kind %d and takes no values"
                                   % (model_id, name, kind))
                block.append((model_id, name, kind, 0))
        if not block:
            raise GenError("model %d is served but gets no rows" % model_id)
        rows += block
    return rows


def write(path, rows):
    out = ["// Generated by tools/gen_supported_params.py from the model definitions.",
           "// Do not edit. KV3_SUPPORTED_PARAM(model_id, \"name\", kind, value)"]
    out += ['KV3_SUPPORTED_PARAM(%d, "%s", %d, %d)' % row for row in rows]
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(out) + "\n")


def main(argv):
    if len(argv) != 17:
        sys.stderr.write(__doc__)
        return 2
    try:
        rows = generate(argv[1:16])
    except (GenError, gen_model_definitions.DataError, gen_format_candidates.TableError,
            gen_format_pairs.TableError, OSError) as error:
        sys.stderr.write("gen_supported_params: %s\n" % error)
        return 1
    write(argv[16], rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
