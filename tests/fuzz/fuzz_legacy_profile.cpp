// The common timing-profile parser of the legacy zf and za lines: the input
// is a profile text, parsed line by line as the text handlers do, then the
// mode table is completed with restore 0 and 1. A first byte of 0x06 picks
// the ze family (its own program table and pulse buffer) and is not part of
// the text; any other input is a zf profile.
//
// The same text then goes through the zt family's chain on a fresh context:
// its scalar keys, and its program loader on a handle whose transport is the
// kit's direct port to a TG model. The tables never overflow, and a refused
// load writes nothing to the TG.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "legacy/comModeRecord.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFamilyContext.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_hw/legacy_direct_port.h"
#include "tests/support/fake_hw/legacy_tg_model.h"

namespace {

constexpr uint32_t kZfFamily = 1;
constexpr uint32_t kZeFamily = 6;
constexpr uint8_t kZeMarker = 0x06;

_CAMERA* Context() {
  static const std::unique_ptr<_CAMERA> camera = std::make_unique<_CAMERA>();
  return camera.get();
}

ZTDEVICEHANDLE* Handle() {
  static const std::unique_ptr<ZTDEVICEHANDLE> handle = std::make_unique<ZTDEVICEHANDLE>();
  return handle.get();
}

void RunZtChain(_CAMERA* camera, const std::string& text) {
  std::memset(camera, 0, sizeof(_CAMERA));
  const int32_t parsed = zt_ParseTGProfileText(nullptr, camera, text.c_str());
  if (parsed != 0 && parsed != 23 && parsed != 24) __builtin_trap();

  auto model = std::make_shared<fakehw::LegacyTgModel>();
  fakehw::LegacyDirectTgPort port(model);
  port.Install(Handle());
  const int32_t loaded = zt_LoadTGProgram(Handle(), camera, text.c_str());
  const uint32_t programs = *ztctx::tg_program_count(camera);
  const uint32_t words = *ztctx::tg_program_word_count(camera);
  if (programs > kZtMaxPrograms || words > kZtMaxProgramWords) __builtin_trap();
  size_t blocks = 0;
  for (const auto& access : port.tg_accesses()) blocks += access.block ? 1 : 0;
  if (loaded == kZtLoadRefused) {
    if (blocks != 0 || words != 0) __builtin_trap();
  } else if (loaded != static_cast<int32_t>(programs) || blocks != (words + 15) / 16 ||
             model->zt_words_written() != words) {
    __builtin_trap();
  }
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
  RunZtChain(camera, text);
  return 0;
}
