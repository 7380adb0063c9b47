// The update server's software list ("software_info.xml"), read from the
// local file the download leaves, every item's fields read.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "app/software_data_access.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::QuietStdout quiet;
  try {
    Software_Data_Access software;
    software.SetDownloadDirectory(kvfuzz::ScratchFolder());
    kvfuzz::WriteScratchFile("sw_info.xml", data, size);
    if (!software.BuildItemsList()) return 0;
    char buffer[256];
    for (int i = 0; i < software.GetItemCount(); ++i) {
      for (int type = Software_Item::kVersion; type <= Software_Item::kPlatform; ++type) {
        software.GetItem(i).GetInfo(type, buffer, sizeof(buffer));
      }
    }
    Software_Item* item = nullptr;
    software.FindItemByShortName("kvADM", &item);
  } catch (const std::exception&) {
  }
  return 0;
}
