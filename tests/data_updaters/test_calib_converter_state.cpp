// The converter's errors, its choice of the layout record, its definition
// copy and cache, the page object and copies of converters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "data_updaters/CalibDataStructureConverter.h"
#include "data_updaters/SensorModePage.h"
#include "tests/data_updaters/calib_converter_support.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_converter_state_test {

namespace {

using calibtest::Record;
using calibtest::ThrownText;

// Hands back the thrown pointer itself, not a copy of its text, so that a test can compare
// addresses. It takes a plain function pointer, so only lambdas without captures fit. A call that
// throws nothing gives nullptr, and an exception of another type passes through.
const char* ThrownPointer(void (*call)()) {
  try {
    call();
  } catch (const char* text) {
    // The pointer outlives the handler because it points to characters stored elsewhere, not into
    // the exception object.
    return text;
  }
  return nullptr;
}

TEST(CalibErrors, FormattedTextsNameMethodMessageAndDetail) {
  // FormatError reports twice: it returns the text and leaves the same text in CalibErrorText.
  // Both are checked, since callers that only get false back depend on the stored one.
  EXPECT_EQ(CalibDataStructureConverter::FormatError("M", "T", "D"), "M - T (D)");
  EXPECT_EQ(CalibErrorText, "M - T (D)");
  // No detail, no parentheses.
  EXPECT_EQ(CalibDataStructureConverter::FormatError("Method", "message", ""), "Method - message");
  EXPECT_EQ(CalibErrorText, "Method - message");

  // The lambda has no captures, which lets it convert to the function pointer that ThrownPointer
  // takes.
  const char* thrown = ThrownPointer([] { CalibDataStructureConverter::ThrowCDSError("A", "b", "c"); });
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "A - b (c)");
  // The thrown pointer is the buffer of CalibErrorText itself. A handler that needs the text
  // beyond the next error on its thread must copy it.
  EXPECT_EQ(thrown, CalibErrorText.c_str());
}

TEST(CalibErrors, ThrowCDSErrorTakesCopiesOfItsTexts) {
  // The last error's text may be passed back in while it is replaced.
  CalibDataStructureConverter::FormatError("first", "message", "");
  // All three arguments alias the string that is being replaced. Each must still read "first -
  // message" when the new text is put together; building it in place from references would pick up
  // half-written text.
  const std::string text = ThrownText([] {
    CalibDataStructureConverter::ThrowCDSError(CalibErrorText, CalibErrorText, CalibErrorText);
  });
  EXPECT_EQ(text, "first - message - first - message (first - message)");
}

// A caught pointer must survive errors raised on other threads. This holds only while
// CalibErrorText has one instance per thread.
TEST(CalibErrors, EachThreadKeepsItsOwnErrorText) {
  CalibDataStructureConverter c;
  const char* mine = nullptr;
  try {
    c.SetCameraModel("Nope");
  } catch (const char* text) {
    // The bare pointer is kept on purpose. A copied string would pass even if the threads shared
    // one buffer.
    mine = text;
  }
  ASSERT_NE(mine, nullptr);
  // Another thread's errors, long enough to move a shared text's storage.
  std::thread other([] {
    CalibDataStructureConverter d;
    for (int i = 0; i < 50; ++i) {
      // The names grow from 200 to 2160 characters, so a shared string would have to reallocate
      // several times and leave the kept pointer dangling.
      const std::string name(200 + i * 40, 'Q');
      EXPECT_NE(ThrownText([&] { d.SetCameraModel(name.c_str()); }), "");
    }
  });
  // Joining first makes sure that all 50 errors have happened before the kept text is read.
  other.join();
  EXPECT_STREQ(mine, "SetCameraModel - Unknown camera model (Nope)");
}

TEST(CalibLayoutSelection, TheLastMatchingRecordIsCopied) {
  CalibStructureDefinition info;
  // Every byte is set, padding included, because the checks below compare the whole structure with
  // memcmp. The cast to void* keeps compilers from warning about clearing a class type.
  std::memset(static_cast<void*>(&info), 0, sizeof(info));
  // Records 1 and 2 are both TestCam01 (2,0): record 2 is taken.
  ASSERT_TRUE(CalibDataStructureConverter::GetCurrentCalibInfo(&info, "TestCam01", 2, 0));
  // Equal bytes mean equal pointers too: the copy refers to the same field tables and functions as
  // the record in the layout table.
  EXPECT_EQ(std::memcmp(&info, &Record(2), sizeof(info)), 0);
  EXPECT_STREQ(info.cpu_fw_min, "01.80");
  EXPECT_EQ(info.mode_defaults_data, nullptr);

  // Text after the model name is accepted here, while the next test shows that text before it, as
  // in "XTestCam01", is not.
  ASSERT_TRUE(CalibDataStructureConverter::GetCurrentCalibInfo(&info, "TestCam02 b", 2, 1));
  EXPECT_EQ(std::memcmp(&info, &Record(5), sizeof(info)), 0);
  ASSERT_TRUE(CalibDataStructureConverter::GetCurrentCalibInfo(&info, "KVLINE1 BETA", 2, 2));
  EXPECT_EQ(std::memcmp(&info, &Record(12), sizeof(info)), 0);
}

// Two kinds of failure are kept apart. A lookup that finds nothing returns false and leaves a
// text, so a caller can go on, while unusable arguments throw.
TEST(CalibLayoutSelection, AMissLeavesTheRecordAndTheTextWithoutThrowing) {
  // Starting from a real record, not zeros, exposes any write to the output on a miss, even one
  // that only clears it.
  CalibStructureDefinition info = Record(7);
  CalibDataStructureConverter::FormatError("before", "x", "");
  for (const auto& [model, structure, defaults, detail] :
       {std::tuple<const char*, uint8_t, uint8_t, const char*>{"TestCam01", 2, 1, "TestCam01 02.01"},
        {"TestCam02", 3, 0, "TestCam02 03.00"},
        {"XTestCam01", 2, 0, "XTestCam01 02.00"},
        {"Other", 12, 5, "Other 12.05"}}) {
    EXPECT_FALSE(CalibDataStructureConverter::GetCurrentCalibInfo(&info, model, structure, defaults));
    EXPECT_EQ(std::memcmp(&info, &Record(7), sizeof(info)), 0);
    // The detail is the model, then both versions with at least two digits: structure 12 and
    // defaults 5 give "12.05".
    EXPECT_EQ(CalibErrorText, std::string("GetCurrentCalibInfo - CDS definition not available (") + detail + ")");
  }
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetCurrentCalibInfo(nullptr, "TestCam01", 2, 0); }),
            "GetCurrentCalibInfo - Invalid input parameters");
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetCurrentCalibInfo(&info, nullptr, 2, 0); }),
            "GetCurrentCalibInfo - Invalid input parameters");
  // An empty model has a message of its own, apart from the one shared by the two null pointers.
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetCurrentCalibInfo(&info, "", 2, 0); }),
            "GetCurrentCalibInfo - Model name is not defined");
}

// Covers the life of the converter's own record copy: absent at first, created by the first
// update, then left as it is until it is freed, whatever the versions become.
TEST(CalibLayoutSelection, TheDefinitionCopyStaysUntilFreed) {
  CalibDataStructureConverter c;
  EXPECT_EQ(c.CurrentCalibDataDesc(), nullptr);
  c.SetCameraModel("TestCam01");
  c.eeprom_version = 7;  // no layout
  // The lookup fails, yet the copy is already allocated and zeroed. A non-null
  // CurrentCalibDataDesc therefore does not prove that a layout was found.
  EXPECT_FALSE(c.UpdateCurrentCalibDataDesc());
  ASSERT_NE(c.CurrentCalibDataDesc(), nullptr);
  const std::vector<uint8_t> zero(sizeof(CalibStructureDefinition), 0);
  EXPECT_EQ(std::memcmp(c.CurrentCalibDataDesc(), zero.data(), zero.size()), 0);
  // Kept: a second call answers true without a new lookup.
  c.eeprom_version = 1;
  // True means here only that a copy exists. It is still the zeroed one from version 7, so code
  // that changes the model or a version has to free the copy before it updates again.
  EXPECT_TRUE(c.UpdateCurrentCalibDataDesc());
  EXPECT_EQ(std::memcmp(c.CurrentCalibDataDesc(), zero.data(), zero.size()), 0);
  c.FreeCurrentCalibDataDesc();
  EXPECT_EQ(c.CurrentCalibDataDesc(), nullptr);
  // After the free, the lookup really runs, with version 1 and defaults 0, and finds record 0.
  EXPECT_TRUE(c.UpdateCurrentCalibDataDesc());
  EXPECT_EQ(std::memcmp(c.CurrentCalibDataDesc(), &Record(0), sizeof(CalibStructureDefinition)), 0);

  // Without a model the lookup throws, the zeroed copy stays.
  CalibDataStructureConverter empty;
  EXPECT_EQ(ThrownText([&] { empty.UpdateCurrentCalibDataDesc(); }),
            "GetCurrentCalibInfo - Model name is not defined");
  // The allocation comes before the lookup, so even a throw leaves the zeroed copy in place.
  ASSERT_NE(empty.CurrentCalibDataDesc(), nullptr);
  EXPECT_EQ(std::memcmp(empty.CurrentCalibDataDesc(), zero.data(), zero.size()), 0);
}

TEST(CalibConverterState, ANewConverterHoldsNothing) {
  CalibDataStructureConverter c;
  // The texts of a new converter are empty strings, not null, so they can be compared or printed
  // without a check.
  EXPECT_STREQ(c.ModelName(), "");
  EXPECT_STREQ(c.CurrentFirmwareVersion(), "");
  EXPECT_STREQ(c.PreparedFirmwareVersion(), "");
  EXPECT_EQ(c.eeprom_version, 0);
  EXPECT_EQ(c.mode_defaults_version, 0);
  EXPECT_EQ(c.RawDataCache(), nullptr);
  EXPECT_EQ(c.RawDataCacheSize(), 0u);
  EXPECT_TRUE(c.SensorModes().empty());
  EXPECT_EQ(c.CurrentCalibDataDesc(), nullptr);
}

TEST(CalibConverterState, TheCacheIsAllocatedOnceErased) {
  CalibDataStructureConverter c;
  c.AllocateCacheIfNeeded();
  ASSERT_NE(c.RawDataCache(), nullptr);
  EXPECT_EQ(c.RawDataCacheSize(), 65536u);
  // 0xFF in every byte is the erased state of flash and EEPROM memory.
  EXPECT_EQ(calibtest::Cache(c), std::vector<uint8_t>(65536, 0xFF));
  const uint8_t* first = c.RawDataCache();
  // The partition table serves as a marker: it puts 0xCA at offset 0xFE00, where a second erase
  // would bring back 0xFF.
  c.WriteDefaultPartitionTable();
  c.AllocateCacheIfNeeded();
  // An unchanged address shows that pointers into the cache stay good across repeated calls.
  EXPECT_EQ(c.RawDataCache(), first);
  EXPECT_EQ(c.RawDataCache()[0xFE00], 0xCA);  // not erased again
}

TEST(CalibConverterState, CopiesOwnTheirDataAndMovesEmptyTheSource) {
  CalibDataStructureConverter c;
  // Fills every part that a converter owns (cache, pages and record copy) before copying it, so
  // that a shallow copy of any of them would show.
  calibtest::Prepare(c, "TestCam02", "02.00");
  c.AllocateCacheIfNeeded();
  c.LoadSensorModes();
  c.UnpackSensorModesData();
  c.UpdateCurrentCalibDataDesc();

  CalibDataStructureConverter copy(c);
  EXPECT_STREQ(copy.ModelName(), "TestCam02");
  EXPECT_STREQ(copy.CurrentFirmwareVersion(), "02.00");
  EXPECT_EQ(copy.eeprom_version, 2);
  EXPECT_EQ(copy.mode_defaults_version, 1);
  // A different address with equal contents, checked on the next line, means that the buffer was
  // duplicated and is not shared.
  EXPECT_NE(copy.RawDataCache(), c.RawDataCache());
  EXPECT_EQ(calibtest::Cache(copy), calibtest::Cache(c));
  EXPECT_EQ(calibtest::Pages(copy), calibtest::Pages(c));
  ASSERT_NE(copy.CurrentCalibDataDesc(), nullptr);
  EXPECT_NE(copy.CurrentCalibDataDesc(), c.CurrentCalibDataDesc());
  // Changing the copy leaves the original alone.
  copy.SensorModes()[0]->GetUnpackedData()[0].value ^= 1;
  EXPECT_NE(calibtest::Pages(copy), calibtest::Pages(c));

  CalibDataStructureConverter assigned;
  assigned = c;
  EXPECT_EQ(calibtest::Pages(assigned), calibtest::Pages(c));

  // The cache is saved first, because the move takes it away from the source.
  const std::vector<uint8_t> cache = calibtest::Cache(c);
  CalibDataStructureConverter moved(std::move(c));
  EXPECT_EQ(calibtest::Cache(moved), cache);
  EXPECT_EQ(moved.SensorModes().size(), 128u);
  // The moved-from state is part of what is promised here: no cache and no pages, so nothing stays
  // owned by two converters.
  EXPECT_EQ(c.RawDataCache(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(c.SensorModes().empty());  // NOLINT(bugprone-use-after-move)

  // A holder's template: an empty converter copied into a context.
  const CalibDataStructureConverter empty_template;
  // Copying has to cope with a source that has no cache, and must leave the new one without a
  // cache as well.
  CalibDataStructureConverter from_template = empty_template;
  EXPECT_EQ(from_template.RawDataCache(), nullptr);
  EXPECT_TRUE(from_template.SensorModes().empty());
}

TEST(SensorModePageBuffers, AllocationZeroFillsAndFreeingResets) {
  SensorModePage page;
  // A page starts out marked as packed even though it has no buffers yet, so the flag says nothing
  // about whether data is present.
  EXPECT_EQ(page.IsPacked(), 1);
  EXPECT_EQ(page.GetPackedData(), nullptr);
  EXPECT_EQ(page.GetUnpackedData(), nullptr);
  EXPECT_EQ(page.GetPackedSize(), 0u);
  EXPECT_EQ(page.GetUnpackedSize(), 0u);
  EXPECT_EQ(page.GetPageIndex(), 0u);

  // Both sizes are in bytes. 48 bytes hold two field definitions of 24 bytes each: two 32-bit
  // numbers and two 64-bit pointers.
  page.AllocateBuffers(128, 48);
  ASSERT_NE(page.GetPackedData(), nullptr);
  ASSERT_NE(page.GetUnpackedData(), nullptr);
  EXPECT_EQ(page.GetPackedSize(), 128u);
  EXPECT_EQ(page.GetUnpackedSize(), 48u);
  EXPECT_EQ(std::vector<uint8_t>(page.GetPackedData(), page.GetPackedData() + 128),
            std::vector<uint8_t>(128, 0));
  // The second entry is the last one in the 48 bytes, so this shows that zeroing reaches the end
  // of the list.
  EXPECT_EQ(page.GetUnpackedData()[1].attributes, 0u);
  EXPECT_EQ(page.GetUnpackedData()[1].name, nullptr);

  page.FreeBuffers();
  EXPECT_EQ(page.GetPackedData(), nullptr);
  EXPECT_EQ(page.GetUnpackedData(), nullptr);
  EXPECT_EQ(page.GetPackedSize(), 0u);
  EXPECT_EQ(page.GetUnpackedSize(), 0u);
}

TEST(SensorModePageBuffers, SetDataChecksPointerSizeAndBufferInOrder) {
  SensorModePage page;
  const std::vector<uint8_t> bytes(129, 0xAB);
  // The size is wrong too, since the page has no buffer yet. The message shows that the pointer is
  // checked first.
  EXPECT_EQ(ThrownText([&] { page.SetPackedData(nullptr, 1); }), "SetPackedData - Invalid data pointer.");
  // Without buffers the page's size is 0, so even one byte is too many and the size check answers
  // before anything is copied.
  EXPECT_EQ(ThrownText([&] { page.SetPackedData(bytes.data(), 1); }), "SetPackedData - Invalid data size.");
  EXPECT_EQ(ThrownText([&] { page.SetUnPackedData(nullptr, 1); }),
            "SetUnPackedData - Invalid data pointer.");
  EXPECT_EQ(ThrownText([&] { page.SetUnPackedData(bytes.data(), 1); }),
            "SetUnPackedData - Invalid data size.");
  EXPECT_EQ(ThrownText([&] { page.ReAllocUnapckedDataBuffer(48); }),
            "ReAllocUnapckedDataBuffer - Unpacked data buffer was not allocated");

  page.AllocateBuffers(128, 48);
  // Moves the flag away from its initial 1, so that a setter which marks the page would be noticed
  // at the end.
  page.SetPacked(0);
  page.SetPackedData(bytes.data(), 128);  // equal to the size: accepted
  EXPECT_EQ(page.GetPackedData()[127], 0xAB);
  // One byte more than the buffer is refused. The source has 129 bytes, so the call itself stays
  // within its own data.
  EXPECT_EQ(ThrownText([&] { page.SetPackedData(bytes.data(), 129); }), "SetPackedData - Invalid data size.");
  EXPECT_EQ(ThrownText([&] { page.SetPackedData(bytes.data(), 0); }), "SetPackedData - Invalid data size.");
  const CalibFieldDefinition fields[2] = {{0x1010, 7, "a", "b"}, {0x2008, 9, "c", "d"}};
  page.SetUnPackedData(fields, 48);
  EXPECT_EQ(page.GetUnpackedData()[1].value, 9u);
  // The size must be refused before copying: 49 bytes would overrun both the page's list and the
  // two-entry array.
  EXPECT_EQ(ThrownText([&] { page.SetUnPackedData(fields, 49); }), "SetUnPackedData - Invalid data size.");
  EXPECT_EQ(page.IsPacked(), 0);  // not changed by either
}

TEST(SensorModePageBuffers, ReallocationLeavesAZeroedListOfTheNewSize) {
  SensorModePage page;
  page.AllocateBuffers(128, 48);
  const CalibFieldDefinition fields[2] = {{0x1010, 7, "a", "b"}, {0x2008, 9, "c", "d"}};
  page.SetUnPackedData(fields, 48);
  // Reallocating drops the old entries and does not carry them over. Whoever needs them must save
  // them first; 96 bytes are four entries, all blank afterwards.
  page.ReAllocUnapckedDataBuffer(96);
  EXPECT_EQ(page.GetUnpackedSize(), 96u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(page.GetUnpackedData()[i].attributes, 0u);
    EXPECT_EQ(page.GetUnpackedData()[i].value, 0u);
    EXPECT_EQ(page.GetUnpackedData()[i].name, nullptr);
  }
  // Shrinking follows the same rule, even though the first entry would still fit.
  page.ReAllocUnapckedDataBuffer(24);
  EXPECT_EQ(page.GetUnpackedSize(), 24u);
  EXPECT_EQ(page.GetUnpackedData()[0].value, 0u);
}

}  // namespace

}  // namespace calib_converter_state_test
