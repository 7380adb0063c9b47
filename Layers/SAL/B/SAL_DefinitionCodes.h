// Codes stored in the camera definition record: pixel formats, colour
// filters, test patterns, unit selectors and the acquisition, trigger, line,
// timestamp and gain enumerations.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Pixel formats. Without bit 31: GenICam PFNC identifiers.
inline constexpr uint32_t SAL_PFNC_Mono8 = 0x01080001;
inline constexpr uint32_t SAL_PFNC_Mono10 = 0x01100003;
inline constexpr uint32_t SAL_PFNC_Mono10p = 0x010A0046;
inline constexpr uint32_t SAL_PFNC_Mono12 = 0x01100005;
inline constexpr uint32_t SAL_PFNC_Mono12p = 0x010C0047;
inline constexpr uint32_t SAL_PFNC_Mono14 = 0x01100025;
inline constexpr uint32_t SAL_PFNC_Mono14p = 0x010E0104;
inline constexpr uint32_t SAL_PFNC_Mono16 = 0x01100007;
inline constexpr uint32_t SAL_PFNC_BayerBG8 = 0x0108000B;
inline constexpr uint32_t SAL_PFNC_BayerBG10 = 0x0110000F;
inline constexpr uint32_t SAL_PFNC_BayerBG10p = 0x010A0052;
inline constexpr uint32_t SAL_PFNC_BayerBG12 = 0x01100013;
inline constexpr uint32_t SAL_PFNC_BayerBG12p = 0x010C0053;
inline constexpr uint32_t SAL_PFNC_BayerBG16 = 0x01100031;
inline constexpr uint32_t SAL_PFNC_BayerGB8 = 0x0108000A;
inline constexpr uint32_t SAL_PFNC_BayerGB10 = 0x0110000E;
inline constexpr uint32_t SAL_PFNC_BayerGB10p = 0x010A0054;
inline constexpr uint32_t SAL_PFNC_BayerGB12 = 0x01100012;
inline constexpr uint32_t SAL_PFNC_BayerGB12p = 0x010C0055;
inline constexpr uint32_t SAL_PFNC_BayerGB16 = 0x01100030;
inline constexpr uint32_t SAL_PFNC_BayerGR8 = 0x01080008;
inline constexpr uint32_t SAL_PFNC_BayerGR10 = 0x0110000C;
inline constexpr uint32_t SAL_PFNC_BayerGR10p = 0x010A0056;
inline constexpr uint32_t SAL_PFNC_BayerGR12 = 0x01100010;
inline constexpr uint32_t SAL_PFNC_BayerGR12p = 0x010C0057;
inline constexpr uint32_t SAL_PFNC_BayerGR14 = 0x01100109;
inline constexpr uint32_t SAL_PFNC_BayerGR14p = 0x010E0105;
inline constexpr uint32_t SAL_PFNC_BayerGR16 = 0x0110002E;
inline constexpr uint32_t SAL_PFNC_BayerRG8 = 0x01080009;
inline constexpr uint32_t SAL_PFNC_BayerRG10 = 0x0110000D;
inline constexpr uint32_t SAL_PFNC_BayerRG10p = 0x010A0058;
inline constexpr uint32_t SAL_PFNC_BayerRG12 = 0x01100011;
inline constexpr uint32_t SAL_PFNC_BayerRG12p = 0x010C0059;
inline constexpr uint32_t SAL_PFNC_BayerRG14 = 0x0110010A;
inline constexpr uint32_t SAL_PFNC_BayerRG14p = 0x010E0106;
inline constexpr uint32_t SAL_PFNC_BayerRG16 = 0x0110002F;
inline constexpr uint32_t SAL_PFNC_BGR8 = 0x02180015;
inline constexpr uint32_t SAL_PFNC_BGRa8 = 0x02200017;
// The other two phases of the 14-bit Bayer formats: no definition lists
// them, but mirroring a 14-bit GR or RG format leads to them.
inline constexpr uint32_t SAL_PFNC_BayerGB14 = 0x0110010B;
inline constexpr uint32_t SAL_PFNC_BayerGB14p = 0x010E0107;
inline constexpr uint32_t SAL_PFNC_BayerBG14 = 0x0110010C;
inline constexpr uint32_t SAL_PFNC_BayerBG14p = 0x010E0108;

// The 38 PFNC codes that definition lists hold.
inline constexpr uint32_t SAL_ListedPfncCodes[] = {
    SAL_PFNC_Mono8,       SAL_PFNC_Mono10,      SAL_PFNC_Mono10p,     SAL_PFNC_Mono12,
    SAL_PFNC_Mono12p,     SAL_PFNC_Mono14,      SAL_PFNC_Mono14p,     SAL_PFNC_Mono16,
    SAL_PFNC_BayerBG8,    SAL_PFNC_BayerBG10,   SAL_PFNC_BayerBG10p,  SAL_PFNC_BayerBG12,
    SAL_PFNC_BayerBG12p,  SAL_PFNC_BayerBG16,   SAL_PFNC_BayerGB8,    SAL_PFNC_BayerGB10,
    SAL_PFNC_BayerGB10p,  SAL_PFNC_BayerGB12,   SAL_PFNC_BayerGB12p,  SAL_PFNC_BayerGB16,
    SAL_PFNC_BayerGR8,    SAL_PFNC_BayerGR10,   SAL_PFNC_BayerGR10p,  SAL_PFNC_BayerGR12,
    SAL_PFNC_BayerGR12p,  SAL_PFNC_BayerGR14,   SAL_PFNC_BayerGR14p,  SAL_PFNC_BayerGR16,
    SAL_PFNC_BayerRG8,    SAL_PFNC_BayerRG10,   SAL_PFNC_BayerRG10p,  SAL_PFNC_BayerRG12,
    SAL_PFNC_BayerRG12p,  SAL_PFNC_BayerRG14,   SAL_PFNC_BayerRG14p,  SAL_PFNC_BayerRG16,
    SAL_PFNC_BGR8,        SAL_PFNC_BGRa8,
};

// With bit 31: the system's own formats. Low byte: data bits; bits 8-11:
// colour phase; bits 16-23: layout; bits 24-27: packing.
inline constexpr uint32_t SAL_PIXEL_FORMAT_OWN = 0x80000000u;
inline constexpr uint32_t SAL_PIXEL_FORMAT_DATA_BITS_MASK = 0x000000FFu;
inline constexpr uint32_t SAL_PIXEL_FORMAT_PHASE_MASK = 0x00000F00u;
inline constexpr uint32_t SAL_PIXEL_FORMAT_PHASE_SHIFT = 8;
inline constexpr uint32_t SAL_PIXEL_FORMAT_LAYOUT_MASK = 0x00FF0000u;
inline constexpr uint32_t SAL_PIXEL_FORMAT_LAYOUT_SHIFT = 16;
inline constexpr uint32_t SAL_PIXEL_FORMAT_PACKING_MASK = 0x0F000000u;
inline constexpr uint32_t SAL_PIXEL_FORMAT_PACKING_SHIFT = 24;

// Colour phase of an own format (bits 8 to 11).
inline constexpr uint32_t SAL_OWN_PHASE_NONE = 0;
inline constexpr uint32_t SAL_OWN_PHASE_BGGR = 1;
inline constexpr uint32_t SAL_OWN_PHASE_GBRG = 2;
inline constexpr uint32_t SAL_OWN_PHASE_GRBG = 3;
inline constexpr uint32_t SAL_OWN_PHASE_RGGB = 4;
inline constexpr uint32_t SAL_OWN_PHASE_FILTER7 = 5;
inline constexpr uint32_t SAL_OWN_PHASE_FILTER8 = 6;

// Layouts of own formats (bits 16 to 23).
inline constexpr uint32_t SAL_OWN_LAYOUT_SINGLE = 0x00;
inline constexpr uint32_t SAL_OWN_LAYOUT_TWO_TAPS = 0x02;
inline constexpr uint32_t SAL_OWN_LAYOUT_FOUR_TAPS = 0x04;
inline constexpr uint32_t SAL_OWN_LAYOUT_TWO_SAMPLES = 0x41;
inline constexpr uint32_t SAL_OWN_LAYOUT_FOUR_SAMPLES = 0x51;
inline constexpr uint32_t SAL_OWN_LAYOUT_THREE_SAMPLES = 0x71;

// Packing of own formats (bits 24 to 27).
inline constexpr uint32_t SAL_OWN_PACKING_WHOLE_BYTES = 0;
inline constexpr uint32_t SAL_OWN_PACKING_BITS = 1;
inline constexpr uint32_t SAL_OWN_PACKING_GROUPS = 4;  // values packed in fixed bit groups

// Time-of-flight own formats: all four phase bits set, the values of a
// pixel named by the layout byte. The three-value time-of-flight format
// (layout 0x71) carries phase 0.
inline constexpr uint32_t SAL_OWN_PHASE_TIME_OF_FLIGHT = 0xF;
inline constexpr uint32_t SAL_OWN_LAYOUT_TOF_A_MINUS_B = 0xA0;
inline constexpr uint32_t SAL_OWN_LAYOUT_TOF_A_PLUS_B = 0xA1;
inline constexpr uint32_t SAL_OWN_LAYOUT_TOF_A_ONLY = 0xA2;
inline constexpr uint32_t SAL_OWN_LAYOUT_TOF_B_ONLY = 0xA3;
inline constexpr uint32_t SAL_OWN_LAYOUT_TOF_A_AND_B = 0xAB;

// The 116 own codes that definition lists hold.
inline constexpr uint32_t SAL_ListedOwnPixelFormatCodes[] = {
    0x80000009, 0x8000000B, 0x80000508, 0x8000050A, 0x8000050C, 0x80000608, 0x8000060A,
    0x8000060C, 0x80004010, 0x80020010, 0x80040010, 0x8031000C, 0x80310010, 0x8032000C,
    0x80320010, 0x80370008, 0x8037000A, 0x8037000C, 0x8037000E, 0x80370010, 0x80370208,
    0x8037020A, 0x8037020C, 0x80370210, 0x80370408, 0x8037040A, 0x8037040C, 0x8037040E,
    0x80370410, 0x803A0008, 0x803A000A, 0x803A000C, 0x803A000E, 0x803A0010, 0x803A0408,
    0x803A040A, 0x803A040C, 0x803A040E, 0x803A0410, 0x80410008, 0x8041000A, 0x8041000B,
    0x8041000C, 0x80410010, 0x80410108, 0x8041010A, 0x8041010C, 0x80410110, 0x80410208,
    0x8041020A, 0x8041020B, 0x8041020C, 0x80510008, 0x8051000A, 0x80510208, 0x8051020A,
    0x80710008, 0x8071000A, 0x8071000C, 0x80710010, 0x81000009, 0x8100000B, 0x81000109,
    0x8100010B, 0x81000409, 0x8100040B, 0x8100050A, 0x8100050C, 0x8100060A, 0x8100060C,
    0x8100100C, 0x8131000C, 0x8132000C, 0x8137000A, 0x8137000C, 0x8137000E, 0x8137020A,
    0x8137020C, 0x8137040A, 0x8137040C, 0x8137040E, 0x813A000A, 0x813A000C, 0x813A000E,
    0x813A040A, 0x813A040C, 0x813A040E, 0x8141000A, 0x8141000B, 0x8141000C, 0x8141010A,
    0x8141010C, 0x8141020A, 0x8141020B, 0x8141020C, 0x8151000A, 0x8151020A, 0x8171000A,
    0x8171000C, 0x8200030A, 0x8200030C, 0x8400000A, 0x8400000C, 0x8400010A, 0x8400010C,
    0x8400020A, 0x8400020C, 0x8400040A, 0x8400040C, 0x8461000C, 0x8461040C, 0x84A05F0C,
    0x84A10F0C, 0x84A20F0C, 0x84A30F0C, 0x84AB0F0C,
};

// ---------------------------------------------------------------------------
// PixelColorFilter: the sensor layer's own numbering (not the pixel-format
// table's colour-filter numbers).
inline constexpr uint32_t SAL_PCF_NONE = 1;
inline constexpr uint32_t SAL_PCF_RGGB = 2;
inline constexpr uint32_t SAL_PCF_BGGR = 3;
inline constexpr uint32_t SAL_PCF_GRBG = 4;
inline constexpr uint32_t SAL_PCF_GBRG = 5;
inline constexpr uint32_t SAL_PCF_FILTER7 = 7;  // used with own formats of phase 5
inline constexpr uint32_t SAL_PCF_FILTER8 = 8;  // used with own formats of phase 6

// TestPattern.
inline constexpr uint32_t SAL_TEST_PATTERN_OFF = 0;
inline constexpr uint32_t SAL_TEST_PATTERN_BLACK = 1;
inline constexpr uint32_t SAL_TEST_PATTERN_GREY_RAMP_ACROSS = 3;
inline constexpr uint32_t SAL_TEST_PATTERN_GREY_RAMP_DOWN = 4;
inline constexpr uint32_t SAL_TEST_PATTERN_COLOUR_BARS = 9;
inline constexpr uint32_t SAL_TEST_PATTERN_FRAME_COUNTER = 10;
inline constexpr uint32_t SAL_TEST_PATTERN_LOGIC_COUNTER = 11;

// TestPatternGeneratorSelector, BinningSelector, DecimationSelector.
inline constexpr uint32_t SAL_UNIT_SENSOR = 0;
inline constexpr uint32_t SAL_UNIT_LOGIC = 1;
inline constexpr uint32_t SAL_UNIT_MICROCONTROLLER = 2;  // test pattern generator only

// SensorShutterMode.
inline constexpr uint32_t SAL_SHUTTER_GLOBAL = 0;
inline constexpr uint32_t SAL_SHUTTER_ROLLING = 1;
inline constexpr uint32_t SAL_SHUTTER_GLOBAL_RESET_RELEASE = 2;

// Binning and decimation patterns.
inline constexpr uint32_t SAL_BINDEC_PATTERN_MONO = 1;
inline constexpr uint32_t SAL_BINDEC_PATTERN_BAYER = 2;

// BinningHorizontalMode, BinningVerticalMode.
inline constexpr uint32_t SAL_BINNING_MODE_SUM = 0;
inline constexpr uint32_t SAL_BINNING_MODE_AVERAGE = 1;

// DPUnitSelector.
inline constexpr uint32_t SAL_DP_UNIT_SENSOR = 0;
inline constexpr uint32_t SAL_DP_UNIT_LOGIC = 1;
// DPProcSelector.
inline constexpr uint32_t SAL_DP_PROC_NONE = 0;
inline constexpr uint32_t SAL_DP_PROC_CHANNEL_MUX = 1;
inline constexpr uint32_t SAL_DP_PROC_PIXEL_SEQUENCER = 2;
inline constexpr uint32_t SAL_DP_PROC_OUTPUT_CHANNEL_1 = 3;
inline constexpr uint32_t SAL_DP_PROC_OUTPUT_CHANNEL_2 = 4;
inline constexpr uint32_t SAL_DP_PROC_FRAME_BUFFER = 5;
// DPParamSelector.
inline constexpr uint32_t SAL_DP_PARAM_NONE = 0;
inline constexpr uint32_t SAL_DP_PARAM_MUX_CHANNEL = 1;
inline constexpr uint32_t SAL_DP_PARAM_MUX_ALPHA = 2;
inline constexpr uint32_t SAL_DP_PARAM_MUX_BETA = 3;
inline constexpr uint32_t SAL_DP_PARAM_SEQUENCER_SELECTION = 4;
inline constexpr uint32_t SAL_DP_PARAM_CHANNEL_TIMING = 5;
inline constexpr uint32_t SAL_DP_PARAM_FRAME_BUFFER_MODE = 6;
inline constexpr uint32_t SAL_DP_PARAM_FRAME_BUFFER_SIZE = 7;

// DualADCMode.
inline constexpr uint32_t SAL_DUAL_ADC_OFF = 0;
inline constexpr uint32_t SAL_DUAL_ADC_COMBINED = 1;
inline constexpr uint32_t SAL_DUAL_ADC_NON_COMBINED = 2;

// RegionsGeometry.
inline constexpr uint32_t SAL_REGIONS_SINGLE = 0;
inline constexpr uint32_t SAL_REGIONS_ONE_COLUMN = 1;
inline constexpr uint32_t SAL_REGIONS_COLUMNS = 2;

// ImageArea.
inline constexpr uint32_t SAL_IMAGE_AREA_NOMINAL = 0;
inline constexpr uint32_t SAL_IMAGE_AREA_FULL_ARRAY = 1;

// ---------------------------------------------------------------------------
// AcquisitionMode: the only mode.
inline constexpr uint32_t SAL_ACQUISITION_MODE_CONTINUOUS = 2;

// ExposureMode.
inline constexpr uint32_t SAL_EXPOSURE_MODE_TIMED = 1;
inline constexpr uint32_t SAL_EXPOSURE_MODE_TRIGGER_WIDTH = 2;
inline constexpr uint32_t SAL_EXPOSURE_MODE_CODE4 = 4;  // listed by some sensor groups; no meaning

// TriggerSelector.
inline constexpr uint32_t SAL_TRIGGER_FRAME_START = 0;
inline constexpr uint32_t SAL_TRIGGER_EXPOSURE_ACTIVE = 1;
inline constexpr uint32_t SAL_TRIGGER_FRAME_BURST_START = 2;
inline constexpr uint32_t SAL_TRIGGER_FRAME_BURST_ACTIVE = 3;  // refused by the common setter
inline constexpr uint32_t SAL_TRIGGER_ACQUISITION_START = 4;
inline constexpr uint32_t SAL_TRIGGER_EXPOSURE_START = 5;
inline constexpr uint32_t SAL_TRIGGER_MULTISLOPE_PHASE_CHANGE = 6;

// TriggerMode, MultiSlopeMode, InterlineExposureMode.
inline constexpr uint32_t SAL_OFF = 0;
inline constexpr uint32_t SAL_ON = 1;

// TriggerSource: 0 software, n + 1 digital line n (n = 0 to 18).
inline constexpr uint32_t SAL_TRIGGER_SOURCE_SOFTWARE = 0;
inline constexpr uint32_t SAL_TRIGGER_SOURCE_LINE0 = 1;
inline constexpr uint32_t SAL_TRIGGER_SOURCE_MAX = 19;

// TriggerActivation.
inline constexpr uint32_t SAL_TRIGGER_RISING_EDGE = 0;
inline constexpr uint32_t SAL_TRIGGER_FALLING_EDGE = 1;
inline constexpr uint32_t SAL_TRIGGER_ACTIVATION_CODE2 = 2;  // default of many definitions
inline constexpr uint32_t SAL_TRIGGER_LEVEL_HIGH = 3;
inline constexpr uint32_t SAL_TRIGGER_LEVEL_LOW = 4;
inline constexpr uint32_t SAL_TRIGGER_ACTIVATION_CODE5 = 5;  // used while switching sources

// AcquisitionTimingMode.
inline constexpr uint32_t SAL_TIMING_FREE_RUN = 0;
inline constexpr uint32_t SAL_TIMING_FRAME_RATE = 1;
inline constexpr uint32_t SAL_TIMING_FRAME_RATE_LIMIT = 2;

// TriggerOverlap.
inline constexpr uint32_t SAL_OVERLAP_OFF = 0;
inline constexpr uint32_t SAL_OVERLAP_READ_OUT = 1;
inline constexpr uint32_t SAL_OVERLAP_PREVIOUS_FRAME = 2;
inline constexpr uint32_t SAL_OVERLAP_CODE3 = 3;  // default of most definitions

// AcquisitionStatusSelector.
inline constexpr uint32_t SAL_ACQUISITION_STATUS_ACTIVE = 0;

// ExposureTimeSelector.
inline constexpr uint32_t SAL_EXPOSURE_TIME_COMMON = 0;
inline constexpr uint32_t SAL_EXPOSURE_TIME_GROUP1 = 1;
inline constexpr uint32_t SAL_EXPOSURE_TIME_GROUP2 = 2;
inline constexpr uint32_t SAL_EXPOSURE_TIME_ZONE1 = 3;
inline constexpr uint32_t SAL_EXPOSURE_TIME_ZONE2 = 4;

// GainSelector.
inline constexpr uint32_t SAL_GAIN_ALL = 0;
inline constexpr uint32_t SAL_GAIN_ANALOG_ALL = 1;
inline constexpr uint32_t SAL_GAIN_DIGITAL_ALL = 2;
inline constexpr uint32_t SAL_GAIN_ANALOG_TAP1 = 3;  // taps 1 to 4: 3 to 6
inline constexpr uint32_t SAL_GAIN_ANALOG_NORTH = 7;  // R and B pixels
inline constexpr uint32_t SAL_GAIN_ANALOG_SOUTH = 8;  // Gr and Gb pixels

// LineMode.
inline constexpr uint32_t SAL_LINE_MODE_INPUT = 0;
inline constexpr uint32_t SAL_LINE_MODE_OUTPUT = 1;
inline constexpr uint32_t SAL_LINE_MAX = 18;

// LineFormat: what kind of line a LineSelector index is.
inline constexpr uint32_t SAL_LINE_FORMAT_FIXED_DIRECTION = 0;  // LineMode gives the direction
inline constexpr uint32_t SAL_LINE_FORMAT_BIDIRECTIONAL = 1;
inline constexpr uint32_t SAL_LINE_FORMAT_LED = 2;
inline constexpr uint32_t SAL_LINE_FORMAT_FIXED_DIRECTION_3 = 3;  // a second fixed-direction kind

// LineSource codes that the interface names.
inline constexpr uint32_t SAL_LINE_SOURCE_OFF = 0;
inline constexpr uint32_t SAL_LINE_SOURCE_ON = 1;
inline constexpr uint32_t SAL_LINE_SOURCE_FRAME_ACTIVE = 2;
inline constexpr uint32_t SAL_LINE_SOURCE_EXPOSURE_ACTIVE = 4;
inline constexpr uint32_t SAL_LINE_SOURCE_FRAME_TRIGGER_READY = 6;
inline constexpr uint32_t SAL_LINE_SOURCE_EXPOSURE_PULSE = 8;
inline constexpr uint32_t SAL_LINE_SOURCE_BUSY = 10;
inline constexpr uint32_t SAL_LINE_SOURCE_BLINK = 11;  // LED blinking at 1 Hz
inline constexpr uint32_t SAL_LINE_SOURCE_SERIAL_TX = 12;
inline constexpr uint32_t SAL_LINE_SOURCE_FRAME_BUFFER_OVERFLOW = 16;
inline constexpr uint32_t SAL_LINE_SOURCE_FIRST_ROW_EXPOSURE = 17;
inline constexpr uint32_t SAL_LINE_SOURCE_ALL_ROWS_EXPOSURE = 18;

// UserOutputSelector: outputs 1 to 4.
inline constexpr uint32_t SAL_USER_OUTPUT_FIRST = 1;
inline constexpr uint32_t SAL_USER_OUTPUT_LAST = 4;

// TimestampResetSource.
inline constexpr uint32_t SAL_TS_RESET_NONE = 0;
inline constexpr uint32_t SAL_TS_RESET_SENSOR_TRIGGER = 17;
inline constexpr uint32_t SAL_TS_RESET_SOFTWARE = 19;
inline constexpr uint32_t SAL_TS_RESET_EXPOSURE_ACTIVE = 20;
inline constexpr uint32_t SAL_TS_RESET_FRAME_VALID = 22;
inline constexpr uint32_t SAL_TS_RESET_LINE0 = 28;  // line n: 28 + n

// TimestampResetMode.
inline constexpr uint32_t SAL_TS_RESET_ONCE = 0;
inline constexpr uint32_t SAL_TS_RESET_PERSISTENT = 1;

// ProbeSelector: the supply probes of the camera boards (the main board's
// probes 0 to 7 and 17, 18; the sensor board's 8 to 11).
inline constexpr uint32_t SAL_PROBE_VCC_IN_CURRENT = 0;
inline constexpr uint32_t SAL_PROBE_VCC_IN_VOLTAGE = 1;
inline constexpr uint32_t SAL_PROBE_VCC_ADJ2_CURRENT = 2;
inline constexpr uint32_t SAL_PROBE_VCC_ADJ2_VOLTAGE = 3;
inline constexpr uint32_t SAL_PROBE_VCC_ADJ1_CURRENT = 4;
inline constexpr uint32_t SAL_PROBE_VCC_ADJ1_VOLTAGE = 5;
inline constexpr uint32_t SAL_PROBE_VCC_PLT_CURRENT = 6;
inline constexpr uint32_t SAL_PROBE_VCC_PLT_VOLTAGE = 7;
inline constexpr uint32_t SAL_PROBE_SENSOR_VCC_ADJ1_VOLTAGE = 8;
inline constexpr uint32_t SAL_PROBE_SENSOR_VCC_ADJ2_VOLTAGE = 9;
inline constexpr uint32_t SAL_PROBE_SENSOR_VCC_5V0_VOLTAGE = 10;
inline constexpr uint32_t SAL_PROBE_SENSOR_VCC_3V3_VOLTAGE = 11;
inline constexpr uint32_t SAL_PROBE_VCC_5V0_VOLTAGE = 17;
inline constexpr uint32_t SAL_PROBE_VCC_5V0_CURRENT = 18;

// MetadataSamplingMode.
inline constexpr uint32_t SAL_METADATA_OFF = 0;
inline constexpr uint32_t SAL_METADATA_EXPOSURE_START = 1;
inline constexpr uint32_t SAL_METADATA_EXPOSURE_END = 2;
inline constexpr uint32_t SAL_METADATA_EXPOSURE_START_AND_END = 3;
inline constexpr uint32_t SAL_METADATA_READOUT_END = 4;

// SensorLowPowerMode.
inline constexpr uint32_t SAL_LOW_POWER_OFF = 0;
inline constexpr uint32_t SAL_LOW_POWER_AUTOMATIC = 2;

// TofReadoutMode.
inline constexpr uint32_t SAL_TOF_READOUT_A_ONLY = 0;
inline constexpr uint32_t SAL_TOF_READOUT_B_ONLY = 1;
inline constexpr uint32_t SAL_TOF_READOUT_A_MINUS_B = 2;
inline constexpr uint32_t SAL_TOF_READOUT_A_PLUS_B = 3;
inline constexpr uint32_t SAL_TOF_READOUT_A_AND_B = 4;

// Digital-lines types of the device attributes that the common line
// handlers know (type 4 and others are refused).
inline constexpr uint32_t SAL_DIGITAL_LINES_TYPE_1 = 1;
inline constexpr uint32_t SAL_DIGITAL_LINES_TYPE_9 = 9;
