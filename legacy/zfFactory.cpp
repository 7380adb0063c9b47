// The zf family's bad-pixel list text and its factory texts.
#include <cstdint>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/BadPixelsText.h"
#include "legacy/zfFamily.h"
#include "legacy/ztFamilyContext.h"
#include "platform/kv_log.h"

namespace {

constexpr const char kSource[] = "zfStuff";

// The factory block: 4096 bytes of the EEPROM; its number at offset 12 and
// four texts of at most 256 bytes at 256, 512, 768 and 1024.
constexpr uint32_t kFactoryBlockSize = 4096;
constexpr size_t kFactoryNumberOffset = 12;
constexpr size_t kFactoryTextOffsets[4] = {256, 512, 768, 1024};
constexpr size_t kFactoryTextSize = 256;
constexpr uint8_t kErasedByte = 0xFF;
constexpr char kNotSet[] = "Not set";

void SetNotSet(char* const* texts) {
  for (int i = 0; i < 4; ++i) std::memcpy(texts[i], kNotSet, sizeof(kNotSet));
}

// A text of the block into a caller's 256-byte buffer: at most 255
// characters and always a terminator within the 256 bytes, also when the
// block's 256 bytes hold no zero.
void CopyFactoryText(char* out, const uint8_t* from) {
  if (from[0] == kErasedByte) {
    std::memcpy(out, kNotSet, sizeof(kNotSet));
    return;
  }
  const size_t length = strnlen(reinterpret_cast<const char*>(from), kFactoryTextSize - 1);
  std::memcpy(out, from, length);
  out[length] = '\0';
}

}  // namespace

extern "C" {

int32_t zf_WriteBadPixelsListText(_CAMERA* camera, char* text, size_t size, const char* sensor,
                                  uint32_t serial) {
  return bpl_WriteListText(camera, text, size, sensor, serial, true);
}

int32_t zf_GetFactoryInfo(ZTDEVICEHANDLE* handle, char* first, char* second, char* third,
                          char* fourth, uint32_t* number) {
  if (first == nullptr || second == nullptr || third == nullptr || fourth == nullptr ||
      number == nullptr) {
    return KV_INVALID_ARG;
  }
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  char* const texts[4] = {first, second, third, fourth};

  if (*ztctx::eeprom_size(camera) == 0) {
    if (handle->transport.DetectEEPROMsize == nullptr) {
      SetNotSet(texts);
      *number = 0;
      FREECAMCONTEXT(kSource, handle, camera);
      return KV_NOT_SUPPORTED;
    }
    // The transport's detection writes the flash size and the factory
    // block's address into the camera record; the family keeps its own
    // copies, and a failed detection leaves the size 0 so that the next
    // call detects again.
    if (handle->transport.DetectEEPROMsize(handle) == 0) {
      *ztctx::eeprom_size(camera) = camera->flash_size;
      *ztctx::eeprom_factory_address(camera) = camera->factory_info_address[0];
    }
  }
  if (handle->transport.ReadEEPROM == nullptr) {
    SetNotSet(texts);
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_NOT_SUPPORTED;
  }

  uint8_t block[kFactoryBlockSize];
  const DWORD read = handle->transport.ReadEEPROM(handle, *ztctx::eeprom_factory_address(camera),
                                                  kFactoryBlockSize, block);
  if (read != 0) {
    SetNotSet(texts);
    FREECAMCONTEXT(kSource, handle, camera);
    return static_cast<int32_t>(read);
  }
  for (int i = 0; i < 4; ++i) CopyFactoryText(texts[i], block + kFactoryTextOffsets[i]);
  uint32_t value = 0;
  std::memcpy(&value, block + kFactoryNumberOffset, sizeof(value));
  *number = value;
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

}  // extern "C"
