// Sensor modes, LUT and bandwidth of the third-generation API.
//
// Per model id the downsample tables of the state block are filled (from
// kv3ModesTable.def or, for some models, from the camera's own mode
// descriptors); the list of offered sensor modes is derived from them; a
// requested downsampling factor, type and output bit depth is mapped onto a
// legacy mode and set; the camera's data reduction and LUT follow the output
// format; and the camera's minimum bandwidth and bandwidth limit are set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvApi/kv3State.h"
#include "legacy/ztSettings.h"

// Rows of DownsampleTable: binning of any tap row, binning of tap rows 0 to
// 4, skipping of any tap row, skipping of tap rows 0 to 4.
// (The table file names them without the prefix.)
enum Kv3ModeRow : uint8_t {
  kRow_B_ANY = 0, kRow_B0, kRow_B1, kRow_B2, kRow_B3, kRow_B4,
  kRow_S_ANY = 6, kRow_S0, kRow_S1, kRow_S2, kRow_S3, kRow_S4,
  kKv3ModeRowCount
};
constexpr uint8_t kKv3NoMode = 0xFF;
constexpr uint32_t kKv3MaxFactor = 8;
constexpr uint32_t kKv3ModeListCapacity = 16;
// Flag of a mode descriptor: the mode takes the LUT path (bit 3 is the
// 8-bit flag).
constexpr uint32_t kKv3ModeFlagLut = 0x10;

// The LUT record that ConfigureLUT hands to the camera, at byte 352 of the
// state block, and the family-5 LUT after it.
constexpr size_t kKv3LutRecordOffset = 352;
constexpr size_t kKv3LutRecordSize = 4108;
constexpr size_t kKv3LutLargeSizeOffset = 4464;
constexpr size_t kKv3LutValuesOffset = 4466;
constexpr uint32_t kKv3LutValueCount = 4096;

#pragma pack(push, 2)
struct Kv3LutRecord {
  uint16_t count;          // 352
  uint16_t size;           // 354: the record's size in bytes
  uint8_t values[4096];    // 356
  uint16_t first_index;    // 4452
  uint16_t entries;        // 4454
  uint32_t identity;       // 4456
};
#pragma pack(pop)
static_assert(sizeof(Kv3LutRecord) == kKv3LutRecordSize);
static_assert(kKv3LutRecordOffset + offsetof(Kv3LutRecord, size) == 354);
static_assert(kKv3LutRecordOffset + offsetof(Kv3LutRecord, first_index) == 4452);
static_assert(kKv3LutRecordOffset + offsetof(Kv3LutRecord, entries) == 4454);
static_assert(kKv3LutRecordOffset + offsetof(Kv3LutRecord, identity) == 4456);
static_assert(offsetof(kv3API_State, LutEnable) + 8 == kKv3LutRecordOffset);
static_assert(kKv3LutValuesOffset + 2 * kKv3LutValueCount <=
              offsetof(kv3API_State, ImageFormat));

// The record inside a state block.
Kv3LutRecord* kv3API_LutRecordOf(kv3API_State* state);

// How a group of the mode table chooses its entries.
enum class Kv3ModeRule : uint8_t { Plain, SensorFeature, NewProcessChain, Descriptors };
// True for the model ids of group G.
[[nodiscard]] bool kv3API_IsGroupG(uint32_t model_id);
// Every model id the mode table lists, in table order (for tests and tools).
[[nodiscard]] size_t kv3API_ModeTableIds(uint32_t* ids, size_t capacity);

// Replaces the model codes with a 4096-entry LUT (null restores the
// shipped list) and answers nothing; the list must stay valid while used.
void kv3API_SetLargeLutModelCodes(const uint32_t* codes, size_t count);

// Polls the camera's mode completion up to 1001 times, 1 ms apart; true when
// the mode completed.
[[nodiscard]] bool kv3API_WaitForMode(ZTDEVICEHANDLE* handle);

// Fills the tables of the state's model id and builds the mode list; false
// when the model id is not listed or its mode descriptors cannot be read.
[[nodiscard]] bool UpdateDownsampleTable(ZTDEVICEHANDLE* handle, kv3API_State* state);

// Takes a mode's whole size as the region of interest and the measuring
// window of the automatic exposure, and keeps its descriptor in the state.
void kv3API_TakeModeRegion(kv3API_State* state, const ZtModeDescriptor& descriptor);

extern "C" {

void kv3API_BuildModeList(kv3API_State* state);
// 0, 20 (no state block), 11 (no mode for the factor, type and format, or
// no descriptor for it), 10 (the camera never finished the mode within 1001
// polls; the state keeps the new mode and region but the old factor and
// type, as after a failed mode set) or the code of the mode set.
[[nodiscard]] int32_t kv3API_ApplyDownsampling(ZTDEVICEHANDLE* handle, uint32_t factor,
                                 uint32_t type, uint32_t bits);
void kv3API_ConfigureLUT(ZTDEVICEHANDLE* handle, kv3API_State* state);
void kv3API_SetMinBandwidth(ZTDEVICEHANDLE* handle, kv3API_State* state,
                            uint32_t units);

}  // extern "C"

// 0 or the code of the "limit_bandwidth" set; margin in percent.
[[nodiscard]] int32_t AutoSetBandwidth(ZTDEVICEHANDLE* handle, kv3API_State* state,
                         uint32_t margin);
