// The bootloader image table: lookup, checksum, consistency check, the
// bootloader decision and the build step that embeds the images.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/firmware_binaries.h"
#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "tests/Libs/firmware/update/fw_update_lib/fw_test_support.h"
#include "tests/support/generator_cases.h"
#include "tests/support/temp_dir.h"

namespace {

using fwtest::Bytes;

// The addresses are compared, so the lookup has to hand out the table's own row. Rows 4 and 5 are
// not the first of any type asked for here, and type 6 (row 6) comes before type 5 (row 7), so a
// row number can't be worked out from a type.
TEST(FirmwareBinaries, LookupGivesTheFirstRowOfAType) {
  struct Case {
    uint32_t type;
    size_t row;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{4, 3}, Case{6, 6}, Case{5, 7}}) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(&FindFirmwareBinary(c.type), &firmware_binaries[c.row]);
  }
  // 0 and 7 lie just outside the types 1 to 6, and 0x30161 is the version of row 3, so a version
  // passed as a type is refused too.
  for (uint32_t missing : {0u, 7u, 0x30161u}) {
    SCOPED_TRACE(missing);
    try {
      FindFirmwareBinary(missing);
      ADD_FAILURE() << "found";
    } catch (const FW_Exception& e) {
      EXPECT_STREQ(e.what(), "Firmware binary not found for given type");
    }
  }
}

// For each byte the sum is shifted left by one and XORed with the byte, keeping 16 bits: 0x01,
// 0x02 gives (0x01 << 1) ^ 0x02 = 0. Sixteen bytes of 0x01 set all 16 bits, and a seventeenth
// pushes the oldest bit out and leaves 0xFFFF. A null pointer is accepted with size 0.
TEST(FirmwareBinaries, ChecksumShiftsAndXorsIn16Bits) {
  const Bytes one = {0x01};
  const Bytes two = {0x01, 0x02};
  const Bytes seventeen(17, 0x01);
  EXPECT_EQ(FirmwareBinaryChecksum(one.data(), one.size()), 0x0001);
  EXPECT_EQ(FirmwareBinaryChecksum(two.data(), two.size()), 0x0000);
  EXPECT_EQ(FirmwareBinaryChecksum(seventeen.data(), seventeen.size()), 0xFFFF);
  EXPECT_EQ(FirmwareBinaryChecksum(nullptr, 0), 0x0000);
  // A byte 16 or more places before the end is shifted out entirely.
  Bytes early_change = seventeen;
  early_change[0] = 0xFF;
  EXPECT_EQ(FirmwareBinaryChecksum(early_change.data(), early_change.size()), 0xFFFF);
}

TEST(FirmwareBinaries, EveryRowHasAnImageOfItsOwnWithItsSizeAndChecksum) {
  for (size_t i = 0; i < kFirmwareBinaryCount; ++i) {
    SCOPED_TRACE(i);
    const FirmwareBinary& row = firmware_binaries[i];
    ASSERT_NE(row.image, nullptr);
    EXPECT_EQ(FirmwareBinaryChecksum(row.image, row.size), row.checksum);
    // Comparing with the earlier rows covers each pair once and finds two rows that share one
    // array, which matching checksums would not reveal.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(row.image, firmware_binaries[j].image);
  }
  EXPECT_EQ(firmware_binaries[6].size, 639u);
  EXPECT_EQ(firmware_binaries[1].flash_offset, 0xEE00u);
}

TEST(FirmwareBinaries, CheckPassesTheBuiltTable) {
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(CheckFirmwareBinaries());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Checksum of all 8 firmwares are OK\n");
}

TEST(FirmwareBinaries, ACorruptedImageFailsTheCheckAtTheFirstBadRow) {
  // The copied rows still point at the shared images, so the two images to be changed are copied
  // as well and the global table stays intact. Both byte vectors must outlive the check, because
  // the rows hold plain pointers into them.
  std::vector<FirmwareBinary> rows(firmware_binaries, firmware_binaries + kFirmwareBinaryCount);
  Bytes row3(rows[3].image, rows[3].image + rows[3].size);
  Bytes row5(rows[5].image, rows[5].image + rows[5].size);
  // Only the last 16 bytes reach the 16-bit checksum (each byte is shifted
  // out after 16 more), so the changes go there.
  row3[row3.size() - 1] ^= 0x01;
  // Fifteen bytes follow this one, so its flipped bit 0 ends in bit 15 and changes the checksum by
  // 0x8000. One byte earlier, the flip would be lost.
  row5[row5.size() - 16] ^= 0x01;
  rows[3].image = row3.data();
  rows[5].image = row5.data();
  const uint16_t computed = FirmwareBinaryChecksum(row3.data(), row3.size());
  ASSERT_NE(computed, rows[3].checksum);
  char expected[160];
  std::snprintf(expected, sizeof(expected),
                "Checksum of firmware type 4, version 0x30161 calculated 0x%04x is different "
                "than real binary\n",
                computed);

  testing::internal::CaptureStdout();
  std::string error;
  try {
    CheckFirmwareBinaries(rows.data(), rows.size());
  } catch (const FW_Exception& e) {
    error = e.what();
  }
  // Row 5 is corrupt too, yet only the text for row 3 is expected: the check has to throw at the
  // first mismatch.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(error,
            "Firmware checksum error. Please update version and cheksum in structure "
            "firmware_binaries");
}

TEST(FirmwareBinaries, BootloaderUpdateIsNeverNeeded) {
  BootloaderState fresh;
  EXPECT_EQ(fresh.current_version, 0u);
  EXPECT_EQ(fresh.auxiliary_version, 0u);
  EXPECT_EQ(fresh.required_type, 1u);
  EXPECT_EQ(fresh.model_id, 0u);
  BootloaderState old_version{0x30001, 0, 3, 142};
  BootloaderState no_bootloader{0, 0, 5, 7};
  for (const BootloaderState& state : {fresh, old_version, no_bootloader}) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(IsBootloaderUpdateNeeded(state));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Bootloader updating is disabled. Not needed.\n");
  }
}

// The build step that embeds the images, run on a list of our own.
class BootloaderGenerator : public testing::Test {
 protected:
  // Runs the generator with the project's table and a list in the temp
  // folder; returns its exit status and keeps its output header.
  int Generate(const std::string& list) {
    // RowBytes reads header_path_, so Generate must run before it. The command goes through a
    // shell for the redirection, which is why each path is quoted.
    const std::string list_path = dir_.File("bootloaders.txt", list);
    header_path_ = dir_.Path("out.gen.h");
    return fwtest::Run(fwtest::Quoted(KV_PYTHON3) + " " + fwtest::Quoted(KV_FW_BINARIES_TOOL) +
                       " " + fwtest::Quoted(KV_FW_BINARIES_DEF) + " " + fwtest::Quoted(list_path) +
                       " " + fwtest::Quoted(header_path_) + " 2>" +
                       fwtest::Quoted(dir_.Path("stderr.txt")));
  }
  // A file that can't be opened gives an empty string, not an error.
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The bytes of one row's array in the generated header.
  Bytes RowBytes(size_t row) {
    // The match keeps iterators into this string, so it must stay a named local; searching a
    // temporary would leave them dangling.
    const std::string header = Read(header_path_);
    const std::regex array("kBootloaderImage" + std::to_string(row) + R"(\[\d+\] = \{([^}]*)\})");
    std::smatch match;
    // No bytes are returned when the array is not found, which the callers notice as a wrong size
    // or content.
    if (!std::regex_search(header, match, array)) return {};
    Bytes bytes;
    const std::string body = match[1];
    // Only upper-case digits match, so a generator that wrote 0xab would make bytes vanish from
    // the result.
    const std::regex byte("0x([0-9A-F]{2})");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), byte);
         it != std::sregex_iterator(); ++it) {
      bytes.push_back(static_cast<uint8_t>(std::stoi((*it)[1], nullptr, 16)));
    }
    return bytes;
  }
  // Row 0 names the given file, and rows 1 to 7 name files that the tests do not create,
  // "absent1.bin" to "absent7.bin".
  static std::string List(const std::string& row0_file) {
    std::string list = "# test list\n0 " + row0_file + "\n";
    for (int row = 1; row < 8; ++row) {
      list += std::to_string(row) + " absent" + std::to_string(row) + ".bin\n";
    }
    return list;
  }

  kvtest::TempDir dir_{"fw_gen"};
  std::string header_path_;
};

TEST_F(BootloaderGenerator, EmbedsAnInstalledImageAndPlaceholdersForTheRest) {
  // Row 0: type 1, checksum 0x52EF, 511 bytes.
  Bytes image = fwtest::Pattern(511, 71);
  dir_.File("row0.bin", fwtest::AsText(image));
  ASSERT_EQ(Generate(List("row0.bin")), 0) << Read(dir_.Path("stderr.txt"));
  EXPECT_EQ(RowBytes(0), image);
  // Both arrays are indexed by row; entry 0 is a filler, since row 0 holds the real image compared
  // above.
  const uint16_t placeholder_checksums[] = {0,      0x37C4, 0x51EF, 0x3704,
                                            0x51EF, 0x3704, 0x51EF, 0x51EF};
  const size_t sizes[] = {0, 512, 511, 512, 511, 512, 639, 639};
  for (size_t row = 1; row < 8; ++row) {
    SCOPED_TRACE(row);
    const Bytes placeholder = RowBytes(row);
    ASSERT_EQ(placeholder.size(), sizes[row]);
    EXPECT_EQ(FirmwareBinaryChecksum(placeholder.data(), placeholder.size()),
              placeholder_checksums[row]);
  }
}

TEST_F(BootloaderGenerator, RefusesAnImageOfTheWrongSizeAndAnIncompleteList) {
  // Both lists run in one interpreter, each in a folder of its own.
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_FW_BINARIES_TOOL, "fw_gen");
  kvtest::GeneratorCases::Case& wrong_size = runs.Add();
  // One byte more than the 511 that row 0 needs.
  wrong_size.File("row0.bin", fwtest::AsText(fwtest::Pattern(512, 72)));
  wrong_size.Arguments({KV_FW_BINARIES_DEF, wrong_size.File("bootloaders.txt", List("row0.bin")),
                        wrong_size.Path("out.gen.h")});
  kvtest::GeneratorCases::Case& incomplete = runs.Add();
  // Only rows 0 and 1 of the eight are listed, so the generator has to stop with status 1.
  incomplete.Arguments({KV_FW_BINARIES_DEF, incomplete.File("bootloaders.txt", "0 a.bin\n1 b.bin\n"),
                        incomplete.Path("out.gen.h")});
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();

  EXPECT_EQ(outcomes[0].status, 1) << outcomes[0].errors;
  EXPECT_NE(outcomes[0].errors.find("row 0 needs 511"), std::string::npos) << outcomes[0].errors;

  EXPECT_EQ(outcomes[1].status, 1) << outcomes[1].errors;
  EXPECT_NE(outcomes[1].errors.find("missing"), std::string::npos) << outcomes[1].errors;
}

}  // namespace
