// What the legacy camera families share: the reader of the legacy library's
// "config.ini", the text-line routines of the profile and list parsers, the
// mode-descriptor, gain and field-information handlers of the zf line, the
// unpacking of transferred raw data, tap reordering, time conversions, the
// mode-request queue and the processing scratch buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// The legacy library's install directory (with its trailing '/'): the folder
// of "config.ini" and of the timing profile files.
inline constexpr char kLegacyInstallDirectory[] = "/opt/KAVRI/";
inline constexpr char kLegacyConfigFileName[] = "config.ini";
// The one section of "config.ini" that the library reads.
inline constexpr char kLegacyConfigSection[] = "TrelNova\\zt40api";
// Default that every caller passes; read back, it means the key is missing.
constexpr int32_t kLegacyConfigMissing = 1234;

// A four-character model code as the camera reports it (and as the model
// tables write it, "ABCD"): the first character in the high byte.
[[nodiscard]] constexpr uint32_t com_ModelCodeOf(const char (&text)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3]));
}

struct _CAMERA;
struct ZTDEVICEHANDLE;
struct ZtModeDescriptor;
struct ZtModeDescriptorEx;
struct ZtFieldRecord;

// The field information record of GetFieldInfo. Callers set version and
// size; the handler writes only the fields both admit.
struct ZtFieldInfo {
  uint16_t version;
  uint16_t size;            // bytes of the caller's record
  uint32_t field_counter;   // always written
  uint32_t mode;            // version >= 1, size >= 12
  uint16_t offset_x;        // the window: version >= 2, size >= 20
  uint16_t offset_y;
  uint16_t width;
  uint16_t height;
  uint32_t exposure;        // exposure and gain: version >= 3, size >= 28
  float gain;
  uint32_t change_flag;     // version >= 4, size >= 32
};
static_assert(sizeof(ZtFieldInfo) == 32);

// Size of a mode-request node: one settings record with its two links (next
// and previous) in front.
constexpr size_t kComModeRequestSize = 960;
// Alignment of the processing scratch buffer.
constexpr size_t kComProcessBufferAlignment = 32;

// The legacy serial codes (context id masked with 0xF00FF) of the cameras
// that take the alternative timing profile of their model: product data,
// legacy/comVariantSerials.def, shipped empty.
constexpr uint32_t kComSerialCodeMask = 0xF00FF;
struct ComSerialCodeList {
  const uint32_t* codes;
  size_t count;
};
const ComSerialCodeList* com_BuiltInVariantSerials();
// Replaces the list (null restores the built-in one) and answers the previous.
const ComSerialCodeList* com_SetVariantSerials(const ComSerialCodeList* list);

// The install directory in use (kLegacyInstallDirectory unless replaced).
const char* com_InstallDirectory();
// Replaces the install directory (null restores the built-in one) and
// answers the previous; for tests and tools. The text must outlive its use.
const char* com_SetInstallDirectory(const char* directory);

extern "C" {

// The cooled flag and the colour flag of the context (from the product
// record).
[[nodiscard]] int32_t com_IsCooledCamera(_CAMERA* camera);
[[nodiscard]] int32_t com_IsColorCamera(_CAMERA* camera);
// Clears the context's variant flag, then sets it and answers 1 when the
// camera's serial code is one of the variant codes; else 0.
[[nodiscard]] int32_t com_IsVariantSerial(_CAMERA* camera);

// Integer of section:key in "config.ini" of the install directory, matched
// without regard to case; default_value when the file or the key is missing.
// first_read is ignored.
[[nodiscard]] int32_t com_GetConfigInt(const char* section, const char* key,
                         int32_t default_value, int32_t first_read);
// A key of the legacy section read as the za line and the zk family read
// theirs: kLegacyConfigMissing asks a second time (the first read of a
// just-written file may miss it); a second one gives `absent`.
[[nodiscard]] int32_t com_GetConfigKeyTwice(const char* key, int32_t absent);

// Skips CR and LF, then copies the line up to the next CR, LF or end of text
// into line (at most size - 1 characters, the rest of a longer line is
// skipped), terminates it, skips the CR and LF that follow and answers the
// position after them; null at the end of the text.
const char* com_ReadLine(const char* text, char* line, size_t size);
// The first character after blanks and tabs; null when the text ends first.
const char* com_SkipSpaces(const char* text);

// ---- handlers of the family function table ----------------------------------
// Each answers 20 without a camera context and 11 for a missing output.

// Waits up to 100 ms on the mode-set-complete event: 1 when it is set, 0 on
// time-out.
[[nodiscard]] int32_t com_IsSetModeComplete(ZTDEVICEHANDLE* handle, _CAMERA* camera);
// The seven descriptor words (or the 168-byte extended descriptor) of a mode:
// its record, or its second-bank record (index mode + ModeCnt) when the mode
// has one and the alternative records are switched on. 11 for a mode not
// below ModeCnt or a record outside the table.
[[nodiscard]] int32_t com_GetModeDescriptor(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t mode,
                              ZtModeDescriptor* out);
[[nodiscard]] int32_t com_GetModeDescriptorEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t mode,
                                ZtModeDescriptorEx* out);
// The extended descriptor of the mode in effect: with a frame buffer set, the
// one kept with the current field as it is; otherwise the current mode's,
// its Bayer phase turned to the mirror flags.
[[nodiscard]] int32_t com_GetCurrentModeDescriptorEx(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                       ZtModeDescriptorEx* out);
// The skip factors of a mode (both 1 when either is 0) and whether its rows
// are skipped (dwSkpY set and different from dwBinY). skipped may be null.
[[nodiscard]] int32_t com_GetModeSkipping(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t mode,
                            uint32_t* skip_x, uint32_t* skip_y, uint32_t* skipped);
// Gain range around the selected Gain entry of the current mode, 1024 steps
// and the entry's position in them.
[[nodiscard]] int32_t com_GetGainInfo(ZTDEVICEHANDLE* handle, _CAMERA* camera, float* min, float* max,
                        uint32_t* steps, uint32_t* value);
// Fills the field information record from the context's current field.
[[nodiscard]] int32_t com_GetFieldInfo(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFieldInfo* info);

// Unpacks the received bytes of a field into 16-bit pixels by the packing
// code in the low four bits of its format word (8, 10, 12 or 14; other codes
// write nothing). Never writes past the destination or reads past the
// received bytes.
[[nodiscard]] int32_t com_UnpackRawData(_CAMERA* camera, ZtFieldRecord* field);
// The unpacking itself: `in_bytes` packed bytes of code 8, 10, 12 or 14 (16
// pixels to a group of 2 x code bytes; 8 is one byte a pixel) into at most
// `out_pixels` 16-bit pixels, never past either end (a group cut short
// gives the pixels whose bytes all arrived). Other codes write nothing.
void com_UnpackPixelGroups(uint32_t code, const uint8_t* in, uint64_t in_bytes, uint16_t* out,
                           uint64_t out_pixels);

// Reorders one line of interleaved readout taps (groups of four values), or
// two lines at once (groups of eight values).
void com_ReorderTapsLine(uint16_t* out, const uint16_t* in, uint32_t a, int32_t b);
void com_ReorderTapsLinePair(uint16_t* out, uint16_t* out2, const uint16_t* in, uint32_t a,
                             int32_t b);

// Wall-clock time in seconds (millisecond resolution), the time since start,
// and a camera time word in seconds.
double com_NowSeconds();
double com_ElapsedSeconds(double start);
double com_TimestampToSeconds(uint32_t word);

// The mode-request queue: a circular doubly linked list whose head the
// caller keeps (ztctx::pending_modes_head); the context counts its nodes.
// Append links a zero-filled node at the tail and answers it (null when no
// memory: nothing changes); Remove frees the head node and answers the new
// head (null once the list is empty).
void* com_AppendModeRequest(_CAMERA* camera, void** head);
void* com_RemoveModeRequest(_CAMERA* camera, void** head);

// The line copy of the frame updates: `lines` source lines of `width`
// samples, back to back at `source`, go to the frame lines `first_line`
// onward of `frame` (lines `pitch` bytes apart, `frame_lines` of them) as
// 16-bit samples; the bytes of a frame line after its samples are cleared.
// Lines that would fall past the frame's lines are not written. Answers the
// lines written.
[[nodiscard]] uint32_t com_CopyFrameLines(uint8_t* frame, uint32_t pitch, uint32_t frame_lines,
                            uint32_t first_line, const uint16_t* source, uint32_t width,
                            uint32_t lines);
// Flags of com_CopyFrameLinesFlagged.
constexpr uint32_t kComLinesBytes = 0x01;    // the source holds one byte a sample
constexpr uint32_t kComLinesShading = 0x02;  // offsets and gains are applied
// The same copy with flags: kComLinesBytes widens 8-bit samples (the source
// is `width` bytes a line); kComLinesShading corrects each 16-bit sample by
// the shading tables (16-bit images at the source's positions): (sample -
// offset, at least 0) x gain / 4096, at most 65535. Without both tables the
// shading flag is ignored.
[[nodiscard]] uint32_t com_CopyFrameLinesFlagged(uint8_t* frame, uint32_t pitch, uint32_t frame_lines,
                                   uint32_t first_line, const void* source, uint32_t width,
                                   uint32_t lines, uint32_t flags, const uint16_t* offsets,
                                   const uint16_t* gains);

// Replaces the processing scratch buffer by one of size bytes, 32-byte
// aligned; 15 when it cannot be had (the context then has none).
[[nodiscard]] int32_t com_AllocProcessBuffer(_CAMERA* camera, uint32_t size);
// Frees the processing scratch buffer (at the context's release).
void com_FreeProcessBuffer(_CAMERA* camera);

}  // extern "C"
