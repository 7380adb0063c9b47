// The flash file system of a legacy USB 3.0 camera: an instance over the
// transport's EEPROM slots takes its partition from the camera's partition
// descriptor, and a volume formatted and written through one instance mounts
// and reads back through the next.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/USB30/transport/usb30_flash_fixture.h"
#include "zt40/src/ffs_api.h"
#include "zt40/w5api/mfm_low_zt40_dev.h"

namespace usb30_ffs_test {

namespace {

using usb30test::Camera;
using Bytes = std::vector<uint8_t>;

class Usb30Ffs : public usb30test::Usb30FlashCamera {};

// With the size below, the partition covers 0x200000 to 0x2FFFFF. Both values are multiples of the
// 0x10000 block size checked below, so the guard sectors around it start at 0x1F0000 and 0x300000.
constexpr uint32_t kFfsBase = 0x200000;
constexpr uint32_t kFfsSize = 0x100000;

// Reads as many bytes as ffs_fstat reports. A file that does not open gives an empty result, so
// the caller's comparison with the written text fails instead of the test crashing on a null file.
Bytes ReadWhole(FFS_Instance* instance, const char* path) {
  Bytes out;
  FFS_File* f = ffs_open(instance, path, 0x01, 0);
  if (f == nullptr) return out;
  FFS_Stat st{};
  EXPECT_EQ(0, ffs_fstat(instance, f, &st));
  out.resize(st.size);
  EXPECT_EQ(static_cast<int32_t>(st.size), ffs_read(instance, f, out.data(), st.size));
  EXPECT_EQ(0, ffs_close(instance, f));
  return out;
}

TEST_F(Usb30Ffs, ACameraMountsMmf1FromItsDescriptorsPartition) {
  // At takes the minor version first, so this is firmware 4.34.
  ZTDEVICEHANDLE* h = OpenCamera(At(34, 4));
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(CreateContext(h, 0x00C0FFEE));
  Camera::Descriptor d;
  d.ffs_address = kFfsBase;
  d.ffs_size = kFfsSize;
  // The descriptor has to be in flash before mfsCreate, which fills partitions[0] from its address
  // and size.
  camera_->PutDescriptor(d);
  // Programmed cells around the partition show that nothing outside it is
  // erased or written.
  const Bytes zeros(Camera::kSector, 0x00);
  camera_->flash().Put(kFfsBase - Camera::kSector, zeros.data(), zeros.size());
  camera_->flash().Put(kFfsBase + kFfsSize, zeros.data(), zeros.size());
  Bytes text(9000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 7 + 3);
  {
    FFS_Instance* instance = mfsCreate(h);
    ASSERT_NE(nullptr, instance);
    EXPECT_EQ(0x10000u, instance->block_size);
    EXPECT_EQ(kFfsBase, instance->partitions[0].base);
    EXPECT_EQ(kFfsSize, instance->partitions[0].size);
    EXPECT_STREQ("mmf1", instance->partitions[0].name);
    // The descriptor names one partition, so the second entry stays empty.
    EXPECT_EQ(0u, instance->partitions[1].size);
    ASSERT_EQ(1u, mfsMount(instance, "mmf1")) << "a blank partition holds no volume";
    ASSERT_EQ(0u, mfsFormat(instance, "mmf1"));
    FFS_File* f = ffs_open(instance, "mmf1/bad_pixel_list.txt", 0x52, 0);
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(static_cast<int32_t>(text.size()),
              ffs_write(instance, f, text.data(), static_cast<uint32_t>(text.size())));
    ASSERT_EQ(0, ffs_close(instance, f));
    EXPECT_EQ(0u, mfsUnmount(instance, "mmf1"));
    EXPECT_EQ(0u, mfsClose(instance));
  }
  {
    // The first instance is unmounted and closed by now, so this one has to find the volume and
    // the text again through the camera.
    FFS_Instance* instance = mfsCreate(h);
    ASSERT_NE(nullptr, instance);
    ASSERT_EQ(0u, mfsMount(instance, "mmf1"));
    EXPECT_EQ(text, ReadWhole(instance, "mmf1/bad_pixel_list.txt"));
    EXPECT_EQ(0u, mfsUnmount(instance, "mmf1"));
    EXPECT_EQ(0u, mfsClose(instance));
  }
  // Erased cells read 0xFF, so other bytes here show that the volume really starts at the
  // partition's base in flash.
  EXPECT_NE(Bytes(16, 0xFF), camera_->flash().Bytes(kFfsBase, 16));
  // A stray erase of either neighbouring sector would turn its zeros into 0xFF.
  EXPECT_EQ(zeros, camera_->flash().Bytes(kFfsBase - Camera::kSector, Camera::kSector));
  EXPECT_EQ(zeros, camera_->flash().Bytes(kFfsBase + kFfsSize, Camera::kSector));
  EXPECT_TRUE(camera_->violations().empty());
  EXPECT_EQ(0u, camera_->flash().violations());
}

}  // namespace

}  // namespace usb30_ffs_test
