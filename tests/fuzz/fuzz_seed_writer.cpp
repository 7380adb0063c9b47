// Writes the seeds of the fuzz corpus that the project's own writers make:
// a flash volume written through the file interface, an archive written by
// the zip archive wrapper, a defect-list text written by the bad-pixel
// stage, a parameter-context text written row by row and legacy bad-pixel
// list texts written by the zt writer. Run by hand after
// a format changes:  fuzz_seed_writer tests/fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection_files.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "Libs/zip/src/zip/zip_archive.h"
#include "kvApi/kvapihelpers.h"
#include "legacy/BadPixels.h"
#include "legacy/ztProfile.h"
#include "tests/zt40/src/ffs_campaign_support.h"

namespace {

// Each writer function builds its content in memory with the library's own code and passes the
// finished bytes to Put, which stores them in the folder of the fuzz target they are for. The
// functions share only g_root, which main sets from its argument before the first of them runs. A
// checked failure ends the process with status 1, so files stored earlier stay on disk and later
// writers do not run.
std::string g_root;

// Creates the target's folder when it is missing and replaces a file of the same name. A short
// write counts as a failure, just as a failed open does.
void Put(const std::string& target, const std::string& name, const void* data, size_t size) {
  const std::filesystem::path folder = std::filesystem::path(g_root) / target;
  std::filesystem::create_directories(folder);
  std::FILE* file = std::fopen((folder / name).c_str(), "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
  std::fclose(file);
  std::printf("%s/%s: %zu bytes\n", target.c_str(), name.c_str(), size);
}

void FlashVolumes() {
  constexpr kvtest::campaign::Geometry kGeometry{4096, 8};
  for (uint32_t seed : {77u, 78u}) {
    kvtest::campaign::Rig rig(kGeometry);
    rig.Boot();
    if (!rig.Format()) std::exit(1);
    kvtest::campaign::WorkloadOptions options;
    options.live_budget = 12000;
    options.max_write = 1200;
    options.format_per_mille = 0;
    options.remount_per_mille = 0;
    kvtest::campaign::Workload workload(&rig, seed, options);
    // Seed 77 runs 120 steps and seed 78 only 30, each on a rig of its own, so the two images hold
    // histories of different length.
    for (int i = 0; i < (seed == 77 ? 120 : 30); ++i) workload.Next();
    rig.Drop();
    const std::vector<uint8_t> image = rig.flash().Bytes(0, kGeometry.chip_size());
    Put("ffs_mount", "volume_" + std::to_string(seed) + ".bin", image.data(), image.size());
  }
  // A freshly formatted volume.
  kvtest::campaign::Rig rig(kGeometry);
  rig.Boot();
  if (!rig.Format()) std::exit(1);
  rig.Drop();
  const std::vector<uint8_t> image = rig.flash().Bytes(0, kGeometry.chip_size());
  Put("ffs_mount", "formatted.bin", image.data(), image.size());
}

void Archive() {
  zip_t* zip = zip_memory_open(nullptr, 0, 6, 'w');
  const std::string log = "2024-01-02 03:04:05 firmware CPU programmed\n";
  std::vector<uint8_t> raw(300);
  // The product is cut to a byte: i = 20 gives 260, stored as 4. As 13 is odd, all 256 values
  // occur before the pattern repeats.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 13);
  // The checks run left to right and stop at the first failure, so a null archive is never passed
  // on and each entry is finished before the next opens.
  if (zip == nullptr || zip_entry_open(zip, "FwOperationLog.txt") != 0 ||
      zip_entry_put_data(zip, log.data(), log.size()) != 0 || zip_entry_finish(zip) != 0 ||
      zip_entry_open(zip, "data\\raw.bin") != 0 || zip_entry_put_data(zip, raw.data(), raw.size()) != 0 ||
      zip_entry_finish(zip) != 0) {
    std::exit(1);
  }
  void* bytes = nullptr;
  size_t size = 0;
  // The copy is taken while the archive is still open; it is used after the close and freed here
  // at the end.
  if (zip_memory_take_copy(zip, &bytes, &size) <= 0) std::exit(1);
  zip_memory_close(zip);
  Put("zip_archive", "wrapper_written.zip", bytes, size);
  Put("kvzip", "wrapper_written.zip", bytes, size);
  std::free(bytes);
}

void DefectListText() {
  ImageProcessor stage;
  if (stage.SetProcessorType(KVP_PROC_TYPE_BadPixelsCorrection) != KVPR_OK || stage.SetThreadsCount(0) != KVPR_OK ||
      stage.Initialize() != KVPR_OK) {
    std::exit(1);
  }
  stage.SetParamPointer("BadPixelsCorrection", "HP=5,6\nHP=7,8\nHC=50\nHR=20\n");
  uint32_t size = 1 << 16;
  char* buffer = static_cast<char*>(std::malloc(size));
  // Buffer and size go in by address, so the bytes stored and the pointer freed below are whatever
  // this call leaves in them.
  if (CreateDefectCorrectionFile(&buffer, &stage, &size, 0, "KV-0001", "1A2B3C", "1.0", true, 1) != KV_OK) {
    std::exit(1);
  }
  Put("defect_list_text", "written.txt", buffer, size);
  std::free(buffer);
}

void ParameterContext() {
  std::vector<char> text(8192, 0);
  kvApiParametersContext ctx;
  kvApiParametersContext_Clear(&ctx);
  kvApiParametersContext_Attach(&ctx, text.data(), static_cast<int32_t>(text.size()));
  for (int32_t i = 0; i < kvApiParametersContext_RowCount(); ++i) {
    kvApiParametersContextRow row;
    kvApiParametersContext_GetRow(&ctx, i, &row);
    // The row's type picks one of the two numbers: row 4 gets 12, or 1.0 if it is a float.
    const int32_t number = i * 3;
    const float fraction = 0.25f * static_cast<float>(i);
    kvApiParametersContext_WriteRow(&ctx, i, row.type == kvTypeFloat ? static_cast<const void*>(&fraction)
                                                                     : static_cast<const void*>(&number));
  }
  // The buffer starts zeroed and strlen finds the end of the text, which needs at least one zero
  // left after the last row.
  Put("param_context", "written.txt", text.data(), std::strlen(text.data()));
}

// The zt writer's texts for a list of every point kind (a KAI- sensor, the
// zt context; an ICX- sensor over the whole area, a colour list), behind
// the fuzz target's context byte.
void LegacyBadPixelsList() {
  auto camera = std::make_unique<_CAMERA>();
  std::memset(static_cast<void*>(camera.get()), 0, sizeof(_CAMERA));
  BADPIXELSTATISTICS* list = ztBadPixelsListOf(camera.get());
  const uint32_t kinds[] = {kBplDarkPoint, kBplHotPoint, kBplBrightPoint};
  for (int32_t i = 0; i < 40; ++i) {
    // For i = 2 this adds 14, 22 as a bright point. 37 and 61 share no factor and i stays below
    // 61, so no two points coincide.
    ztAddBadPixelEntry(0, 0, &list->entry_count, &list->entries, 1 + (i * 37) % 61, (i * 11) % 47,
                       kinds[i % 3]);
  }
  // The end mark has to follow the points, so it is added after the loop.
  ztAddBadPixelEntry(0, 0, &list->entry_count, &list->entries, 0, 0, kBplEnd);
  struct Seed {
    const char* name;
    uint8_t pick;
    const char* sensor;
    uint32_t active_area;
  };
  const Seed seeds[] = {{"written_kai.txt", 0x01, "KAI-2020", 1},
                        {"written_icx.txt", 0x02, "ICX-285AL", 0}};
  for (const Seed& seed : seeds) {
    ztProfileStateOf(camera.get())->bpl_active_area = seed.active_area;
    // One byte for the pick and 8192 for the text, which is why the writer gets the address and
    // size shifted by one.
    std::vector<char> text(1 + 8192, 0);
    text[0] = static_cast<char>(seed.pick);
    if (zt_WriteBadPixelsListText(camera.get(), text.data() + 1, text.size() - 1, seed.sensor,
                                  4711) != 0) {
      std::exit(1);
    }
    // The length is counted from behind the pick byte, so a pick of 0 would not cut the seed
    // short.
    Put("bad_pixels_list", seed.name, text.data(), 1 + std::strlen(text.data() + 1));
  }
  // Both seeds are written from this one list, so its entries are released only after the loop.
  std::free(list->entries);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seed_writer <corpus folder>\n");
    return 2;
  }
  g_root = argv[1];
  FlashVolumes();
  Archive();
  DefectListText();
  ParameterContext();
  LegacyBadPixelsList();
  return 0;
}
