// The za family's bad-pixel list: the list the camera keeps in its
// configuration EEPROM, read and given as list text, and the list text the
// family writes for the camera's current list.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB20/transport/Usb20Transport.h"
#include "legacy/BadPixels.h"
#include "legacy/BadPixelsText.h"
#include "legacy/zaFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztProfile.h"
#include "platform/kv_log.h"
#include "platform/discard.h"

namespace {

// A 2048-byte EEPROM answers as I2C devices 0x50 + block with one address
// byte, so its byte 256 is byte 0 of device 0x51. The 16384-byte EEPROM is
// device 0x50 with the whole address (the transport turns that into the
// wide request).
constexpr uint8_t kSmallEepromCountDevice = 0x51;
constexpr uint16_t kSmallEepromCountOffset = 0;
constexpr uint8_t kLargeEepromCountDevice = 0x50;
constexpr uint16_t kLargeEepromCountOffset = kZaBplCountAddress;

// The list bytes are read in 16-byte requests (only for lists of at least
// six points), the rest byte by byte.
constexpr uint32_t kListPiece = 16;
constexpr uint32_t kPiecedListMinPoints = 6;

constexpr uint32_t kPointBits = 23;
constexpr uint32_t kYBits = 11;
constexpr uint32_t kYMask = (1u << kYBits) - 1;

// The hardware-number word names the sensor in its bits 20 and up.
constexpr uint32_t kHwn2SensorShift = 20;
constexpr uint32_t kHwn2Mt9p031 = 0x931;

[[nodiscard]] uint32_t ListBytes(uint32_t count) { return count * kPointBits / 8 + 1; }

// Reads `count` list bytes from byte 258 through the transport: 0, or 2
// after the first failed request.
[[nodiscard]] int32_t ReadListBytes(ZTDEVICEHANDLE* handle, uint32_t count, uint8_t* bytes, uint32_t size) {
  const ZtReadEEPROMFn read = handle->transport.ReadEEPROM;
  uint32_t done = 0;
  while (done < size) {
    const uint32_t piece =
        size - done >= kListPiece && count >= kPiecedListMinPoints ? kListPiece : 1;
    if (read == nullptr || read(handle, kZaBplListAddress + done, piece, bytes + done) != 0) {
      KV_LOG(KV_DL_TRACE, "ZA: read EEPROM error\n");
      return KV_READREG;
    }
    done += piece;
  }
  return KV_OK;
}

// Point i of the packed list: 12 bits x, then 11 bits y, most significant
// bit first.
void UnpackPoint(const uint8_t* bytes, uint32_t i, uint32_t* x, uint32_t* y) {
  uint32_t group = 0;
  for (uint32_t bit = i * kPointBits; bit < (i + 1) * kPointBits; ++bit) {
    group = group << 1 | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  *x = group >> kYBits;
  *y = group & kYMask;
}

const char* SensorName(ZTDEVICEHANDLE* handle) {
  DWORD word = 0;
  if (handle->transport.ReadQlet == nullptr ||
      handle->transport.ReadQlet(handle, ZT40_OFFSET_HWN2, &word) != 0) {
    return "";
  }
  return (word >> kHwn2SensorShift) == kHwn2Mt9p031 ? "MT9P031" : "";
}

}  // namespace

extern "C" {

int32_t za_ReadBadPixelsListText(ZTDEVICEHANDLE* handle, _CAMERA* camera, char* text) {
  if (handle == nullptr || camera == nullptr || text == nullptr) return KV_INVALID_ARG;
  if (camera->flash_size == 0) {
    if (handle->transport.DetectEEPROMsize == nullptr) return KV_NOT_SUPPORTED;
    // The detection fills the EEPROM size where it can; an EEPROM still of
    // size 0 holds no list, and the count check below refuses it.
    kv_discard(handle->transport.DetectEEPROMsize(handle));
  }
  const uint32_t size = camera->flash_size;
  const bool large = size == kEepromLarge;
  const uint32_t count =
      ReadI2CWordUSB20(handle, large ? kLargeEepromCountDevice : kSmallEepromCountDevice,
                       large ? kLargeEepromCountOffset : kSmallEepromCountOffset);
  KV_LOG(KV_DL_TRACE, "ZA: number of bp (%d)\n", static_cast<int>(count));
  // A count the EEPROM cannot hold is no list: its bytes would run past the
  // EEPROM's end (a 2048-byte EEPROM holds 622 points, a 16384-byte one
  // 5609), so the count is checked against the capacity of this EEPROM and
  // not only against the 16-bit word's range.
  if (count == 0 || count > zaBplCapacity(size)) return KV_INVALID_BPL;

  std::vector<uint8_t> bytes(ListBytes(count));
  const int32_t read = ReadListBytes(handle, count, bytes.data(), ListBytes(count));
  if (read != KV_OK) return read;
  KV_LOG(KV_DL_FATAL, "BPL parsed\n");

  // The caller's buffer is the profile's list text of kZtBadPixelsTextSize
  // bytes; the largest list's text takes about a third of it.
  text[0] = '\0';
  BplTextAppender out(text, kZtBadPixelsTextSize);
  out.Append("MICRON %s CMOS Image Sensor\n", SensorName(handle));
  out.Append("Serial Number %08X\n", camera->context_id);
  out.Append("POINTS total : %d\n", static_cast<int>(count));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t x = 0;
    uint32_t y = 0;
    UnpackPoint(bytes.data(), i, &x, &y);
    out.Append("HighDPIX Point at %d, %d\n", static_cast<int>(x), static_cast<int>(y));
  }
  return out.Finish();
}

// The zt family's list text with the za header: the shared appender and
// the shared area and point sections, after the za family's comment lines.
int32_t za_WriteBadPixelsListText(_CAMERA* camera, char* text, size_t size, const char* sensor,
                                  uint32_t serial) {
  if (camera == nullptr || text == nullptr) return KV_INVALID_ARG;
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  BplTextAppender out(text, size);
  out.Append("#Pixel correction list\n");
  out.Append("#Camera chip %s\n", sensor != nullptr ? sensor : "");
  out.Append("%s %d.%.2d.%.2d %.2d:%02d:%.2d\n", "#List created", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  out.Append("%s %08X\n", "Serial Number", serial);
  if (*ztctx::za_bpl_active_area(camera) != 0) {
    bpl_WriteAreaLine(&out, true);
  } else {
    out.Append("#Not Active area\n");
  }
  // The number of point lines is not needed: a text that did not fit is
  // answered by Finish.
  (void)bpl_WritePoints(&out, ztBadPixelsListOf(camera));
  return out.Finish();
}

}  // extern "C"
