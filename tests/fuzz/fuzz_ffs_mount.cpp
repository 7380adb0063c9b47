// The flash file system's mount of a damaged volume: the input is the flash
// content of a small NOR chip (eight 4 KiB blocks of "mmf1" and two of
// "mmf2"; a shorter input leaves the rest erased). A fresh instance mounts
// "mmf1"; a mounted volume is listed and every file read to its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/zt40/src/ffs_campaign_support.h"

namespace {

constexpr kvtest::campaign::Geometry kGeometry{4096, 8};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvtest::campaign::Rig rig(kGeometry);
  rig.flash().SetViolationHandler([](const std::string&) {});  // damaged cells are expected
  rig.flash().Put(0, data, std::min<uint64_t>(size, kGeometry.chip_size()));
  if (rig.Boot()) {
    kvtest::campaign::Tree tree;
    std::string problem;
    kvtest::campaign::ReadTree(rig.instance(), kGeometry.volume_size() * 2, &tree, &problem);
  }
  rig.Drop();
  return 0;
}
