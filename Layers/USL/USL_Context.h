// User-set layer (USL): named groups of feature values kept as XML in the
// camera's flash file system. "factory-set.xml" (file 4) holds the sets,
// "user_sets.xml" (file 5) which set is the default. The layer reads both
// through the camera's universal file context, applies a set by writing each
// of its features through the feature bridge, applies the default set when the
// camera is initialised to defaults and stores a new default.
//
// One context per camera, held by value in the CAL context. Every call runs
// under the camera's CAL transaction lock and takes no lock itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Include/kvFGenTL/GenTL_codes.h"

struct CAL_Context;
struct FAL_Context;
struct USL_Context;

typedef GC_ERROR (*USL_CommandFn)(USL_Context* ctx) __attribute__((warn_unused_result));
typedef GC_ERROR (*USL_SetU32Fn)(USL_Context* ctx, uint32_t value) __attribute__((warn_unused_result));
typedef GC_ERROR (*USL_GetU32Fn)(USL_Context* ctx, uint32_t* value) __attribute__((warn_unused_result));

struct USL_Handlers {
  USL_CommandFn DeviceInitToDefaults;
  USL_CommandFn Deinitialize;
  USL_SetU32Fn SetUserSetSelector;
  USL_GetU32Fn GetUserSetSelector;
  USL_SetU32Fn IsUserSetSelector_Settable;
  USL_SetU32Fn SetUserSetDefault;
  USL_GetU32Fn GetUserSetDefault;
  USL_SetU32Fn IsUserSetDefault_Settable;
  USL_CommandFn UserSetLoad;
  USL_CommandFn UserSetSave;
};
static_assert(sizeof(USL_Handlers) == 10 * sizeof(void*), "USL_Handlers must hold 10 slots");

// The files the parser works on.
enum USL_File : uint32_t {
  USL_FILE_FACTORY_SET = 4,  // "factory-set.xml"
  USL_FILE_USER_SETS = 5,    // "user_sets.xml"
};

// The default id that names no set.
constexpr uint32_t USL_NO_DEFAULT_SET = 999;
constexpr size_t USL_VERSION_TEXT_SIZE = 4096;  // 4095 characters + terminator

struct USL_Context {
  FAL_Context* fal_ctx;  // the camera's universal file context
  CAL_Context* cal_ctx;  // the owning camera context
  uint32_t user_set_selector;
  uint32_t user_set_default;  // USL_NO_DEFAULT_SET: none
  uint32_t usl_file;          // USL_File
  USL_Handlers handlers;
  uint8_t* user_set_xml_buffer;  // owned: text of "user_sets.xml"
  uint32_t user_set_xml_length;
  uint8_t* factory_set_xml_buffer;  // owned: text of "factory-set.xml"
  uint32_t factory_set_xml_length;
  char content_version[USL_VERSION_TEXT_SIZE];  // of the last set file parsed for a set
};
static_assert(std::is_standard_layout_v<USL_Context>);
static_assert(offsetof(USL_Context, fal_ctx) == 0);
static_assert(offsetof(USL_Context, handlers) > offsetof(USL_Context, usl_file));
static_assert(offsetof(USL_Context, content_version) > offsetof(USL_Context, factory_set_xml_length));

// Fills the 10 slots. -1009 for a null context.
[[nodiscard]] GC_ERROR USL_Fill_Handlers(USL_Context* ctx);

[[nodiscard]] GC_ERROR USL_DeviceInitToDefaults(USL_Context* ctx);
// Frees both texts; usl_file is left at the factory set. Always 0.
[[nodiscard]] GC_ERROR USL_Deinitialize(USL_Context* ctx);
[[nodiscard]] GC_ERROR USL_SetUserSetSelector(USL_Context* ctx, uint32_t id);
[[nodiscard]] GC_ERROR USL_GetUserSetSelector(USL_Context* ctx, uint32_t* id);
[[nodiscard]] GC_ERROR USL_IsUserSetSelector_Settable(USL_Context* ctx, uint32_t id);
[[nodiscard]] GC_ERROR USL_SetUserSetDefault(USL_Context* ctx, uint32_t id);
[[nodiscard]] GC_ERROR USL_GetUserSetDefault(USL_Context* ctx, uint32_t* id);
[[nodiscard]] GC_ERROR USL_IsUserSetDefault_Settable(USL_Context* ctx, uint32_t id);
[[nodiscard]] GC_ERROR USL_UserSetLoad(USL_Context* ctx);
// Not provided by the cameras' user sets: -1003.
[[nodiscard]] GC_ERROR USL_UserSetSave(USL_Context* ctx);

// Reads the file usl_file names into its text.
[[nodiscard]] GC_ERROR USL_LoadUserSetXML(USL_Context* ctx);
// Frees the text of usl_file.
void USL_FreeUserSetXML(USL_Context* ctx);

enum USL_UseMode : uint32_t {
  USL_USE_CHECK = 0,         // does set id exist
  USL_USE_APPLY = 1,         // apply set id (999: nothing, if any set exists)
  USL_USE_READ_DEFAULT = 2,  // read usersetdefault into user_set_default
};
// Parses the text of usl_file and works on it as mode says.
[[nodiscard]] GC_ERROR USL_UseUserSetXML(USL_Context* ctx, uint32_t mode, uint32_t id);

// Writes one feature by name with its value text through the bridge.
[[nodiscard]] GC_ERROR USL_SetCalFeatureByString(USL_Context* ctx, const char* name, const char* value);

// One row of the feature table.
struct USL_FeatureRow {
  char name[64];
  uint64_t address;
  uint32_t type;  // 6 u32, 8 u64, 9 float, 1 text
  uint32_t reserved;
  uint64_t size;  // bytes handed to the bridge
};
constexpr uint32_t USL_FEATURE_TYPE_TEXT = 1;
constexpr uint32_t USL_FEATURE_TYPE_U32 = 6;
constexpr uint32_t USL_FEATURE_TYPE_U64 = 8;
constexpr uint32_t USL_FEATURE_TYPE_FLOAT = 9;
constexpr uint32_t USL_FEATURE_COUNT = 148;
extern const USL_FeatureRow USL_FeatureTable[USL_FEATURE_COUNT];
// The first row of that exact name, or null.
const USL_FeatureRow* USL_FindFeature(const char* name);
