// Hardware initialisation (see the header).
#include "legacy/ztHardwareInit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "API/kvProc/processing/ImageProcessor.h"
#include "legacy/comStuff.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/comStatusThread.h"
#include "legacy/tgAccess.h"
#include "legacy/ztTransportHooks.h"
#include "legacy/ztProducts.h"
#include "legacy/ztResources.h"
#include "platform/kv_log.h"

namespace {

// The trailing comma belongs to the macro, so the rows of the .def file follow one another as
// array elements with no separators of their own.
#define ZT_MODEL_ROW(c1, c2, c3, file, resource, init, family, choice) \
  ZtModelRow{{c1, c2, c3}, file, resource, init, family, choice},
// The zero row at the end keeps the array valid when the .def file supplies no rows, since C++ has
// no empty arrays. It is not part of the table: the count below leaves it out.
constexpr ZtModelRow kBuiltInRows[] = {
#include "legacy/ztModelTable.def"
    ZtModelRow{{0, 0, 0}, nullptr, 0, nullptr, 0, kZtModelChoiceNone}};
#undef ZT_MODEL_ROW
constexpr size_t kBuiltInCount = sizeof(kBuiltInRows) / sizeof(kBuiltInRows[0]) - 1;
constexpr ZtModelTable kBuiltInTable{kBuiltInRows, kBuiltInCount};

// Rows and codes of the complete table, by family initialiser.
struct FamilyForm {
  ZtFamilyInitFn init;
  uint32_t family;
  size_t rows;
  size_t codes;
};
// These totals are the sums of the per-family counts in HasCompleteForm: 10+3+1+4+7+3+1 = 29 rows
// and 10+3+1+4+11+3+2 = 34 codes. A change to one family's counts has to be carried here, or no
// filled table passes.
constexpr size_t kCompleteRows = 29;
constexpr size_t kCompleteCodes = 34;

[[nodiscard]] constexpr size_t CodesOf(const ZtModelRow& row) {
  return (row.codes[0] != 0) + (row.codes[1] != 0) + (row.codes[2] != 0);
}

// Checks totals first, then each initialiser's share. A row with an initialiser outside the list
// needs no test of its own: the listed row counts already add up to 29, so such a row leaves some
// family short and the table is refused.
[[nodiscard]] constexpr bool HasCompleteForm(const ZtModelRow* rows, size_t count) {
  if (count == 0) return true;
  const FamilyForm forms[] = {
      {zf_InitFtbl, 1, 10, 10}, {zl_InitFtbl, 1, 3, 3},  {zt_InitFtbl, 0, 1, 1},
      {ze_InitFtbl, 6, 4, 4},   {zk_InitFtbl, 5, 7, 11}, {zy_InitFtbl, 3, 3, 3},
      {za_InitFtbl, 2, 1, 2}};
  if (count != kCompleteRows) return false;
  size_t codes = 0;
  for (size_t i = 0; i < count; ++i) {
    if (CodesOf(rows[i]) == 0) return false;
    codes += CodesOf(rows[i]);
  }
  if (codes != kCompleteCodes) return false;
  for (const FamilyForm& form : forms) {
    size_t form_rows = 0;
    size_t form_codes = 0;
    for (size_t i = 0; i < count; ++i) {
      // Rows are grouped by initialiser and not by family number, because zf and zl share family 1
      // and could not be told apart by it.
      if (rows[i].initialiser != form.init) continue;
      if (rows[i].family != form.family) return false;
      ++form_rows;
      form_codes += CodesOf(rows[i]);
    }
    if (form_rows != form.rows || form_codes != form.codes) return false;
  }
  return true;
}

// The shipped table is empty; a deployment's rows must have the complete
// form.
static_assert(HasCompleteForm(kBuiltInRows, kBuiltInCount),
              "the model table has 29 rows for 34 codes with the per-family counts");

// Only the pointer is kept, and FindRow hands out pointers into the rows, so an installed table
// and its rows must outlive both their time here and any initialisation still using them.
std::atomic<const ZtModelTable*> g_table{&kBuiltInTable};


// Takes the bytes from the highest to the lowest and drops zero bytes, so codes shorter than four
// characters work too: 0x41423100 gives "AB1".
std::string ModelCodeText(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    if (c != '\0') text.push_back(c);
  }
  return text;
}

const ZtModelRow* FindRow(uint32_t code) {
  const ZtModelTable* table = g_table.load();
  for (size_t i = 0; i < table->count; ++i) {
    const ZtModelRow& row = table->rows[i];
    for (uint32_t c : row.codes) {
      // Zero marks an unused place, so a model code of 0 must not match it. If a code stands in
      // several rows, the first row wins.
      if (c != 0 && c == code) return &row;
    }
  }
  return nullptr;
}

// What step 7 decides for a row: the file name (empty: none), the resource
// of the embedded copy and whether the initialiser runs.
struct ProfileChoice {
  std::string file;
  uint32_t resource = 0;
  bool run_initialiser = true;
};

// Starts from the row's own file and resource and lets the row's choice replace them. For code
// 0x41423130 ("AB10"), a variant serial gives "AB10X.TM" and sensor variant 5 gives "AB10S.TM".
ProfileChoice Choose(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                     const ZtModelRow& row, uint32_t code) {
  ProfileChoice choice;
  choice.file = row.profile_file != nullptr ? row.profile_file : "";
  choice.resource = row.resource_id;
  if (row.choice == kZtModelChoiceVariantSerial) {
    if (com_IsVariantSerial(camera) != 0) {
      choice.file = ModelCodeText(code) + "X.TM";
      choice.resource = kZtVariantSerialResource;
    }
  } else if (row.choice == kZtModelChoiceSensorVariant) {
    switch (ztSensorVariantOf(handle)) {
      case 7:
        // The row's file name stays in force here; only the embedded fallback changes.
        choice.resource = kZtSensorVariant7Resource;
        break;
      case 5:
        choice.file = ModelCodeText(code) + "S.TM";
        choice.resource = kZtSensorVariant5Resource;
        break;
      case 3:
        choice.file = ModelCodeText(code) + ".TM";
        choice.resource = kZtSensorVariant3Resource;
        break;
      default:
        // With no file name the caller goes straight to the embedded copy, and the function table
        // stays as it was because the initialiser is skipped. The row's family is still recorded.
        choice.file.clear();
        choice.resource = kZtSensorVariant7Resource;
        choice.run_initialiser = false;
        break;
    }
  }
  return choice;
}

// The caller treats the two failures differently: a file that was not opened falls back to the
// embedded profile, while one that was opened but could not be read ends initialisation with
// KV_INVALID_TM_FILE.
enum class FileRead { kRead, kNotOpened, kFailed };

// Larger profiles are refused as if their text could not be allocated.
constexpr off_t kMaxProfileBytes = off_t{256} << 20;

// Reads the file whole into a zero-terminated block; reads never go past
// the size taken at open, so a file that grows meanwhile (or a device that
// reports no size) cannot overrun it. A directory or a failed read is an
// error.
[[nodiscard]] FileRead ReadProfileFile(const std::string& path, char** text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileRead::kNotOpened;
  struct stat info;
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    close(fd);
    return FileRead::kFailed;
  }
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || end > kMaxProfileBytes || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return FileRead::kFailed;
  }
  const size_t size = static_cast<size_t>(end);
  // The extra zeroed byte terminates the text, also when the file turns out shorter than measured.
  // The block passes to the caller, who releases it with free.
  char* block = static_cast<char*>(calloc(size + 1, 1));
  if (block == nullptr) {
    close(fd);
    return FileRead::kFailed;
  }
  size_t done = 0;
  while (done < size) {
    // Reads at most 1024 bytes at a time: 2500 bytes take requests of 1024, 1024 and 452 if each
    // is met in full. A short read just moves done forward by less.
    const size_t want = size - done < 1024 ? size - done : 1024;
    const ssize_t got = read(fd, block + done, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      free(block);
      close(fd);
      return FileRead::kFailed;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  *text = block;
  return FileRead::kRead;
}

// Null means only that the allocation failed. A resource without data or with size 0 gives an
// empty text, which goes on to the parser like any other. The caller frees the block.
char* LoadEmbedded(uint32_t resource) {
  const DWORD size = SizeofResource(nullptr, resource);
  const void* data = LoadResource(nullptr, resource);
  char* block = static_cast<char*>(calloc(size_t{size} + 1, 1));
  if (block == nullptr) return nullptr;
  if (data != nullptr && size > 0) std::memcpy(block, data, size);
  return block;
}

void ApplyMosaicSetting(_CAMERA* camera, uint32_t color_mosaic) {
  auto* processor = static_cast<ImageProcessor*>(camera->processors[4]);
  // Best effort: every run takes the mosaic from its input buffer's format
  // anyway, so a processor that refused keeps nothing wrong for long.
  if (processor != nullptr) {
    (void)processor->SetParamDouble("ProcessInputImageColorMosaic",
                                    static_cast<double>(color_mosaic));
  }
}

}  // namespace

// The identity is a view into the context's own bytes, so it is never freed separately and is
// valid only as long as the context.
ZtCameraIdentity* ztCameraIdentityOf(_CAMERA* camera) {
  if (camera == nullptr) return nullptr;
  return reinterpret_cast<ZtCameraIdentity*>(reinterpret_cast<uint8_t*>(camera) +
                                             kZtCameraIdentityOffset);
}

const ZtModelTable* ztBuiltInModelTable() { return &kBuiltInTable; }

const ZtModelTable* ztSetModelTable(const ZtModelTable* table) {
  return g_table.exchange(table != nullptr ? table : &kBuiltInTable);
}

bool ztModelTableHasCompleteForm(const ZtModelTable* table) {
  return table != nullptr && HasCompleteForm(table->rows, table->count);
}


uint32_t ztSensorVariantOf(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle == kZtInvalidHandle) return 0;
  // The device pointer is read as a USB record only for these two kinds.
  if (handle->device_kind != ZT_DEVICE_KIND_USB20 && handle->device_kind != ZT_DEVICE_KIND_USB30) {
    return 0;
  }
  const ZTUSBDEVICE* record = handle->device;
  // An all-ones pointer counts as no record, just like null. The 0 answered then matches no case
  // in Choose, which takes its default branch.
  if (record == nullptr || record == reinterpret_cast<ZTUSBDEVICE*>(~uintptr_t{0})) return 0;
  return record->sensor_variant;
}

namespace {

// The initialisation proper (ztInitializeHardware unless a test replaced it).
[[nodiscard]] int32_t InitializeHardware(ZTDEVICEHANDLE* handle) {
  CHECK_PRIVILEGES("ztApi", handle);
  _CAMERA* camera = nullptr;
  // From here on every way out has to pass FREECAMCONTEXT_BLOCK, the early returns included.
  GETCAMCONTEXT_BLOCK("ztApi", handle, camera);
  ZtCameraIdentity* identity = ztCameraIdentityOf(camera);

  // A model word the camera did not answer would pick the row of model 0:
  // the read's failure is answered, and the identity keeps what it had.
  uint32_t code = 0;
  const int32_t read_model = ztGetModelName(handle, &code);
  if (read_model != KV_OK) {
    KV_LOG(KV_DL_FATAL, "Error: ztInitializeHardware: model word not read (%d)\n",
           static_cast<int>(read_model));
    FREECAMCONTEXT_BLOCK("ztApi", handle, camera);
    return read_model;
  }
  identity->model_code = code;

  const ZTPRODUCTINFO* product = nullptr;
  // The context's id is tried first, and its name only when that lookup fails.
  int32_t lookup = FindModelFromLegacySerial(camera->context_id, &product);
  if (lookup != 0) {
    lookup = FindModelFromAnySerial(camera->context_name, 1, &product);
  }
  if (lookup != 0 || product == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "Error: ztInitializeHardware(FindModelFromLegacySerial): Unknown device\n");
    FREECAMCONTEXT_BLOCK("ztApi", handle, camera);
    return lookup;
  }
  identity->cooled = product->cooled;
  identity->color_mosaic = product->color;
  identity->model_id = product->model_id;
  // Clearing the whole buffer and copying at most one byte less than its size keeps the name
  // terminated, since strncpy adds no zero to a name that fills its limit.
  std::memset(identity->model_name, 0, sizeof(identity->model_name));
  if (product->model_name != nullptr) {
    std::strncpy(identity->model_name, product->model_name,
                 sizeof(identity->model_name) - 1);
  }

  std::string path = com_InstallDirectory();
  // Reset before the row is looked up, so an unknown model code does not keep a family from an
  // earlier run. The family initialiser also runs while this is 0; the row's number is stored only
  // after it succeeds.
  camera->model_family = 0;
  int32_t result = KV_OK;
  const ZtModelRow* row = FindRow(code);
  if (row == nullptr) {
    KV_LOG(KV_DL_FATAL, "Error: ztInitializeHardware\n");
    // No early return here: the mosaic setting and the release of the context below still run, and
    // this code is answered at the end.
    result = KV_UNKNOWN_HARDWARE;
  } else {
    const ProfileChoice choice = Choose(handle, camera, *row, code);
    if (choice.run_initialiser && row->initialiser != nullptr) {
      // A family whose set-up failed is not opened on a half-made context.
      const int32_t initialised = row->initialiser(handle, camera);
      if (initialised != KV_OK) {
        KV_LOG(KV_DL_FATAL, "Error: ztInitializeHardware: family set-up failed (%d)\n",
               static_cast<int>(initialised));
        FREECAMCONTEXT_BLOCK("ztApi", handle, camera);
        return initialised;
      }
    }
    camera->model_family = row->family;

    char* text = nullptr;
    // Directory and file name are joined as they are, so the directory text must bring its own
    // closing separator. The text pointer is set only on kRead, which is why the failure branch
    // has nothing to free.
    const FileRead read = choice.file.empty()
                              ? FileRead::kNotOpened
                              : ReadProfileFile(path + choice.file, &text);
    if (read == FileRead::kFailed) {
      FREECAMCONTEXT_BLOCK("ztApi", handle, camera);
      return KV_INVALID_TM_FILE;
    }
    if (read == FileRead::kNotOpened) {
      text = LoadEmbedded(choice.resource);
      if (text == nullptr) {
        FREECAMCONTEXT_BLOCK("ztApi", handle, camera);
        return KV_INVALID_TM_FILE;
      }
    }
    // The profile text is held: the TG hook, for a camera the enumeration
    // opened (its answer does not count).
    if (*ztctx::opened_by_enumeration(camera) != 0) (void)tg_NullHook(handle, camera);

    // Emptying the table of a context given cannot fail.
    if (kv3API_CamSensorInitDisabled != 0) (void)com_InitFtbl(handle, camera);
    identity->debug_copy = static_cast<uint32_t>(
        com_GetConfigInt(kLegacyConfigSection, "ife", 0, 1));

    CameraFtbl* table = &camera->camera_ftbl;
    if (table->ParseProfile == nullptr) {
      free(text);
      result = ztFtblEmptyAnswer(kFtbl_ParseProfile)->code;
    } else {
      result = table->ParseProfile(handle, camera, text);
      // The text is freed as soon as the parser returns, whatever it answered, so a ParseProfile
      // entry must copy what it wants to keep.
      free(text);
      // The status thread starts only after a successful parse, and only if there is something to
      // poll: PollStatus, or PollCooler on a cooled camera. Its answer then becomes the result of
      // the whole initialisation.
      if (result == KV_OK &&
          (table->PollStatus != nullptr ||
           (table->PollCooler != nullptr && com_IsCooledCamera(camera) != 0))) {
        result = com_CameraStatusThreadControl(handle, camera, 1);
      }
    }
  }

  // Also reached after an unknown model code or a failed parse, because the mosaic comes from the
  // product record and not from the profile.
  ApplyMosaicSetting(camera, identity->color_mosaic);
  FREECAMCONTEXT_BLOCK("ztApi", handle, camera);
  return result;
}

std::atomic<ZtInitializeHardwareFn> g_replacement{nullptr};

}  // namespace

ZtInitializeHardwareFn ztSetInitializeHardwareOverride(ZtInitializeHardwareFn fn) {
  return g_replacement.exchange(fn);
}

extern "C" {

int32_t ztInitializeHardware(ZTDEVICEHANDLE* handle) {
  // Loaded once into a local, so the pointer tested is the one called even if another thread
  // removes the replacement in between.
  const ZtInitializeHardwareFn replacement = g_replacement.load();
  return replacement != nullptr ? replacement(handle) : InitializeHardware(handle);
}

}  // extern "C"
