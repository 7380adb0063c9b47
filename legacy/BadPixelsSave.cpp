// Saving a legacy camera's bad-pixel list into the camera: as list text in
// the file "bad_pixel_list.txt" on the camera's flash volume "mmf1" (zt, the
// zf line, zk), or bit-packed into the configuration EEPROM (za, zy).
//
// Neither save lets a failure halfway leave a damaged list behind: the flash
// file is written under a temporary name and renamed into place only once
// every byte is on the flash, and the EEPROM holds the point count 0 while
// its points are rewritten, the real count going in last.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB20/transport/Usb20Transport.h"
#include "legacy/BadPixels.h"
#include "legacy/zaFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFlashFiles.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProfile.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40_volumes.h"
#include "zt40/src/os_api.h"
#include "zt40/w5api/mfm_low_zt40_dev.h"

namespace {

// Every message of the saves shows from trace level 4 down.
constexpr KV_DEBUG_LEVEL kLevel = KV_DL_FATAL;

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
using Block = std::unique_ptr<char, FreeDeleter>;

// ---- the host copy ----

// Room the families' list text writers get.
constexpr size_t kListTextSize = 655360;

// The host copy of a list text: "w5api_<sensor>-SN<context id>.txt" in the
// host copy folder ("/tmp" unless replaced).
void HostCopyPath(const char* sensor, uint32_t serial, char* path, size_t size) {
  std::snprintf(path, size, "%s/w5api_%s-SN%08X.txt", ztProfileCopyDirectory(), sensor, serial);
}

// The family's list text for the sensor into a fresh block of
// kListTextSize bytes: 0, 15, the empty slot's answer without a writer, or
// the writer's error.
[[nodiscard]] int32_t FormatList(_CAMERA* camera, const char* sensor, Block* text) {
  Block block(static_cast<char*>(std::calloc(kListTextSize, 1)));
  if (block == nullptr) return KV_MEMORY_ALLOCATION;
  const CameraFtbl* table = &camera->camera_ftbl;
  if (table->WriteBadPixelsListText == nullptr) {
    return ztFtblEmptyAnswer(kFtbl_WriteBadPixelsListText)->code;
  }
  const int32_t written =
      table->WriteBadPixelsListText(camera, block.get(), kListTextSize, sensor, camera->context_id);
  if (written != KV_OK) return written;
  block.get()[kListTextSize - 1] = '\0';
  *text = std::move(block);
  return KV_OK;
}

// ---- the flash file ----

// The sensor names by sensor id.
struct SensorName {
  uint32_t id;
  const char* name;
};
constexpr SensorName kSensorNames[] = {
#define ZT_BPL_SENSOR(id, name) {id, name},
#include "legacy/ztBadPixelSensorNames.def"
#undef ZT_BPL_SENSOR
};
// The hardware-number word names the sensor in its top 12 bits.
constexpr uint32_t kSensorIdShift = 20;

const char* SensorNameOf(uint32_t id) {
  for (const SensorName& row : kSensorNames) {
    if (row.id == id) return row.name;
  }
  return nullptr;
}

// The list file, the name the new text is written under, and the name the
// old file keeps while the new one takes its place (the file system renames
// only onto a free name).
constexpr char kNewListName[] = "bad_pixel_list.new";
constexpr char kOldListName[] = "bad_pixel_list.old";


// Writes the whole text as the file `path`: true when every byte was
// written and the file closed; a partial file is removed again.
[[nodiscard]] bool WriteWholeFile(FFS_Instance* instance, const char* path, const char* text, size_t length) {
  FFS_File* file = ffs_open(instance, path, FFS_O_WRITE | FFS_O_CREATE | FFS_O_TRUNCATE, 0);
  if (file == nullptr) {
    KV_LOG(kLevel, "Error creating camera profile file '%s'\n", path);
    return false;
  }
  const int32_t written = ffs_write(instance, file, text, static_cast<uint32_t>(length));
  const bool closed = ffs_close(instance, file) == 0;
  // A close that failed leaves the handle to the caller; the file is given
  // up (the unmount that follows ends its stream).
  if (!closed) OS_MemFree(file);
  const bool whole = written >= 0 && static_cast<size_t>(written) == length;
  if (!whole) {
    KV_LOG(kLevel, "Write failed req:%d, ret:%d\n", static_cast<int>(length),
           static_cast<int>(written));
  }
  if (whole && closed) return true;
  // Clean-up after a failure that is answered: a partial file that stays is
  // replaced by the next save's write.
  (void)ffs_unlink(instance, path);
  return false;
}

// Puts the text in place of the list file: 0 or 40. The old file stays
// whole until the new text is on the flash in full.
[[nodiscard]] int32_t ReplaceListFile(FFS_Instance* instance, const char* text, size_t length) {
  char path[kZtFlashPathSize];
  char fresh[kZtFlashPathSize];
  char old[kZtFlashPathSize];
  std::snprintf(path, sizeof(path), "%s/%s", kZtFlashVolume, kZtBadPixelsFileName);
  std::snprintf(fresh, sizeof(fresh), "%s/%s", kZtFlashVolume, kNewListName);
  std::snprintf(old, sizeof(old), "%s/%s", kZtFlashVolume, kOldListName);
  if (!WriteWholeFile(instance, fresh, text, length)) return KV_IO_WRONG;
  // An old name left by a save that was cut short is free to go. Usually
  // there is none; one that stays makes the rename below fail, which is
  // answered.
  (void)ffs_unlink(instance, old);
  const bool had_old = ffs_rename(instance, path, old) == 0;
  if (ffs_rename(instance, fresh, path) != 0) {
    // Roll-back after a failure that is answered: a list that cannot go back
    // to its name stays under the old name, and the next save starts anew.
    if (had_old) (void)ffs_rename(instance, old, path);
    (void)ffs_unlink(instance, fresh);
    KV_LOG(kLevel, "Error creating camera profile file '%s'\n", path);
    return KV_IO_WRONG;
  }
  // The new list is in place; an old file that stays is removed by the
  // next save.
  if (had_old) (void)ffs_unlink(instance, old);
  KV_LOG(kLevel, "Successfully created camera bpl file\n");
  return KV_OK;
}

// ---- the EEPROM ----

// The packed list: 12 bits x, then 11 bits y per point.
constexpr uint32_t kPointBits = 23;
constexpr uint32_t kYBits = 11;
constexpr int32_t kMaxX = 4095;
constexpr int32_t kMaxY = 2047;
// The most points the count word and the packing buffer take.
constexpr uint32_t kMaxPackedPoints = 16383;
// The EEPROM needs this long to take a written byte.
constexpr DWORD kEepromWriteMs = 5;
constexpr uint32_t kPointKinds = kBplDark | kBplHot | kBplBright;

[[nodiscard]] uint32_t StreamBytes(uint32_t points) { return (points * kPointBits + 7) / 8; }

// Where an EEPROM byte is written: a 2048-byte EEPROM answers as devices
// 0x50 + block with one address byte, the 16384-byte one as device 0x50
// with the whole address (the transport makes that the wide request).
struct EepromTarget {
  uint8_t device;
  uint16_t reg;
};
EepromTarget TargetOf(uint32_t eeprom_size, uint32_t address) {
  if (eeprom_size == kEepromLarge) return {kI2cEeprom, static_cast<uint16_t>(address)};
  return {static_cast<uint8_t>(kI2cEeprom + address / 256), static_cast<uint16_t>(address % 256)};
}

// Writes bytes at an EEPROM address after the EEPROM had time for the
// write before: true when the write went through.
[[nodiscard]] bool WriteEeprom(ZTDEVICEHANDLE* handle, uint32_t eeprom_size, uint32_t address,
                 const uint8_t* bytes, uint32_t length, bool pause) {
  if (pause) Sleep(kEepromWriteMs);
  const EepromTarget target = TargetOf(eeprom_size, address);
  return WriteI2CUSB20(handle, target.device, target.reg, bytes, length) == 0;
}

// Packs the point entries of the list (up to `capacity` of them) into
// `stream`, most significant bit first; answers the points packed. Entries
// that are no points (columns, rows, clusters, the end marker) and points
// outside the packed range are left out.
[[nodiscard]] uint32_t PackPoints(const BADPIXELSTATISTICS* list, uint32_t capacity, uint8_t* stream) {
  uint32_t packed = 0;
  for (uint32_t i = 0; list->entries != nullptr && i < list->entry_count && packed < capacity;
       ++i) {
    const BadPixelEntry& entry = list->entries[i];
    if ((entry.kind & kPointKinds) == 0) continue;
    if (entry.x < 0 || entry.x > kMaxX || entry.y < 0 || entry.y > kMaxY) continue;
    const uint32_t group =
        static_cast<uint32_t>(entry.x) << kYBits | static_cast<uint32_t>(entry.y);
    const uint32_t first = packed * kPointBits;
    for (uint32_t bit = 0; bit < kPointBits; ++bit) {
      if (((group >> (kPointBits - 1 - bit)) & 1u) != 0) {
        stream[(first + bit) / 8] |= static_cast<uint8_t>(0x80u >> ((first + bit) % 8));
      }
    }
    ++packed;
  }
  return packed;
}

}  // namespace

extern "C" {

int32_t zt_SaveBadPixelsList(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_ARG;
  ZtMountedVolume volume;
  const int32_t opened = volume.Open(handle);
  if (opened != KV_OK) return opened;

  uint32_t word = 0;
  const char* sensor =
      ztGetHWN2(handle, &word) == KV_OK ? SensorNameOf(word >> kSensorIdShift) : nullptr;
  if (sensor == nullptr) return KV_UNKNOWN_HARDWARE;

  Block text;
  const int32_t formatted = FormatList(camera, sensor, &text);
  if (formatted != KV_OK) return formatted;
  const size_t length = std::strlen(text.get());

  if (ztCameraIdentityOf(camera)->debug_copy != 0) {
    char copy[kZtFlashPathSize];
    HostCopyPath(sensor, camera->context_id, copy, sizeof(copy));
    if (!ztWriteHostCopy(copy, text.get(), length, true)) return KV_IO_WRONG;
  }
  return ReplaceListFile(volume.get(), text.get(), length);
}

int32_t za_SaveBadPixelsList(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (handle == nullptr || camera == nullptr || handle->device == nullptr) return KV_INVALID_ARG;
  const uint32_t eeprom_size = handle->device->eeprom_size;
  uint32_t capacity = zaBplCapacity(eeprom_size);
  if (capacity > kMaxPackedPoints) capacity = kMaxPackedPoints;

  if (ztCameraIdentityOf(camera)->debug_copy != 0) {
    // The copy is a courtesy: only a failed allocation stops the save.
    Block text;
    const int32_t formatted = FormatList(camera, "MICRON", &text);
    if (formatted == KV_MEMORY_ALLOCATION) return formatted;
    if (formatted == KV_OK) {
      char copy[kZtFlashPathSize];
      HostCopyPath("MICRON", camera->context_id, copy, sizeof(copy));
      (void)ztWriteHostCopy(copy, text.get(), std::strlen(text.get()), true);  // the courtesy copy
    }
  }

  std::unique_ptr<uint8_t[]> stream(new (std::nothrow) uint8_t[StreamBytes(capacity) + 1]());
  if (stream == nullptr) return KV_MEMORY_ALLOCATION;
  const uint32_t points = PackPoints(ztBadPixelsListOf(camera), capacity, stream.get());

  // Count 0 first: a save cut short reads as no list, never as a wrong one.
  const uint8_t none[2] = {0, 0};
  if (!WriteEeprom(handle, eeprom_size, kZaBplCountAddress, none, 2, false)) return KV_WRITEREG;
  const uint32_t bytes = StreamBytes(points);
  for (uint32_t i = 0; i < bytes; ++i) {
    if (!WriteEeprom(handle, eeprom_size, kZaBplListAddress + i, stream.get() + i, 1, true)) {
      return KV_WRITEREG;
    }
  }
  if (points != 0) {
    const uint8_t count[2] = {static_cast<uint8_t>(points >> 8), static_cast<uint8_t>(points)};
    if (!WriteEeprom(handle, eeprom_size, kZaBplCountAddress, count, 2, true)) {
      return KV_WRITEREG;
    }
  }
  KV_LOG(kLevel, "Successfully created camera bpl file\n");
  return KV_OK;
}

uint32_t za_GetMaxBPLSize(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle->device == nullptr) return 0;
  const uint32_t capacity = zaBplCapacity(handle->device->eeprom_size);
  return capacity > 2 ? capacity - 2 : 0;
}

}  // extern "C"
