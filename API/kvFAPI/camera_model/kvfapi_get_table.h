// Parameter reads of a camera's model: the device-level get with its size
// queries, existence check and type conversion, the get dispatcher over the
// generated get table, and the table of model getters the table's routes
// call.
#pragma once

#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"

// How a parameter's forms are answered (see kvfapi_get_table.csv).
enum KvGetRoute : uint8_t {
  KV_GET_ROUTE_FEATURE,          // record, replaced online by the register
  KV_GET_ROUTE_CACHE,            // record only
  KV_GET_ROUTE_GETTER,           // model getters of every numeric form
  KV_GET_ROUTE_CACHE_HANDLER,    // record, then the model's handler
  KV_GET_ROUTE_TEXT_MEMBER,      // a text member of the model
  KV_GET_ROUTE_TEXT_GETTER,      // the model's text getter
  KV_GET_ROUTE_NOT_IMPLEMENTED,  // 26 with the parameter's message
  KV_GET_ROUTE_CHAIN,            // the demosaicing processor's parameter
};

// What the ":req_buf_size" form answers.
enum KvGetSize : uint8_t {
  KV_GET_SIZE_4,
  KV_GET_SIZE_8,
  KV_GET_SIZE_4096,
  KV_GET_SIZE_GETTER,
};

enum KvGetFormKind : uint8_t {
  KV_GET_FORM_VALUE,
  KV_GET_FORM_MAX,
  KV_GET_FORM_MIN,
  KV_GET_FORM_INC,
  KV_GET_FORM_SIZE,
};

// One readable parameter.
struct KvGetEntry {
  const char* name;
  uint8_t type;  // value type code of every form
  KvGetRoute route;
  KvGetSize size;
  uint8_t limits_online;  // ":min" and ":max" read the registers online
  uint32_t feature;       // value register (feature route)
  uint32_t record_offset; // record or text member in the model
  uint8_t record_width;   // bytes of one record field; 0 for a text
  const char* generated_getter;
  const char* argument;   // not-implemented message or processor parameter
  uint16_t getter_slot;   // first model getter slot of the parameter
  uint16_t size_slot;     // size getter slot of a text
};

// One form name of the lookup.
struct KvGetForm {
  const char* name;
  uint16_t entry;
  KvGetFormKind form;
};

#include "API/kvFAPI/camera_model/kvfapi_Handlers_Getters.gen.h"

constexpr uint32_t kKvGetNameCount = 276;
constexpr uint32_t kKvGetFormCount = 1275;
static_assert(sizeof(kKvGetEntries) / sizeof(kKvGetEntries[0]) == kKvGetNameCount,
              "the get table has 276 names");
static_assert(sizeof(kKvGetForms) / sizeof(kKvGetForms[0]) == kKvGetFormCount,
              "the get table has 1,275 forms");

// A model getter: value and limit getters write the buffer (size unused);
// text getters write the buffer and the byte count; size getters (buffer
// null) write the byte count. Answers a camera API code.
typedef int32_t (*KvModelGetter)(KvApiToGentlParamModel* model, void* buffer,
                                  uint64_t* size) __attribute__((warn_unused_result));
// A double parameter of the first processor of a type in the model's
// processing chain; 0 when found.
typedef int32_t (*KvChainParameterGetter)(KvApiToGentlParamModel* model,
                                           uint32_t processor_type,
                                           const char* parameter,
                                           double* value) __attribute__((warn_unused_result));

// Handlers of the get routes: one slot per getter (KvModelGetterSlot: the
// value slot of a getter parameter is followed by its _MAX, _MIN and _INC
// slots) and the processing chain's parameter lookup.
struct KvModelGetterTable {
  KvModelGetter getters[KV_GETTER_SLOT_COUNT];
  KvChainParameterGetter chain_parameter;
};

// Every slot empty (the handler modules' fills set every one); the chain
// lookup itself, which finds no processor without a chain.
void KvModelGetters_Fill_Defaults(KvModelGetterTable* table);
// The model's own getters (existence, debug level, GenTL stream switch and
// context).
void KvModelGetters_Fill_Model(KvModelGetterTable* table);
// The image size getters (width, height, offsets with their limits).
void KvModelGetters_Fill_ImageSize(KvModelGetterTable* table);
// Image data format with its limits, image data sign, payload limits.
void KvModelGetters_Fill_ImageFormat(KvModelGetterTable* table);
// The multi-slope parameters with their limits.
void KvModelGetters_Fill_MultiSlope(KvModelGetterTable* table);
// counter_value and the extended feature's value (integer and float).
void KvModelGetters_Fill_Counters(KvModelGetterTable* table);
// The sensor, output and image data bit depths with their limits, iscolor
// and cfa.
void KvModelGetters_Fill_PixelFormat(KvModelGetterTable* table);
// The acquisition buffer, queue and transport settings with their limits.
void KvModelGetters_Fill_Buffers(KvModelGetterTable* table);
// Triggers, inputs, outputs, LEDs and debounce times with their limits.
void KvModelGetters_Fill_DigitalLines(KvModelGetterTable* table);
// Auto exposure and white-balance regions, auto_wb, manual_wb and the
// processing hooks (push, processor switch, chain parameter lookup).
void KvModelGetters_Fill_WhiteBalance(KvModelGetterTable* table);
// Binning, decimation, downsampling and flip.
void KvModelGetters_Fill_Binning(KvModelGetterTable* table);
// The extended feature's set side and limits.
void KvModelGetters_Fill_ExtendedFeature(KvModelGetterTable* table);
// Device units, user sets, versions, identity, sensor features, corrections
// and temperatures.
void KvModelGetters_Fill_DeviceSettings(KvModelGetterTable* table);
// Camera flash files through parameters and the bandwidth measurement.
void KvModelGetters_Fill_FlashFiles(KvModelGetterTable* table);
// Colour management, black level, lens texts, trigger delay, processing engine
// and the parameter-context list.
void KvModelGetters_Fill_ImageSettings(KvModelGetterTable* table);
// Sensor-defect lists, flat-field file names and colour profiles.
void KvModelGetters_Fill_DefectFiles(KvModelGetterTable* table);
// The table the dispatcher uses; built once, defaults first.
const KvModelGetterTable& KvModelGetters();
// Installs a table (null restores the built-in one) and answers the
// previous one.
const KvModelGetterTable* KvModelGetters_Install(const KvModelGetterTable* table);

// Processing type of the demosaicing stage asked by the chain route.
constexpr uint32_t kKvDemosaicProcessorType = 32;

// The entry and form of a full parameter name; null when the name is none
// of the table's forms.
const KvGetEntry* KvGetTable_Find(const char* name, KvGetFormKind* form);

// The get dispatcher: answers the form `name` into buffer (null allowed for
// the ":req_buf_size" forms only) in the parameter's own type, updates
// *size and, on success, writes the type code. 106 for an unknown name.
[[nodiscard]] int32_t GetParamInternal(KvApiToGentlParamModel* model, const char* name,
                         void* buffer, uint64_t* size, uint32_t* type);

// The device-level get over a model: size queries, existence check, the
// dispatcher and the conversion into the requested type. invalid_handle is
// the device's invalid-handle flag (set here when the camera is gone, never
// cleared; may be null).
[[nodiscard]] int32_t KvParamModel_GetParam(KvApiToGentlParamModel* model,
                              uint8_t* invalid_handle, const char* name,
                              void* value, uint64_t* size,
                              uint32_t requested_type);

// Longest base name and modifier of a parameter name (buffers of 256).
constexpr size_t kKvParamNameBufferSize = 256;
// Splits a name at its first ':' into base and modifier (":value" when there
// is none). False, with both buffers empty, when either part would not fit
// its buffer with room for the terminator.
[[nodiscard]] bool KvSplitParamName(const char* name, char* modifier, char* base);
