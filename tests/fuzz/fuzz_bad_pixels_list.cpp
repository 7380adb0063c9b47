// The legacy bad-pixel list text: the input is a list text, parsed on a
// camera context of this process (a shared-memory object named after the
// process, removed at exit) whose current mode is an unbinned 64 x 64 mode,
// so that the choice of neighbours runs on every list that parses. The
// first byte picks the context (bit 0: the zt family with list offsets and
// a column of Vrecord x Fields, else a zf context with Vfield; bit 1: a
// colour list) and does not belong to the text.
//
// A list that fails holds no entries; one that parses holds distinct
// positions of the parser's kinds. Its points are then written by the zt
// writer and read back to the same entries, and a buffer one byte short
// answers 58 with the text left as it was.
#include <unistd.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zfModeQueue.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/legacy_square_mode.h"

namespace {

constexpr uint32_t kZtFamily = 0;
constexpr uint32_t kZfFamily = 1;
constexpr uint8_t kPickZt = 0x01;
constexpr uint8_t kPickColour = 0x02;

// The context object and a handle on it, for the life of the process.
class Context {
 public:
  Context() {
    std::snprintf(name_, sizeof(name_), "kvfuzz_bpl_%d", static_cast<int>(getpid()));
    mapping_ = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0,
                                 static_cast<DWORD>(kCameraContextSize), name_);
    if (mapping_ == nullptr) std::abort();
    camera_ = static_cast<_CAMERA*>(MapViewOfFile(mapping_, 0, 0, 0, 0));
    mutex_ = CreateMutex(nullptr, FALSE, nullptr);
    if (camera_ == nullptr || mutex_ == nullptr) std::abort();
    std::memset(&handle_, 0, sizeof(handle_));
    handle_.signature = kZtHandleSignature;
    handle_.mapping = mapping_;
    handle_.camera = camera_;
  }
  ~Context() {
    CloseHandle(mutex_);
    CloseHandle(mapping_);
    shm_unlink((std::string("/") + name_).c_str());
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A fresh context of the family picked by `pick`.
  void Reset(uint8_t pick) {
    std::memset(static_cast<void*>(camera_), 0, kCameraContextSize);
    camera_->context_mutex = mutex_;
    camera_->model_family = (pick & kPickZt) != 0 ? kZtFamily : kZfFamily;
    *ztctx::bpl_x_offset(camera_) = 3;
    *ztctx::bpl_y_offset(camera_) = -4;
    *ztctx::vrecord(camera_) = 4;
    *ztctx::fields(camera_) = 2;
    comStateOf(camera_)->Vfield = 5;
    kvtest::InstallSquareMode(camera_, 64);
  }

  ZTDEVICEHANDLE* handle() { return &handle_; }
  _CAMERA* camera() { return camera_; }

 private:
  char name_[64] = {};
  HANDLE mapping_ = nullptr;
  HANDLE mutex_ = nullptr;
  _CAMERA* camera_ = nullptr;
  ZTDEVICEHANDLE handle_;
};

Context& TheContext() {
  static Context context;
  return context;
}

bool IsParserKind(uint32_t kind) {
  return kind == kBplEnd || kind == kBplColumnPixel || kind == kBplClusterPixel ||
         kind == kBplDarkPoint || kind == kBplHotPoint || kind == kBplBrightPoint;
}

bool IsPoint(uint32_t kind) {
  return kind == kBplDarkPoint || kind == kBplHotPoint || kind == kBplBrightPoint;
}

void CheckParsed(const BADPIXELSTATISTICS& list) {
  if (list.entry_count == 0 || list.entries == nullptr) __builtin_trap();
  std::unordered_set<uint64_t> positions;
  for (uint32_t i = 0; i < list.entry_count; ++i) {
    const BadPixelEntry& e = list.entries[i];
    if (!IsParserKind(e.kind) || e.correction_count > kBplMaxCorrections) __builtin_trap();
    const uint64_t key = (uint64_t{static_cast<uint32_t>(e.x)} << 32) | static_cast<uint32_t>(e.y);
    if (!positions.insert(key).second) __builtin_trap();
  }
  if (list.sensor[kBplTextSize - 1] != '\0' || list.serial[kBplTextSize - 1] != '\0') {
    __builtin_trap();
  }
}

// The list's points, written by the zt writer and read back without offsets,
// come back in order; a buffer one byte short is refused untouched.
void CheckWrittenText(Context& context, BADPIXELSTATISTICS* parsed) {
  _CAMERA* camera = context.camera();
  BADPIXELSTATISTICS* own = ztBadPixelsListOf(camera);
  *own = *parsed;
  const uint32_t active = ztProfileStateOf(camera)->bpl_active_area;
  const size_t size = 256 + size_t{parsed->entry_count} * 64;
  std::vector<char> text(size, '\0');
  if (zt_WriteBadPixelsListText(camera, text.data(), size, "KAI-1", 5) != KV_OK) __builtin_trap();
  const size_t length = std::strlen(text.data());
  std::vector<char> shorter(length, 'x');
  shorter[0] = '\0';
  if (zt_WriteBadPixelsListText(camera, shorter.data(), length, "KAI-1", 5) !=
          KV_BUFFER_SIZE_TOO_SMALL ||
      shorter[0] != '\0') {
    __builtin_trap();
  }
  std::memset(static_cast<void*>(own), 0, sizeof(*own));

  *ztctx::bpl_x_offset(camera) = 0;
  *ztctx::bpl_y_offset(camera) = 0;
  BADPIXELSTATISTICS again{};
  if (ztParseBadPixelsList(context.handle(), text.data(), &again, parsed->colour) != KV_OK) {
    __builtin_trap();
  }
  if (ztProfileStateOf(camera)->bpl_active_area != active) __builtin_trap();
  uint32_t k = 0;
  for (uint32_t i = 0; i < parsed->entry_count; ++i) {
    const BadPixelEntry& e = parsed->entries[i];
    if (!IsPoint(e.kind)) continue;
    if (k >= again.entry_count || again.entries[k].kind != e.kind || again.entries[k].x != e.x ||
        again.entries[k].y != e.y) {
      __builtin_trap();
    }
    ++k;
  }
  // What follows the points is the end marker, unless a point sits there.
  if (again.entry_count - k > 1) __builtin_trap();
  ztReleaseBadPixelsList(context.handle(), &again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 18) return 0;
  Context& context = TheContext();
  const uint8_t pick = data[0];
  context.Reset(pick);
  const std::string text = kvfuzz::AsText(data + 1, size - 1);
  const uint32_t colour = (pick & kPickColour) != 0 ? 1 : 0;

  BADPIXELSTATISTICS list;
  std::memset(&list, 0x5A, sizeof(list));  // the parser clears the record
  const int32_t result = ztParseBadPixelsList(context.handle(), text.c_str(), &list, colour);
  if (result == KV_OK) {
    CheckParsed(list);
    if (list.colour != colour) __builtin_trap();
    CheckWrittenText(context, &list);
  } else if (result == KV_INVALID_BPL || result == KV_BPL_REALLOC) {
    if (list.entries != nullptr || list.entry_count != 0) __builtin_trap();
  } else if (result != KV_MEMORY_ALLOCATION) {
    __builtin_trap();
  }
  ztReleaseBadPixelsList(context.handle(), &list);
  if (context.camera()->open_count != 0) __builtin_trap();
  return 0;
}
