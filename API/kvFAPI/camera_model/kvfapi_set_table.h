// Parameter writes of a camera's model: the device-level set with its
// argument, existence and value checks, the set dispatcher over the
// generated numeric set table and the string table, and the table of model
// setters, settable checks and processing hooks the routes call.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"

// How an entry applies a value (see kvfapi_set_table.csv).
enum KvSetRoute : uint8_t {
  KV_SET_ROUTE_FEATURE,            // feature register (online), then store
  KV_SET_ROUTE_HANDLER,            // model setter; stores when it is named
  KV_SET_ROUTE_STORE,              // record only
  KV_SET_ROUTE_READ_ONLY,          // 109 online; stored offline
  KV_SET_ROUTE_READ_ONLY_HANDLER,  // 109 online; model setter, store offline
  KV_SET_ROUTE_NOT_IMPLEMENTED,    // 26 with the parameter's message
  KV_SET_ROUTE_AEAG,               // switches the auto exposure processor
};

// Which converted form the route uses.
enum KvSetValueForm : uint8_t {
  KV_SET_VALUE_INT,
  KV_SET_VALUE_FLOAT,
  KV_SET_VALUE_INT64,  // no 64-bit form exists: the record becomes 0
};

// Range check against the record's minimum and maximum.
enum KvSetRange : uint8_t {
  KV_SET_RANGE_NONE,
  KV_SET_RANGE_S,  // signed 32-bit
  KV_SET_RANGE_U,  // unsigned 32-bit
  KV_SET_RANGE_F,  // float
};

// How a ":settable" query is answered.
enum KvSetSettable : uint8_t {
  KV_SET_SETTABLE_T,   // supported-parameter table with the candidate
  KV_SET_SETTABLE_T0,  // the same with 0
  KV_SET_SETTABLE_D,   // the feature's settable register (online)
  KV_SET_SETTABLE_A,   // always 0
  KV_SET_SETTABLE_M,   // the model's own check
};

enum KvSetRecordKind : uint8_t {
  KV_SET_RECORD_NONE,
  KV_SET_RECORD_INT32,
  KV_SET_RECORD_UINT32,
  KV_SET_RECORD_FLOAT,
  KV_SET_RECORD_INT64,
};

// One numeric parameter of the set table.
struct KvSetEntry {
  const char* name;
  const char* settable_name;  // name followed by ":settable"
  KvSetRoute route;
  KvSetValueForm form;
  KvSetRange range;
  KvSetSettable settable;
  uint32_t feature;           // feature route: the register written
  uint32_t settable_feature;  // settable rule D: the register asked
  uint32_t record_offset;     // record in the model (stores, range checks)
  KvSetRecordKind record_kind;
  const char* setter_name;    // carried by the failure messages; "" for none
  const char* push;           // processing parameter; "" for none
  const char* text;           // constant name of the not-implemented message
  uint16_t setter_slot;       // model setter slot (handler routes)
  uint16_t check_slot;        // settable check slot (rule M)
  uint16_t line;              // line of the entry in the failure messages
};

#include "API/kvFAPI/camera_model/kvfapi_Handlers_Setters.gen.h"

constexpr uint32_t kKvSetEntryCount = 241;
static_assert(sizeof(kKvSetEntries) / sizeof(kKvSetEntries[0]) == kKvSetEntryCount,
              "the numeric set table has 241 parameters");

// The text parameters, in dispatch order, with their failure lines.
struct KvSetStringEntry {
  const char* name;
  uint16_t line;
};
constexpr uint32_t kKvSetStringCount = 11;
extern const KvSetStringEntry kKvSetStrings[kKvSetStringCount];

// A model setter: gets both converted forms and uses the one of its entry.
typedef int32_t (*KvModelSetter)(KvApiToGentlParamModel* model,
                                  int32_t integer, float real) __attribute__((warn_unused_result));
// A model settable check of a candidate value: 0 when it could be set.
typedef int32_t (*KvSettableCheck)(KvApiToGentlParamModel* model,
                                    int32_t candidate) __attribute__((warn_unused_result));
// A text parameter's setter: the caller's bytes and their count.
typedef int32_t (*KvStringSetter)(KvApiToGentlParamModel* model,
                                   const void* value, uint32_t size) __attribute__((warn_unused_result));
// The extended feature's float setter and float settable check.
typedef int32_t (*KvFloatSetter)(KvApiToGentlParamModel* model, float value) __attribute__((warn_unused_result));
// Hands a value to the processing chain's parameter (result not used).
using KvProcessingPush = void (*)(KvApiToGentlParamModel* model,
                                  const char* parameter, double value);
// Switches the chain's first processor of a type on or off; false when the
// chain has no such processor.
typedef bool (*KvProcessorSwitch)(KvApiToGentlParamModel* model,
                                   uint32_t processor_type, bool enabled) __attribute__((warn_unused_result));

struct KvModelSetterTable {
  KvModelSetter setters[KV_SETTER_SLOT_COUNT];
  KvSettableCheck settable_checks[KV_SETTABLE_CHECK_COUNT];
  KvStringSetter string_setters[kKvSetStringCount];
  KvFloatSetter ext_feature_float;
  KvFloatSetter ext_feature_float_settable;
  KvProcessingPush push;
  KvProcessorSwitch processor_switch;
};

// A text parameter's setter by the parameter's name.
struct KvStringSetterByName {
  const char* name;
  KvStringSetter setter;
};
// Puts each setter into the text setter slot of its name in kKvSetStrings;
// a name the string table lacks is passed over.
void KvModelSetters_FillStrings(KvModelSetterTable* table,
                                std::initializer_list<KvStringSetterByName> setters);

// Every setter, check and text setter slot empty (the handler modules'
// fills set every one); the push, which does nothing without a chain, and
// the processor switch, which then finds no processor.
void KvModelSetters_Fill_Defaults(KvModelSetterTable* table);
// Setters that refuse every value (computed, read-back or fixed
// parameters) and the one that accepts and ignores every value.
void KvModelSetters_Fill_Fixed(KvModelSetterTable* table);
// Exposure and gain.
void KvModelSetters_Fill_Exposure(KvModelSetterTable* table);
// The model's own setters (debug level, GenTL stream switch) and the
// extended feature's float settable query.
void KvModelSetters_Fill_Model(KvModelSetterTable* table);
// Width, height and offsets.
void KvModelSetters_Fill_ImageSize(KvModelSetterTable* table);
// The RGB32 alpha value.
void KvModelSetters_Fill_ImageFormat(KvModelSetterTable* table);
// The multi-slope parameters.
void KvModelSetters_Fill_MultiSlope(KvModelSetterTable* table);
// The pixel and transport format parameters (imgdataformat, sensor and
// output bit depths, image data bit depth, packing, shutter, taps,
// transport_pixel_format) and the settable checks of the two depths.
void KvModelSetters_Fill_PixelFormat(KvModelSetterTable* table);
// The acquisition buffer size and unit, the queue size and the three
// transport settings.
void KvModelSetters_Fill_Buffers(KvModelSetterTable* table);
// Triggers, inputs, outputs, LEDs and debounce times.
void KvModelSetters_Fill_DigitalLines(KvModelSetterTable* table);
// Auto exposure and white-balance regions, auto_wb, manual_wb and the
// processing hooks (push, processor switch, chain parameter lookup).
void KvModelSetters_Fill_WhiteBalance(KvModelSetterTable* table);
// Binning, decimation, downsampling and flip.
void KvModelSetters_Fill_Binning(KvModelSetterTable* table);
// The extended feature's set side and limits.
void KvModelSetters_Fill_ExtendedFeature(KvModelSetterTable* table);
// Device units, user sets, versions, identity, sensor features, corrections
// and temperatures.
void KvModelSetters_Fill_DeviceSettings(KvModelSetterTable* table);
// Camera flash files through parameters and the bandwidth measurement.
void KvModelSetters_Fill_FlashFiles(KvModelSetterTable* table);
// Colour management, black level, lens texts, trigger delay, processing engine
// and the parameter-context list.
void KvModelSetters_Fill_ImageSettings(KvModelSetterTable* table);
// Sensor-defect lists, flat-field file names and colour profiles.
void KvModelSetters_Fill_DefectFiles(KvModelSetterTable* table);
// The table the dispatcher uses; built once, defaults first.
const KvModelSetterTable& KvModelSetters();
// Installs a table (null restores the built-in one) and answers the
// previous one.
const KvModelSetterTable* KvModelSetters_Install(const KvModelSetterTable* table);

// Processing type of the auto exposure and gain stage.
constexpr uint32_t kKvAeagProcessorType = 27;

// The numeric entry of a base name; null when there is none.
const KvSetEntry* KvSetTable_Find(const char* name);

// The set dispatcher after the entry checks: the float extended feature,
// the numeric table, the string table. name is the full name, base its
// base name; integer and real the converted value; value and size the
// caller's bytes (for the text parameters).
[[nodiscard]] int32_t SetParamInternal(KvApiToGentlParamModel* model, const char* name,
                         const char* base, bool direct_update, int32_t integer,
                         float real, const void* value, uint32_t size,
                         uint32_t type);

// The device-level set over a model: argument, existence and type checks,
// the value conversion and the dispatcher. invalid_handle is the device's
// invalid-handle flag (set here when the camera is gone, never cleared;
// may be null).
[[nodiscard]] int32_t KvParamModel_SetParam(KvApiToGentlParamModel* model,
                              uint8_t* invalid_handle, const char* name,
                              const void* value, const uint32_t* size,
                              uint32_t type);
