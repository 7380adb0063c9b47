// The table that maps the kvAPI numbering of inputs, outputs and LEDs to
// GenTL line indexes, and the mapping tables (one row per value) between
// the kvAPI trigger, output and LED enumerations and the GenTL features.
#pragma once

#include <cstdint>

// Line types of the table operations.
constexpr int32_t kGenTlLineInput = 0;
constexpr int32_t kGenTlLineOutput = 1;
constexpr int32_t kGenTlLineInputOutput = 2;
constexpr int32_t kGenTlLineLed = 3;

// Sampling points of the image header's input-level word.
constexpr int32_t kGenTlSamplingExposureStart = 0;
constexpr int32_t kGenTlSamplingExposureEnd = 1;
constexpr int32_t kGenTlSamplingReadoutEnd = 2;
constexpr uint32_t kGenTlSamplingPointCount = 3;

// Where a line's level sits in the input-level word at one sampling point.
struct GenTlLineSampling {
  uint8_t present;
  int32_t bit_position;
};

struct GenTlLineRecord {
  uint8_t is_input;
  uint8_t is_output;
  uint8_t is_led;
  int32_t kvapi_id;
  int32_t gentl_line_id;
  GenTlLineSampling sampling[kGenTlSamplingPointCount];
};

// 40 records, at most 39 of them counted (the last is only scratch).
constexpr uint32_t kGenTlLineRecordCount = 40;
constexpr int32_t kGenTlLineCountMax = 39;

struct GenTlDigitalLinesModel {
  GenTlLineRecord lines[kGenTlLineRecordCount];
  int32_t count;

  // Writes the record at index count (type 2 sets input and output) and
  // counts it (AddNewLine).
  void AddLine(int32_t type, int32_t kvapi_id, int32_t gentl_line_id);
  // count + 1 below 39; at 39 the count stays and an error is logged.
  void AddNewLine();
  // The record at index (below 39); record 0 with an error otherwise.
  GenTlLineRecord* GetLineInfo(int32_t index);
  // The record's setting of a sampling point; null for another point.
  static const GenTlLineSampling* GetLineSettings(const GenTlLineRecord* record,
                                                  int32_t point);
  // Marks the sampling point of the record at index present at the bit.
  void SetLineSampling(int32_t index, int32_t bit_position, int32_t point);
  // The number of counted records that have the type.
  [[nodiscard]] int32_t GetLineCount(int32_t type) const;
  // The first counted record of the type with that kvAPI id: its GenTL line
  // id into *gentl_line_id and 0; 12 (logged) when there is none.
  [[nodiscard]] int32_t GetGenTlIdFromKvApiId(int32_t type, int32_t kvapi_id,
                                int32_t* gentl_line_id) const;
  // The GenTL trigger source of a line: id + 1 for ids 1 to 18, else 1.
  [[nodiscard]] static int32_t GetLineSourceFromIndex(int32_t gentl_line_id);
  // True when the record has the type.
  [[nodiscard]] static bool HasType(const GenTlLineRecord& record, int32_t type);
};

// ---- mapping tables ----

struct KvTriggerSelectorRow {
  int32_t kvapi;
  int32_t gentl;
};
// kvAPI trigger_selector -> GenTL trigger selector (4 has no row).
constexpr KvTriggerSelectorRow kKvTriggerSelectorRows[] = {
    {0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 5}, {6, 6}, {7, 4},
};
// What a kvAPI selector without a row is sent as.
constexpr int32_t kKvTriggerSelectorFallback = 4;

struct KvTriggerSourceRow {
  int32_t kvapi;
  uint8_t trigger_on;   // trigger mode 1 (0: trigger mode 0)
  uint8_t uses_line;    // trigger source = the trigger input's line
  int32_t activation;   // -1: none written
};
// kvAPI trigger_source -> trigger mode, source kind and activation.
constexpr KvTriggerSourceRow kKvTriggerSourceRows[] = {
    {0, 0, 0, -1}, {1, 1, 1, 0}, {2, 1, 1, 1},
    {3, 1, 0, 0},  {4, 1, 1, 3}, {5, 1, 1, 4},
};
constexpr int32_t kKvTriggerSourceMax = 5;

struct KvGpoModeRow {
  int32_t kvapi;
  int32_t line_source;  // -1: not written
  int32_t line_inverter;
  int32_t line_mode;    // 1 output, 0 input
  int fail_line;        // line of the source write's failure message
};
// kvAPI gpo_mode -> line source, inverter and mode.
constexpr KvGpoModeRow kKvGpoModeRows[] = {
    {0, 0, 0, 1, 477},   {1, 1, 0, 1, 480},   {2, 2, 0, 1, 483},
    {3, 2, 1, 1, 486},   {4, 4, 0, 1, 489},   {5, 4, 1, 1, 492},
    {6, 6, 0, 1, 495},   {7, 6, 1, 1, 498},   {8, 8, 0, 1, 501},
    {9, 8, 1, 1, 504},   {10, 10, 0, 1, 507}, {11, 10, 1, 1, 510},
    {12, -1, 0, 0, 0},   {13, 16, 0, 1, 518}, {14, 17, 0, 1, 521},
    {15, 17, 1, 1, 524}, {16, 18, 0, 1, 527}, {17, 18, 1, 1, 530},
    {18, 12, 0, 1, 536},
};
constexpr int32_t kKvGpoHighImpedance = 12;

struct KvLedModeRow {
  int32_t kvapi;
  int32_t line_source;
  int fail_line;  // line of the source write's failure message
};
// kvAPI led_mode -> line source.
constexpr KvLedModeRow kKvLedModeRows[] = {
    {5, 4, 694}, {6, 2, 698}, {7, 0, 702}, {8, 1, 706}, {9, 11, 710},
};
