// The NOR chip of the fake hardware kit that the flash file system tests run
// on: its cell rules, its own checks, counters, power cuts and images.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/temp_dir.h"

namespace nor_flash_test {

namespace {

using kvtest::NorFlash;
using kvtest::NorTear;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 0x1000;

TEST(NorFlashChip, ErasesToFFAndProgramsOnlyClearBits) {
  NorFlash flash(4 * kBlock, kBlock);
  EXPECT_EQ(flash.Bytes(0, 4 * kBlock), Bytes(4 * kBlock, 0xFF));
  ASSERT_TRUE(flash.Program(0x10, Bytes{0xF0, 0x0F, 0x00}.data(), 3));
  ASSERT_TRUE(flash.Program(0x10, Bytes{0xC0, 0x0F, 0x00}.data(), 3));  // clears more bits only
  EXPECT_EQ(flash.Bytes(0x10, 3), (Bytes{0xC0, 0x0F, 0x00}));
  ASSERT_TRUE(flash.Erase(0, kBlock));
  EXPECT_EQ(flash.Bytes(0x10, 3), Bytes(3, 0xFF));
  EXPECT_EQ(flash.programs(), 2u);
  EXPECT_EQ(flash.erases(), 1u);
  EXPECT_EQ(flash.operations(), 3u);
  EXPECT_EQ(flash.violations(), 0u);
}

TEST(NorFlashChip, ErasesAreCountedPerBlock) {
  NorFlash flash(4 * kBlock, kBlock);
  ASSERT_TRUE(flash.Erase(kBlock, 2 * kBlock));
  ASSERT_TRUE(flash.Erase(2 * kBlock, kBlock));
  EXPECT_EQ(flash.erase_count(0), 0u);
  EXPECT_EQ(flash.erase_count(1), 1u);
  EXPECT_EQ(flash.erase_count(2), 2u);
  EXPECT_EQ(flash.erase_count(3), 0u);
  EXPECT_EQ(flash.erases(), 2u);
}

TEST(NorFlashChip, OwnCheckTripsOnAProgramThatWouldRaiseABit) {
  NorFlash flash(kBlock, kBlock);
  ASSERT_TRUE(flash.Program(0x20, Bytes{0x0F}.data(), 1));
  EXPECT_NONFATAL_FAILURE(flash.Program(0x20, Bytes{0x1F}.data(), 1),
                          "program would raise bits at 0x20 (cell 0x0F, data 0x1F)");
  EXPECT_EQ(flash.At(0x20), 0x0F);  // the part ANDs, as real cells do
  EXPECT_EQ(flash.violations(), 1u);
}

TEST(NorFlashChip, OwnCheckTripsOnAMisalignedErase) {
  NorFlash flash(2 * kBlock, kBlock);
  ASSERT_TRUE(flash.Program(0, Bytes{0x00}.data(), 1));
  bool result = true;
  EXPECT_NONFATAL_FAILURE(result = flash.Erase(0x10, kBlock), "not block aligned");
  EXPECT_FALSE(result);
  EXPECT_EQ(flash.At(0), 0x00);
  EXPECT_EQ(flash.erases(), 0u);
}

TEST(NorFlashChip, OutOfRangeOperationsAreRefused) {
  NorFlash flash(kBlock, kBlock);
  uint8_t byte = 0;
  EXPECT_FALSE(flash.Read(kBlock, &byte, 1));
  EXPECT_FALSE(flash.Program(kBlock - 1, Bytes{0, 0}.data(), 2));
  EXPECT_FALSE(flash.Program(UINT64_MAX, Bytes{0}.data(), 1));
  EXPECT_FALSE(flash.Erase(kBlock, kBlock));
  EXPECT_TRUE(flash.Read(kBlock, &byte, 0));
  EXPECT_EQ(flash.operations(), 0u);
}

// After the cut every program and erase is refused and changes nothing;
// reads see the frozen cells; power back on, the chip works again.
TEST(NorFlashChip, OwnCheckTripsOnAProgramAfterTheCut) {
  NorFlash flash(2 * kBlock, kBlock);
  flash.CutPowerAfter(2);
  EXPECT_TRUE(flash.Program(0, Bytes{0x11}.data(), 1));
  EXPECT_TRUE(flash.powered());
  EXPECT_TRUE(flash.Program(1, Bytes{0x22}.data(), 1));  // the second: the last to land
  EXPECT_FALSE(flash.powered());
  EXPECT_FALSE(flash.Program(2, Bytes{0x33}.data(), 1));
  EXPECT_FALSE(flash.Erase(0, kBlock));
  EXPECT_EQ(flash.refused_without_power(), 2u);
  EXPECT_EQ(flash.operations(), 2u);
  EXPECT_EQ(flash.Bytes(0, 3), (Bytes{0x11, 0x22, 0xFF}));
  uint8_t frozen[2] = {0, 0};
  EXPECT_TRUE(flash.Read(0, frozen, 2));
  EXPECT_EQ(frozen[1], 0x22);

  flash.PowerOn();
  EXPECT_TRUE(flash.Program(2, Bytes{0x33}.data(), 1));
  EXPECT_EQ(flash.At(2), 0x33);
}

TEST(NorFlashChip, CutAtOnceRefusesTheNextOperation) {
  NorFlash flash(kBlock, kBlock);
  flash.CutPowerAfter(0);
  EXPECT_FALSE(flash.Erase(0, kBlock));
  EXPECT_EQ(flash.erase_count(0), 0u);
  EXPECT_EQ(flash.refused_without_power(), 1u);
}

TEST(NorFlashChip, ARefusedOperationChangesNothingAndTheChipWorksOn) {
  NorFlash flash(2 * kBlock, kBlock);
  ASSERT_TRUE(flash.Program(0, Bytes{0x0F}.data(), 1));
  flash.RefuseAfter(2);
  EXPECT_TRUE(flash.refusal_pending());
  EXPECT_TRUE(flash.Program(1, Bytes{0x11}.data(), 1));
  EXPECT_FALSE(flash.Program(2, Bytes{0x22}.data(), 1));  // the second: refused
  EXPECT_FALSE(flash.refusal_pending());
  EXPECT_TRUE(flash.powered());
  EXPECT_TRUE(flash.Program(3, Bytes{0x33}.data(), 1));
  EXPECT_EQ(flash.Bytes(0, 4), (Bytes{0x0F, 0x11, 0xFF, 0x33}));
  EXPECT_EQ(flash.refused_with_power(), 1u);
  EXPECT_EQ(flash.refused_without_power(), 0u);

  flash.RefuseAfter(1);
  EXPECT_FALSE(flash.Erase(0, kBlock));  // an erase that does not take
  EXPECT_EQ(flash.Bytes(0, 4), (Bytes{0x0F, 0x11, 0xFF, 0x33}));
  EXPECT_TRUE(flash.Erase(0, kBlock));
  EXPECT_EQ(flash.Bytes(0, 4), Bytes(4, 0xFF));

  flash.RefuseAfter(1, NorTear::Prefix(1));  // a refused program that half took
  EXPECT_FALSE(flash.Program(0, Bytes{0x00, 0x00}.data(), 2));
  EXPECT_EQ(flash.Bytes(0, 2), (Bytes{0x00, 0xFF}));
  EXPECT_EQ(flash.refused_with_power(), 3u);
  EXPECT_EQ(flash.violations(), 0u);
}

TEST(NorFlashChip, ARunOfRefusedOperationsEndsAndTheChipWorksOn) {
  NorFlash flash(2 * kBlock, kBlock);
  flash.RefuseAfter(2, NorTear::Prefix(0), 3);  // the second, third and fourth
  EXPECT_TRUE(flash.Program(0, Bytes{0x10}.data(), 1));
  EXPECT_FALSE(flash.Program(1, Bytes{0x11}.data(), 1));
  EXPECT_TRUE(flash.refusal_pending());
  EXPECT_FALSE(flash.Erase(0, kBlock));
  EXPECT_FALSE(flash.Program(2, Bytes{0x12}.data(), 1));
  EXPECT_FALSE(flash.refusal_pending());
  EXPECT_TRUE(flash.Program(3, Bytes{0x13}.data(), 1));
  EXPECT_EQ(flash.Bytes(0, 4), (Bytes{0x10, 0xFF, 0xFF, 0x13}));
  EXPECT_EQ(flash.refused_with_power(), 3u);

  flash.RefuseAfter(1, NorTear::Prefix(0), 2);
  flash.CutPowerAfter(1);  // the cut comes first: no refusal is left after it
  EXPECT_TRUE(flash.Program(4, Bytes{0x14}.data(), 1));
  EXPECT_FALSE(flash.refusal_pending());
  EXPECT_EQ(flash.refused_with_power(), 3u);
  EXPECT_EQ(flash.violations(), 0u);
}

TEST(NorFlashChip, TornProgramLandsAPrefixOrPartOfItsBits) {
  struct Case {
    NorTear tear;
    Bytes expected;
  };
  const Bytes data = {0x00, 0x0F, 0xF0, 0x3C};
  const std::vector<Case> cases = {
      {NorTear::Prefix(2), {0x00, 0x0F, 0xFF, 0xFF}},
      {NorTear::Prefix(0), {0xFF, 0xFF, 0xFF, 0xFF}},
      {NorTear::Bits(0x81), {0x7E, 0x7F, 0xFE, 0x7E}},
  };
  for (const Case& c : cases) {
    NorFlash torn(kBlock, kBlock);
    torn.CutPowerAfter(1, c.tear);
    EXPECT_FALSE(torn.Program(0x40, data.data(), data.size()));  // power died during it
    EXPECT_EQ(torn.Bytes(0x40, 4), c.expected);
    EXPECT_FALSE(torn.powered());
    EXPECT_EQ(torn.programs(), 1u);
  }
  // Random tearing lands a subset of the bits: never a bit the program would
  // not clear, and every cleared bit is one it would.
  for (uint32_t seed = 0; seed < 16; ++seed) {
    NorFlash torn(kBlock, kBlock);
    torn.CutPowerAfter(1, NorTear::Random(seed));
    torn.Program(0x40, data.data(), data.size());
    const Bytes got = torn.Bytes(0x40, 4);
    for (size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(got[i] & data[i], data[i]) << seed;  // never below the full program
    }
  }
}

TEST(NorFlashChip, TornEraseLeavesTheBlockPartlyErased) {
  NorFlash flash(2 * kBlock, kBlock);
  const Bytes zeros(2 * kBlock, 0x00);
  ASSERT_TRUE(flash.Program(0, zeros.data(), zeros.size()));
  flash.CutPowerAfter(1, NorTear::Prefix(100));
  EXPECT_FALSE(flash.Erase(0, kBlock));
  EXPECT_EQ(flash.Bytes(0, 100), Bytes(100, 0xFF));
  EXPECT_EQ(flash.Bytes(100, kBlock - 100), Bytes(kBlock - 100, 0x00));
  EXPECT_EQ(flash.At(kBlock), 0x00);  // the next block is untouched
  EXPECT_EQ(flash.erase_count(0), 1u);

  NorFlash bits(kBlock, kBlock);
  ASSERT_TRUE(bits.Program(0, Bytes(kBlock, 0x00).data(), kBlock));
  bits.CutPowerAfter(1, NorTear::Bits(0x0F));
  EXPECT_FALSE(bits.Erase(0, kBlock));
  EXPECT_EQ(bits.Bytes(0, kBlock), Bytes(kBlock, 0x0F));
}

TEST(NorFlashChip, ImagesSaveLoadTruncateAndFlip) {
  kvtest::TempDir dir("nor");
  const std::string path = dir.Path("image.bin");
  NorFlash flash(2 * kBlock, kBlock);
  ASSERT_TRUE(flash.Program(0x100, Bytes{0x12, 0x34}.data(), 2));
  ASSERT_TRUE(flash.Program(kBlock + 5, Bytes{0x56}.data(), 1));
  ASSERT_TRUE(flash.SaveImage(path));

  NorFlash copy(2 * kBlock, kBlock);
  uint64_t loaded = 0;
  ASSERT_TRUE(copy.LoadImage(path, &loaded));
  EXPECT_EQ(loaded, 2u * kBlock);
  EXPECT_EQ(copy.Bytes(0, 2 * kBlock), flash.Bytes(0, 2 * kBlock));

  // A truncated image: what is missing reads erased.
  ASSERT_TRUE(NorFlash::TruncateFile(path, kBlock));
  NorFlash shorter(2 * kBlock, kBlock);
  shorter.Put(kBlock + 5, Bytes{0x00}.data(), 1);
  ASSERT_TRUE(shorter.LoadImage(path, &loaded));
  EXPECT_EQ(loaded, uint64_t{kBlock});
  EXPECT_EQ(shorter.Bytes(0x100, 2), (Bytes{0x12, 0x34}));
  EXPECT_EQ(shorter.At(kBlock + 5), 0xFF);

  copy.FlipBit(0x100, 0);
  EXPECT_EQ(copy.At(0x100), 0x13);
  copy.FlipBit(0x100, 7);
  EXPECT_EQ(copy.At(0x100), 0x93);
  EXPECT_FALSE(copy.LoadImage(dir.Path("missing.bin")));
}

}  // namespace

}  // namespace nor_flash_test
