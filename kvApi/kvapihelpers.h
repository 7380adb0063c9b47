// Small routines of the third-generation parameter switches: returning a
// value in the type the caller asks for, the extension test, the transport
// packet sizes and the image-correction selector checks; and the export and
// line parser of the parameter-context text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Include/kvFAPI/kvApiTypes.h"

struct ZTDEVICEHANDLE;
struct KV_IMG;  // Include/kvFAPI/kvApi.h

// Size of the work buffer for value texts, and of the version and hex texts
// reported by a size query.
constexpr uint32_t kV3TextWorkSize = 4096;
constexpr uint32_t kV3ShortTextSize = 64;
constexpr uint32_t kV3PacketSizeCount = 32;

// Each writes the value into value (size *size bytes) in the type *type asks
// for, or with a null value reports the size and type it would use. Codes:
// 0, 103 (type not offered), 104 (buffer too small).
[[nodiscard]] int32_t kv3API_ReturnInt(void* value, uint32_t* size, uint32_t* type,
                         int32_t number);
[[nodiscard]] int32_t kv3API_ReturnHexSerial(void* value, uint32_t* size, uint32_t* type,
                               uint32_t number);
[[nodiscard]] int32_t kv3API_ReturnVersion(void* value, uint32_t* size, uint32_t* type,
                             uint32_t version, bool hexadecimal);
[[nodiscard]] int32_t kv3API_ReturnHex(void* value, uint32_t* size, uint32_t* type,
                         uint32_t number);
[[nodiscard]] int32_t kv3API_ReturnFloat(void* value, uint32_t* size, uint32_t* type,
                           float number);
[[nodiscard]] int32_t kv3API_ReturnString(void* value, uint32_t* size, uint32_t* type,
                            const char* text);

// True when the camera's extension value is non-zero (a failed read is 0).
[[nodiscard]] bool kv3API_IsExtensionSet(ZTDEVICEHANDLE* handle, uint32_t extension_id);

// Transport packet sizes 1312 + 144 * i for i in 0..31.
[[nodiscard]] int32_t kv3API_PacketSizeByIndex(uint32_t index, uint32_t* size);
[[nodiscard]] int32_t kv3API_PacketSizeIndex(uint32_t* index, uint32_t size);

// Selectors 0 to 17, whose value goes through the processing chain.
[[nodiscard]] bool kv3API_IsValueCorrectionSelector(uint32_t selector);
// 0 when the image-correction selector fits the mode last set for selector
// 0, else 106. The state block passes its ImageCorrectionSelector and
// ImageCorrectionMode.
[[nodiscard]] int32_t kv3API_CheckCorrectionSelector(uint32_t selector, uint32_t mode);

// ---------------------------------------------------------------------------
// Parameter-context text: the processing context of a camera (white balance,
// colour matrix, gamma, sharpness, binning and decimation, and the geometry
// fields of the last image record) as lines "domain:name=value\n".
//
// The export reads the camera only through the public kvGetParam,
// kvGetParamInt and kvSetParamInt, so it serves every kind of camera. The
// line parser has no side effects: applying a parsed row is the caller's.

// Domains of a row: a camera parameter or a 32-bit field of KV_IMG.
enum kvApiParametersDomain : int32_t { kvApiPar = 0, kvApiImg = 1 };

constexpr int32_t kvApiParametersContextRowCount = 72;
// Scratch buffer of the first export pass, which measures the text.
constexpr uint32_t kParametersContextScratchSize = 1048576;
// The export reports the text's length plus this; a size query twice this.
constexpr uint32_t kParametersContextSizeMargin = 100;
// Room a line needs at the end of the export buffer, and the size of the
// parser's line, domain, name and value buffers: longer lines are skipped.
constexpr uint32_t kParametersContextLineSize = 100;
// Smallest image record whose geometry fields the export reads.
constexpr uint32_t kParametersContextMinImageSize = 180;
// Buffer of a float's text.
constexpr size_t kParametersContextFloatTextSize = 32;

// One row of the context table.
struct kvApiParametersContextRow {
  int32_t domain;       // kvApiPar or kvApiImg
  const char* name;
  int32_t type;         // kvTypeInteger or kvTypeFloat
  int32_t offset;       // byte place in KV_IMG (kvApiImg rows)
  uint8_t skip_export;  // written by the selector groups, not the row loop
};

// Working object of one export or import.
struct kvApiParametersContext {
  char* text;        // export buffer, or the import text
  int32_t capacity;  // bytes of text
  const char* cursor;  // import position
  // The last parsed line.
  uint8_t value_present;
  int32_t row_index;
  int32_t int_value;
  float float_value;
};

void kvApiParametersContext_Clear(kvApiParametersContext* ctx);
// Attaches a text of capacity bytes; the cursor starts at the text. An
// import text ends at its capacity or at a zero byte before it.
void kvApiParametersContext_Attach(kvApiParametersContext* ctx, char* text,
                                   int32_t capacity);
[[nodiscard]] int32_t kvApiParametersContext_RowCount();
// false for an index outside 0..71, else true and a copy of the row.
[[nodiscard]] bool kvApiParametersContext_GetRow(const kvApiParametersContext* ctx,
                                   int32_t index,
                                   kvApiParametersContextRow* row);
// Appends the row's line with the value at value (an int32_t or a float by
// the row's type). 11 for a bad index, a null value, no buffer, or when fewer
// than 100 bytes remain; else 0.
[[nodiscard]] int32_t kvApiParametersContext_WriteRow(kvApiParametersContext* ctx,
                                        int32_t index, const void* value);
// The same for a kvApiPar line of any name; type kvTypeInteger, kvTypeFloat
// or kvTypeString (value is then the text); another type writes nothing.
[[nodiscard]] int32_t kvApiParametersContext_WriteParam(kvApiParametersContext* ctx,
                                          const char* name, const void* value,
                                          int32_t type);

// The context text of the camera into text (capacity *size), or with a null
// text only the size needed. Codes: 0 (size = length + 100; a size query:
// length + 200), 58 (buffer too small; size = length + 200), 15, 11, or the
// code of a parameter that cannot be read.
[[nodiscard]] int32_t kvParametersContextListExport(KVHANDLE handle, char* text,
                                      uint32_t* size, const KV_IMG* img);
// One pass of the export into text of capacity *size; 0 sets *size to the
// text's length plus 100.
[[nodiscard]] int32_t kvParametersContextListExportInternal(KVHANDLE handle, char* text,
                                              uint32_t* size,
                                              const KV_IMG* img);
// The binning and decimation values under each selector position the camera
// offers; both selectors are restored. 0, or the first line that could not be
// written or selector that could not be restored.
[[nodiscard]] int32_t kv3API_ExportSelectorGroups(KVHANDLE handle,
                                    kvApiParametersContext* ctx);
// The selector's line and the readable values of names under selector
// position value; nothing when the position cannot be set. 0, or the code of
// a line that cannot be written.
[[nodiscard]] int32_t kv3API_ExportSelectorGroup(KVHANDLE handle,
                                   kvApiParametersContext* ctx,
                                   const char* const* names, size_t count,
                                   const char* selector, int32_t value);

// Parses the line at the cursor and moves past it: 0 at the end of the text,
// after the last "\n", or for a name the table does not list; 1 with the row
// index (and the value with value_present set when it reads); 2 for a line
// that is skipped (no "=", an unknown domain, a line of 100 characters or
// more).
[[nodiscard]] int32_t ParseNextParamFromBuffer(kvApiParametersContext* ctx);

// The float as the text with the fewest significant digits (at most 9) that
// reads back as the same float, in the "C" locale's default number format
// (0.5, 1.2345678, 1e-06). Returns the length written, the rest of the
// buffer up to size filled with zeros, or 0 when buffer is null or the text
// with its terminator does not fit (nothing is written then).
[[nodiscard]] size_t FloatToRoundTripString(char* buffer, size_t size, float value);
