// The update server's product list ("products_info.xml") as the server
// answers it: the camera's product found by serial number, its features read
// in every form, the firmware version per firmware item.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "app/prod_data_access.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::QuietStdout quiet;
  try {
    Prod_Data_Access products;
    products.SetDownloadDirectory(kvfuzz::ScratchFolder().c_str());
    products.SetCameraSN("1A2B3C");
    if (!products.GetCurrentProductNode(reinterpret_cast<const char*>(data), size)) return 0;
    char buffer[512];
    for (int id : {Prod_Data_Access::kFeatureShortSerialCodes, Prod_Data_Access::kFeatureFirmwareVersions,
                   Prod_Data_Access::kFeatureLongSerialStarts, 1}) {
      products.GetFeature(id);
      products.GetFeatureList(id, buffer, sizeof(buffer));
    }
    products.SetFirmwarePrefix("fw");
    for (int item = 0; item < 8; ++item) {
      products.GetFirmwareVersionForThisCamera(item, buffer, sizeof(buffer));
    }
  } catch (const std::exception&) {
  }
  return 0;
}
