// Configuration reader, text-line routines and the handlers shared by the
// legacy families.
#include "legacy/comStuff.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

std::atomic<const char*> g_install_directory{kLegacyInstallDirectory};

[[nodiscard]] bool LineEnd(char c) { return c == '\r' || c == '\n'; }

constexpr uint32_t kBuiltInVariantCodes[] = {
#define COM_VARIANT_SERIAL(code) code,
#include "legacy/comVariantSerials.def"
#undef COM_VARIANT_SERIAL
    0};  // the closing 0 keeps the array non-empty; it is not counted
constexpr ComSerialCodeList kBuiltInVariants{
    kBuiltInVariantCodes, sizeof(kBuiltInVariantCodes) / sizeof(kBuiltInVariantCodes[0]) - 1};
std::atomic<const ComSerialCodeList*> g_variant_serials{&kBuiltInVariants};

constexpr DWORD kWaitTimeout = 258;
constexpr DWORD kSetModeCompleteWaitMs = 100;
constexpr uint32_t kGainSteps = 1024;
constexpr uint32_t kGainEntries = 4;
constexpr uint32_t kNoMode = 0xFFFFFFFFu;
constexpr int32_t kFamilyZa = 2;

// The record that answers for a mode: the mode's own, or its second-bank
// record (mode + ModeCnt) when the mode has one and the alternative records
// are switched on. Null for a mode not below ModeCnt or a record index
// outside the table (a ModeCnt past the table leaves the rows beyond it
// absent).
const ZtModeRecord* SelectModeRecord(_CAMERA* camera, uint32_t mode) {
  const uint32_t count = *ztctx::mode_count(camera);
  if (mode >= count) return nullptr;
  const ZtModeRecord* record = comModeRecordOf(camera, mode);
  if (record == nullptr) return nullptr;
  if ((record->dwRDO & kZtRdoHasSecondBank) != 0 && ztSalStateOf(camera)->second_mode_set != 0) {
    const uint64_t second = static_cast<uint64_t>(mode) + count;
    if (second >= kZtModeRecordCount) return nullptr;
    record = comModeRecordOf(camera, static_cast<uint32_t>(second));
  }
  return record;
}

// The record of the mode in effect; record 0 before the first mode is set
// (-1) and for a current mode outside the table.
const ZtModeRecord* CurrentModeRecord(_CAMERA* camera) {
  const uint32_t mode = ztSettingsStateOf(camera)->mode;
  const ZtModeRecord* record = mode == kNoMode ? nullptr : comModeRecordOf(camera, mode);
  return record != nullptr ? record : comModeRecordOf(camera, 0);
}

// The Gain entry that the context's gain index selects. The index names one
// of four entries; a larger one is clamped to the last entry rather than
// reading past the array.
double SelectedGain(_CAMERA* camera, const ZtModeRecord& record) {
  const uint32_t index = std::min(*ztctx::gain_index(camera), kGainEntries - 1);
  return record.Gain[index];
}

// Bayer phase of the current mode under the mirror flags: A (horizontal)
// and B (vertical) each swap the phases along their axis. Codes other than
// 1, 4, 5 and 6 have no mirrored form.
[[nodiscard]] int32_t MirroredMosaic(int32_t code, bool flag_a, bool flag_b) {
  // Columns: RGGB (1), BGGR (4), code 5, code 6.
  static constexpr int32_t kCodes[4] = {1, 4, 5, 6};
  static constexpr int32_t kMirrored[4][4] = {
      {1, 4, 5, 6},  // neither
      {6, 5, 4, 1},  // A only
      {5, 6, 1, 4},  // B only
      {4, 1, 6, 5},  // A and B
  };
  const int row = (flag_a ? 1 : 0) + (flag_b ? 2 : 0);
  for (int column = 0; column < 4; ++column) {
    if (kCodes[column] == code) return kMirrored[row][column];
  }
  return code;
}

// ---- raw-data unpacking ---------------------------------------------------------
// Packed groups of 10, 12 and 14 bits: 16 pixels, their high eight bits in
// bytes 0 to 15, their low bits after them.
constexpr uint32_t kGroupPixels = 16;
constexpr uint32_t kMaxGroupBytes = 28;

[[nodiscard]] uint32_t GroupBytes(uint32_t code) { return kGroupPixels + kGroupPixels * (code - 8) / 8; }

// The last byte of its group that pixel k reads.
[[nodiscard]] uint32_t LastByteOfPixel(uint32_t code, uint32_t k) {
  switch (code) {
    case 10: return 16 + k / 4;
    case 12: return 16 + k / 2;
    default: return 16 + (6 * k + 5) / 8;  // 14
  }
}

void UnpackGroup10(const uint8_t* in, uint16_t* out) {
  for (uint32_t k = 0; k < kGroupPixels; ++k) {
    out[k] = static_cast<uint16_t>((in[k] << 2) | ((in[16 + k / 4] >> (2 * (k % 4))) & 0x3));
  }
}

// Byte 16 + j holds the low nibbles of pixels 2j (low) and 2j + 1 (high).
void UnpackGroup12(const uint8_t* in, uint16_t* out) {
  for (uint32_t j = 0; j < kGroupPixels / 2; ++j) {
    const uint32_t low = in[16 + j];
    out[2 * j] = static_cast<uint16_t>((in[2 * j] << 4) | (low & 0xF));
    out[2 * j + 1] = static_cast<uint16_t>((in[2 * j + 1] << 4) | (low >> 4));
  }
}

// The low parts are the 6-bit values of bytes 16 to 27 read as one
// little-endian bit stream.
void UnpackGroup14(const uint8_t* in, uint16_t* out) {
  for (uint32_t k = 0; k < kGroupPixels; ++k) {
    const uint32_t bit = 6 * k;
    const uint32_t byte = 16 + bit / 8;
    const uint32_t shift = bit % 8;
    uint32_t low = in[byte] >> shift;
    if (shift > 2) low |= static_cast<uint32_t>(in[byte + 1]) << (8 - shift);
    out[k] = static_cast<uint16_t>((in[k] << 6) | (low & 0x3F));
  }
}

void UnpackGroup(uint32_t code, const uint8_t* in, uint16_t* out) {
  switch (code) {
    case 10: UnpackGroup10(in, out); break;
    case 12: UnpackGroup12(in, out); break;
    default: UnpackGroup14(in, out); break;
  }
}

// Bytes of 16-bit pixels the field's destination holds: for the za family
// the sensor window, binned by the mode's row skip and kept to whole 2 x 2
// cells; for the others the image, one byte a pixel for 8-bit modes.
[[nodiscard]] uint64_t UnpackDestinationBytes(const _CAMERA* camera, const ZtFieldRecord& field) {
  if (static_cast<int32_t>(camera->model_family) == kFamilyZa) {
    const uint64_t cell = 2 * static_cast<uint64_t>(std::max(field.descriptor.row.dwSkpY, 1));
    const uint64_t columns = 2 * ((field.sensor_width + cell - 1) / cell);
    const uint64_t rows = 2 * ((field.sensor_height + cell - 1) / cell);
    return 2 * columns * rows;
  }
  const uint64_t pixels = static_cast<uint64_t>(field.image_width) * field.image_height;
  return (field.descriptor.row.dwRDO & kZtRdo8Bit) != 0 ? pixels : 2 * pixels;
}

// Unpacks whole groups while both the destination and the received bytes
// hold one, then the part of the next group that fits both: only the pixels
// inside the destination whose source bytes all arrived.
void UnpackGroups(uint32_t code, const uint8_t* in, uint64_t in_bytes, uint16_t* out,
                  uint64_t out_pixels) {
  const uint32_t group_bytes = GroupBytes(code);
  const uint64_t groups = std::min(out_pixels / kGroupPixels, in_bytes / group_bytes);
  for (uint64_t g = 0; g < groups; ++g) {
    UnpackGroup(code, in + g * group_bytes, out + g * kGroupPixels);
  }
  const uint64_t pixels_left = out_pixels - groups * kGroupPixels;
  const uint64_t bytes_left = in_bytes - groups * group_bytes;
  if (pixels_left == 0 || bytes_left == 0) return;
  uint8_t tail_in[kMaxGroupBytes] = {};
  uint16_t tail_out[kGroupPixels];
  std::memcpy(tail_in, in + groups * group_bytes, std::min<uint64_t>(bytes_left, group_bytes));
  UnpackGroup(code, tail_in, tail_out);
  uint16_t* destination = out + groups * kGroupPixels;
  for (uint32_t k = 0; k < kGroupPixels && k < pixels_left; ++k) {
    if (LastByteOfPixel(code, k) < bytes_left) destination[k] = tail_out[k];
  }
}

}  // namespace

const ComSerialCodeList* com_BuiltInVariantSerials() { return &kBuiltInVariants; }

const ComSerialCodeList* com_SetVariantSerials(const ComSerialCodeList* list) {
  return g_variant_serials.exchange(list != nullptr ? list : &kBuiltInVariants);
}

const char* com_InstallDirectory() { return g_install_directory.load(); }

const char* com_SetInstallDirectory(const char* directory) {
  return g_install_directory.exchange(directory != nullptr ? directory
                                                           : kLegacyInstallDirectory);
}

extern "C" {

int32_t com_IsCooledCamera(_CAMERA* camera) {
  return camera != nullptr ? static_cast<int32_t>(ztCameraIdentityOf(camera)->cooled) : 0;
}

int32_t com_IsColorCamera(_CAMERA* camera) {
  return camera != nullptr ? static_cast<int32_t>(ztCameraIdentityOf(camera)->color_mosaic) : 0;
}

int32_t com_IsVariantSerial(_CAMERA* camera) {
  if (camera == nullptr) return 0;
  ZtCameraIdentity* identity = ztCameraIdentityOf(camera);
  identity->variant_serial = 0;
  const uint32_t code = camera->context_id & kComSerialCodeMask;
  const ComSerialCodeList* list = g_variant_serials.load();
  for (size_t i = 0; i < list->count; ++i) {
    if (list->codes[i] == code) {
      identity->variant_serial = 1;
      return 1;
    }
  }
  return 0;
}

int32_t com_GetConfigInt(const char* section, const char* key,
                         int32_t default_value, int32_t /*first_read*/) {
  const std::string path =
      std::string(com_InstallDirectory()) + kLegacyConfigFileName;
  return GetPrivateProfileInt(section, key, default_value, path.c_str());
}

int32_t com_GetConfigKeyTwice(const char* key, int32_t absent) {
  int32_t value = com_GetConfigInt(kLegacyConfigSection, key, kLegacyConfigMissing, 1);
  if (value == kLegacyConfigMissing) {
    value = com_GetConfigInt(kLegacyConfigSection, key, kLegacyConfigMissing, 0);
  }
  return value == kLegacyConfigMissing ? absent : value;
}

const char* com_ReadLine(const char* text, char* line, size_t size) {
  if (text == nullptr) return nullptr;
  while (LineEnd(*text)) ++text;
  if (*text == '\0') return nullptr;
  size_t kept = 0;
  while (*text != '\0' && !LineEnd(*text)) {
    if (line != nullptr && kept + 1 < size) line[kept++] = *text;
    ++text;
  }
  if (line != nullptr && size > 0) line[kept] = '\0';
  while (LineEnd(*text)) ++text;
  return text;
}

const char* com_SkipSpaces(const char* text) {
  if (text == nullptr) return nullptr;
  while (*text == ' ' || *text == '\t') ++text;
  return *text == '\0' ? nullptr : text;
}

namespace {

// Whether no queued mode waits to be loaded, read under the TG load lock
// that the queue and the loader hold; false when the lock is not had.
[[nodiscard]] bool NothingInFlight(_CAMERA* camera) {
  HANDLE lock = ztTgLoadLock(camera);
  if (lock == nullptr || WaitForSingleObject(lock, kSetModeCompleteWaitMs) != 0) return false;
  const bool none = *ztctx::in_flight_counter(camera) == 0;
  // Releasing the lock this call took cannot fail.
  (void)ReleaseMutex(lock);
  return none;
}

}  // namespace

// ---- handlers of the family function table ---------------------------------------

int32_t com_IsSetModeComplete(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  // The event tells when the last queued mode was loaded. A camera with no
  // mode in flight has nothing to wait for: the families that apply a mode
  // at once queue none and nothing would ever signal it.
  if (!NothingInFlight(camera) &&
      WaitForSingleObject(camera->event_63896, kSetModeCompleteWaitMs) == kWaitTimeout) {
    return 0;
  }
  KV_LOG(KV_DL_TRACE, "complete\r\n");
  return 1;
}

int32_t com_GetModeDescriptor(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t mode,
                              ZtModeDescriptor* out) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (out == nullptr) return KV_INVALID_ARG;
  const ZtModeRecord* record = SelectModeRecord(camera, mode);
  if (record == nullptr) return KV_INVALID_ARG;
  static_assert(sizeof(ZtModeDescriptor) == 7 * sizeof(int32_t));
  std::memcpy(out, record, sizeof(ZtModeDescriptor));
  return KV_OK;
}

int32_t com_GetModeDescriptorEx(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t mode,
                                ZtModeDescriptorEx* out) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (out == nullptr) return KV_INVALID_ARG;
  const ZtModeRecord* record = SelectModeRecord(camera, mode);
  if (record == nullptr) return KV_INVALID_ARG;
  static_assert(sizeof(ZtModeDescriptorEx) == kZtModeDescriptorExSize);
  std::memcpy(out, record, sizeof(ZtModeDescriptorEx));
  return KV_OK;
}

int32_t com_GetCurrentModeDescriptorEx(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera,
                                       ZtModeDescriptorEx* out) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (out == nullptr) return KV_INVALID_ARG;
  const ZtAcquisitionState* acquisition = ztAcquisitionStateOf(camera);
  if (acquisition->current_frame != nullptr) {
    // The frame buffer's fields carry the mode they were taken in.
    std::memcpy(out, &acquisition->current_field.descriptor.row, sizeof(ZtModeDescriptorEx));
    return KV_OK;
  }
  std::memcpy(out, CurrentModeRecord(camera), sizeof(ZtModeDescriptorEx));
  out->base.color_filter = static_cast<uint32_t>(
      MirroredMosaic(static_cast<int32_t>(out->base.color_filter),
                     *ztctx::HorizontalFlip(camera) != 0, *ztctx::VerticalFlip(camera) != 0));
  return KV_OK;
}

int32_t com_GetModeSkipping(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t mode,
                            uint32_t* skip_x, uint32_t* skip_y, uint32_t* skipped) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  // The skipped flag is optional, as the zt API passes it on unchecked.
  if (skip_x == nullptr || skip_y == nullptr) return KV_INVALID_ARG;
  // A camera without mode records (the zt family keeps its modes in its own
  // table) reads every row and column: nothing is skipped.
  if (*ztctx::mode_count(camera) == 0) {
    *skip_x = 1;
    *skip_y = 1;
    if (skipped != nullptr) *skipped = 0;
    return KV_OK;
  }
  const ZtModeRecord* record = SelectModeRecord(camera, mode);
  if (record == nullptr) return KV_INVALID_ARG;
  uint32_t x = static_cast<uint32_t>(record->dwSkpX);
  uint32_t y = static_cast<uint32_t>(record->dwSkpY);
  if (x == 0 || y == 0) x = y = 1;
  *skip_x = x;
  *skip_y = y;
  // Only the row skip decides: the bad-pixel evaluation takes the skip
  // factor instead of the binning factor when rows are skipped.
  if (skipped != nullptr) {
    *skipped = record->dwSkpY != 0 && record->dwSkpY != record->dwBinY ? 1 : 0;
  }
  return KV_OK;
}

int32_t com_GetGainInfo(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, float* min, float* max,
                        uint32_t* steps, uint32_t* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (min == nullptr || max == nullptr || steps == nullptr || value == nullptr) {
    return KV_INVALID_ARG;
  }
  const ComContextState* state = comStateOf(camera);
  const double gain = SelectedGain(camera, *CurrentModeRecord(camera));
  const float low = static_cast<float>(state->MinGain - gain);
  const float high = static_cast<float>(state->MaxGain - gain);
  *min = low;
  *max = high;
  *steps = kGainSteps;
  // An empty range (MaxGain = MinGain) has no position in it.
  const float range = high - low;
  const double position = range != 0.0f ? gain * kGainSteps / range : 0.0;
  if (!(position > 0.0)) {
    *value = 0;
  } else if (position >= 4294967296.0) {
    *value = 0xFFFFFFFFu;
  } else {
    *value = static_cast<uint32_t>(position);
  }
  return KV_OK;
}

int32_t com_GetFieldInfo(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, ZtFieldInfo* info) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (info == nullptr) return KV_INVALID_ARG;
  const ZtFieldRecord& field = ztAcquisitionStateOf(camera)->current_field;
  const uint32_t version = info->version;
  const uint32_t size = info->size;
  info->field_counter = field.field_counter;
  if (version >= 1 && size >= offsetof(ZtFieldInfo, offset_x)) {
    // Second-bank records answer with the mode they stand for.
    const ZtModeRecord* record = comModeRecordOf(camera, field.descriptor.mode_index);
    if (record == nullptr) record = &field.descriptor.row;
    const uint32_t count = *ztctx::mode_count(camera);
    uint32_t mode = field.descriptor.mode_index;
    if ((record->dwRDO & kZtRdoSecondBank) != 0 && mode >= count) mode -= count;
    info->mode = mode;
  }
  if (version >= 2 && size >= offsetof(ZtFieldInfo, exposure)) {
    info->offset_x = static_cast<uint16_t>(field.descriptor.offset_x);
    info->offset_y = static_cast<uint16_t>(field.descriptor.offset_y);
    info->width = static_cast<uint16_t>(field.descriptor.width);
    info->height = static_cast<uint16_t>(field.descriptor.height);
  }
  if (version >= 3 && size >= offsetof(ZtFieldInfo, change_flag)) {
    info->exposure = field.descriptor.exposure_us;
    info->gain = static_cast<float>(field.descriptor.gain_db - SelectedGain(camera, field.descriptor.row));
  }
  if (version >= 4 && size >= sizeof(ZtFieldInfo)) info->change_flag = field.change_flag;
  return KV_OK;
}

void com_UnpackPixelGroups(uint32_t code, const uint8_t* in, uint64_t in_bytes, uint16_t* out,
                           uint64_t out_pixels) {
  if (in == nullptr || out == nullptr) return;
  if (code == 8) {
    const uint64_t n = std::min(out_pixels, in_bytes);
    for (uint64_t i = 0; i < n; ++i) out[i] = in[i];
    return;
  }
  if (code != 10 && code != 12 && code != 14) return;
  UnpackGroups(code, in, in_bytes, out, out_pixels);
}

int32_t com_UnpackRawData(_CAMERA* camera, ZtFieldRecord* field) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (field == nullptr || field->data == nullptr || field->unpacked == nullptr) {
    return KV_INVALID_ARG;
  }
  const uint32_t code = field->format & 0xF;
  if (code != 8 && code != 10 && code != 12 && code != 14) return KV_OK;
  const uint64_t out_pixels = UnpackDestinationBytes(camera, *field) / 2;
  if (code == 8) {
    const uint64_t in_bytes = field->data_bytes != 0 ? field->data_bytes : out_pixels;
    const uint64_t n = std::min(out_pixels, in_bytes);
    for (uint64_t i = 0; i < n; ++i) field->unpacked[i] = field->data[i];
    return KV_OK;
  }
  const uint64_t in_bytes =
      field->data_bytes != 0
          ? field->data_bytes
          : (out_pixels + kGroupPixels - 1) / kGroupPixels * GroupBytes(code);
  UnpackGroups(code, field->data, in_bytes, field->unpacked, out_pixels);
  return KV_OK;
}

void com_ReorderTapsLine(uint16_t* out, const uint16_t* in, uint32_t a, int32_t b) {
  const int64_t quarter_a = a / 4;
  const int64_t quarter_b = b / 4;
  const int32_t groups = b / 8;
  for (int32_t j = 0; j < groups; ++j) {
    const uint16_t* s = in + 4 * static_cast<int64_t>(j);
    out[j] = s[0];
    out[quarter_a + j] = s[2];
    out[quarter_b - 1 - j] = s[3];
    out[quarter_a + quarter_b - 1 - j] = s[1];
  }
}

void com_ReorderTapsLinePair(uint16_t* out, uint16_t* out2, const uint16_t* in, uint32_t a,
                             int32_t b) {
  const int64_t quarter_a = a / 4;
  const int64_t eighth_b = b / 8;
  const int32_t groups = b / 16;
  for (int32_t j = 0; j < groups; ++j) {
    const uint16_t* s = in + 8 * static_cast<int64_t>(j);
    out[j] = s[0];
    out[quarter_a + j] = s[4];
    out[eighth_b - 1 - j] = s[5];
    out[quarter_a + eighth_b - 1 - j] = s[1];
    out2[j] = s[2];
    out2[quarter_a + j] = s[6];
    out2[eighth_b - 1 - j] = s[7];
    out2[quarter_a + eighth_b - 1 - j] = s[3];
  }
}

double com_NowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000000) / 1000.0;
}

double com_ElapsedSeconds(double start) { return com_NowSeconds() - start; }

// The camera sends its three low bytes in reverse order; whole seconds sit in
// bits 17 and up, 125 us ticks in bits 4 to 16.
double com_TimestampToSeconds(uint32_t word) {
  const uint32_t t = ((word >> 16) & 0xFF) | (word & 0xFF00) | ((word & 0xFF) << 16) |
                     (word & 0xFF000000u);
  const double ticks =
      static_cast<double>(t >> 17) * 8000.0 + static_cast<double>((t >> 4) & 0x1FFF);
  return ticks * 0.000125;
}

void* com_AppendModeRequest(_CAMERA* camera, void** head) {
  if (camera == nullptr || head == nullptr) return nullptr;
  struct Links {
    void* next;
    void* previous;
  };
  auto* node = static_cast<Links*>(std::calloc(1, kComModeRequestSize));
  if (node == nullptr) return nullptr;
  if (*head == nullptr) {
    node->next = node;
    node->previous = node;
    *head = node;
  } else {
    auto* first = static_cast<Links*>(*head);
    auto* last = static_cast<Links*>(first->previous);
    node->next = first;
    node->previous = last;
    last->next = node;
    first->previous = node;
  }
  // The count is read without the queue's lock (the loader's first look).
  std::atomic_ref<int32_t>(*ztctx::pending_mode_count(camera)).fetch_add(1);
  return node;
}

void* com_RemoveModeRequest(_CAMERA* camera, void** head) {
  if (camera == nullptr || head == nullptr || *head == nullptr) return nullptr;
  struct Links {
    void* next;
    void* previous;
  };
  auto* node = static_cast<Links*>(*head);
  void* next = nullptr;
  if (node->next != node) {
    auto* following = static_cast<Links*>(node->next);
    auto* preceding = static_cast<Links*>(node->previous);
    preceding->next = following;
    following->previous = preceding;
    next = following;
  }
  std::free(node);
  *head = next;
  std::atomic_ref<int32_t> count(*ztctx::pending_mode_count(camera));
  if (count.load() != 0) count.fetch_sub(1);
  return next;
}

int32_t com_AllocProcessBuffer(_CAMERA* camera, uint32_t size) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  com_FreeProcessBuffer(camera);
  void* buffer = nullptr;
  if (posix_memalign(&buffer, kComProcessBufferAlignment, size != 0 ? size : 1) != 0) {
    return KV_MEMORY_ALLOCATION;
  }
  ComContextState* state = comStateOf(camera);
  state->process_buffer = buffer;
  state->process_buffer_size = size;
  return KV_OK;
}

void com_FreeProcessBuffer(_CAMERA* camera) {
  if (camera == nullptr) return;
  ComContextState* state = comStateOf(camera);
  std::free(state->process_buffer);
  state->process_buffer = nullptr;
  state->process_buffer_size = 0;
}

}  // extern "C"
