// The common timing-profile parser of the legacy zf and za lines: the input
// is a profile text, parsed line by line as the text handlers do, then the
// mode table is completed with restore 0 and 1. A first byte of 0x06 picks
// the ze family (its own program table and pulse buffer) and is not part of
// the text; any other input is a zf profile.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "legacy/comModeRecord.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kZfFamily = 1;
constexpr uint32_t kZeFamily = 6;
constexpr uint8_t kZeMarker = 0x06;

_CAMERA* Context() {
  static const std::unique_ptr<_CAMERA> camera = std::make_unique<_CAMERA>();
  return camera.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  _CAMERA* camera = Context();
  std::memset(camera, 0, sizeof(_CAMERA));
  camera->model_family = kZfFamily;
  if (size > 0 && data[0] == kZeMarker) {
    camera->model_family = kZeFamily;
    ++data;
    --size;
  }
  const std::string text = kvfuzz::AsText(data, size);
  if (com_ParseModeTable(camera, nullptr) != 0) __builtin_trap();
  char line[4096];
  const char* next = text.c_str();
  while ((next = com_ReadLine(next, line, sizeof(line))) != nullptr) {
    const int32_t result = com_ParseModeTable(camera, line);
    if (result != 0 && result != 22) __builtin_trap();
  }
  // The write position never passes the pulse buffer.
  if (comStateOf(camera)->pulse_position > kZtPulseWords) __builtin_trap();
  if (com_CompleteModeTable(nullptr, camera, 0) != 0) __builtin_trap();
  if (com_CompleteModeTable(nullptr, camera, 1) != 0) __builtin_trap();
  return 0;
}
