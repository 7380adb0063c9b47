// The partition-table XML in the flash and the flash self-test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Layers/FAL/FAL_KV_Flash_SimulationTest.h"
#include "tests/Layers/FAL/fal_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using kvtest::FlashCamera;
using kvtest::PartitionSpec;
using kvtest::Pattern;

// Runs xmllint --noout on the text; true when it accepts it.
bool XmlLintAccepts(const std::string& text) {
  // dir has to stay in scope until xmllint has returned, because the file the command names lies
  // in that directory.
  kvtest::TempDir dir("fal_xml");
  std::string file = dir.File("table.xml", text);
  // --noout keeps xmllint from printing the parsed tree, so its exit status is the whole answer:
  // zero for well-formed text. The single quotes hold the path together if it contains spaces.
  std::string command = "xmllint --noout '" + file + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// The shell's own lookup decides, without running xmllint. On a machine that lacks the tool, the
// caller skips the lint step and still checks the text with plain searches.
bool HaveXmlLint() { return std::system("command -v xmllint >/dev/null 2>&1") == 0; }

TEST(FalPartitionXml, RewrittenTablePassesXmllintAndHoldsTheNewSize) {
  // The values after the name are id, base offset, saved size, maximum size and flags. <format>
  // and <checksum> are planted as elements the writer does not carry over, one at table level and
  // one inside a partition.
  std::string table = "<partitions_table>\n  <format>2</format>\n" +
                      kvtest::PartitionXml({"cpu", 101, 0x400000, 0, 0x100000, 1},
                                           "    <checksum>1234</checksum>\n") +
                      kvtest::PartitionXml({"user_id", 401, 0x500000, 0x10, 0x10000, 0}) +
                      "</partitions_table>\n";
  FlashCamera camera(table);
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_1), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(101), GC_ERR_SUCCESS);
  // The write triggers the rewrite of the table. 0x1234 bytes fit in the 0x100000 allowed, and
  // that length must replace the saved size of 0 the table began with.
  ASSERT_EQ(camera.Write(Pattern(0x1234, 1)), GC_ERR_SUCCESS);

  std::string text = camera.TableText();
  ASSERT_FALSE(text.empty());
  if (HaveXmlLint()) {
    EXPECT_TRUE(XmlLintAccepts(text)) << text;
  }
  EXPECT_EQ(text.find("<format>"), std::string::npos) << "unknown elements are dropped";
  EXPECT_EQ(text.find("<checksum>"), std::string::npos);
  EXPECT_NE(text.find("<saved_data_size>0x1234</saved_data_size>"), std::string::npos) << text;
  EXPECT_NE(text.find("<base_offset>0x400000</base_offset>"), std::string::npos);
  // Every partition carries its sector size and memory type, in order.
  size_t name = text.find("<name>user_id</name>");
  // Each search starts at the user_id name, so the elements of the cpu partition before it cannot
  // match. If the name is missing, the searches start at npos and find nothing, and the assertion
  // below reports it. The memory_type tag is searched without its closing bracket, so the form of
  // an empty element does not matter.
  size_t sector = text.find("<sector_size>0x0</sector_size>", name);
  size_t flags = text.find("<flags>0x0</flags>", name);
  size_t memory = text.find("<memory_type", name);
  ASSERT_NE(name, std::string::npos);
  EXPECT_LT(name, sector);
  EXPECT_LT(sector, flags);
  EXPECT_LT(flags, memory);
  // Numbers are written with a lower-case 0x prefix throughout the text, not just in the elements
  // checked above.
  EXPECT_EQ(text.find("0X"), std::string::npos);
}

TEST(FalPartitionXml, ElementsAreReadIntoTheRecord) {
  // The first partition gives both optional elements, the second gives neither, so one table
  // covers explicit values and defaults.
  std::string table = "<partitions_table>\n" +
                      kvtest::PartitionXml({"data", 1001, 0xA00000, 0x100, 0x200000, 2},
                                           "    <sector_size>0x200</sector_size>\n"
                                           "    <memory_type>eMMC</memory_type>\n") +
                      kvtest::PartitionXml({"bare", 402, 0x300000, 0, 0x10000, 0}) +
                      "</partitions_table>";
  FlashCamera camera(table);
  KVPAF_PartitionRecord record{};
  ASSERT_EQ(KVPAF_GetPartitionInfo(&camera.partitions, 1001, &record), GC_ERR_SUCCESS);
  EXPECT_STREQ(record.name, "data");
  EXPECT_EQ(record.base_offset, 0xA00000u);
  EXPECT_EQ(record.saved_data_size, 0x100u);
  EXPECT_EQ(record.maximum_size, 0x200000u);
  EXPECT_EQ(record.sector_size, 0x200u);
  EXPECT_EQ(record.flags, 2u);
  EXPECT_STREQ(record.memory_type, "eMMC");
  ASSERT_EQ(KVPAF_GetPartitionInfo(&camera.partitions, 402, &record), GC_ERR_SUCCESS);
  // record still held 0x200 and "eMMC" from the lookup before. Zero and the empty string therefore
  // show that a lookup overwrites the fields whose elements are absent.
  EXPECT_EQ(record.sector_size, 0u);
  EXPECT_STREQ(record.memory_type, "");
  EXPECT_EQ(KVPAF_GetPartitionInfo(&camera.partitions, 999, &record), GC_ERR_INVALID_ID);
}

TEST(FalPartitionXml, TableEndingInTheSecondBlockIsFoundAfterTwoReads) {
  std::string table = "<partitions_table>\n" +
                      kvtest::PartitionXml({"a", 401, 0x300000, 0, 0x10000, 0}) +
                      kvtest::PartitionXml({"b", 402, 0x310000, 0, 0x10000, 0}) +
                      kvtest::PartitionXml({"c", 403, 0x320000, 0, 0x10000, 0}) +
                      "</partitions_table>";
  // These bounds guard the premise: the closing tag has to lie beyond the first 512 bytes and
  // within the second 512. If PartitionXml changes its layout, the test stops here instead of
  // failing on a puzzling read count.
  ASSERT_GT(table.size(), 512u);
  ASSERT_LT(table.size(), 1024u);
  FlashCamera camera(table);  // erased flash (0xFF) follows the text
  // Taken after construction, so that only reads made by the lookup count. The table is loaded by
  // the first Select, not when the camera is set up.
  int reads_before = camera.flash.read_calls;
  ASSERT_EQ(camera.Select(403), GC_ERR_SUCCESS);
  // The first read ends in the middle of the table and the second brings the closing tag. Loading
  // stops there and does not go on through the erased flash.
  EXPECT_EQ(camera.flash.read_calls - reads_before, 2);
}

TEST(FalPartitionXml, OnlyTheFirstTenPartitionsAreLoaded) {
  std::vector<PartitionSpec> layout;
  // Ids run from 3000 to 3011 and the offsets step by the maximum size, so no two partitions
  // overlap.
  for (uint32_t i = 0; i < 12; ++i) layout.push_back({"p", 3000 + i, 0x100000 + i * 0x10000, 0, 0x10000, 0});
  FlashCamera camera(kvtest::TableXml(layout));
  // 3009 is the tenth partition and 3010 the eleventh. The surplus entries are dropped without
  // spoiling the first ten.
  EXPECT_EQ(camera.Select(3009), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.partitions.partition_table->count, 10);
  EXPECT_EQ(camera.Select(3010), GC_ERR_INVALID_ID);
}

TEST(FalPartitionXml, NamesLongerThanTheFieldAreRefused) {
  // 39 characters and the terminating NUL fill 40 bytes. That is the longest name accepted, and 40
  // characters is the first length refused.
  std::string name39(39, 'n');
  std::string name40(40, 'n');
  {
    FlashCamera camera(kvtest::TableXml({{name39, 401, 0x300000, 0, 0x10000, 0}}));
    KVPAF_PartitionRecord record{};
    ASSERT_EQ(KVPAF_GetPartitionInfo(&camera.partitions, 401, &record), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(record.name), name39);
  }
  {
    FlashCamera camera(kvtest::TableXml({{name40, 401, 0x300000, 0, 0x10000, 0}}));
    EXPECT_EQ(camera.Select(401), GC_ERR_INVALID_ID);
    // The entry is left out as a whole. A shortened name would have left a count of 1 and a
    // partition that could still be selected.
    EXPECT_EQ(camera.partitions.partition_table->count, 0);
  }
  {
    // The memory type has the same limit. The name is short here, so the refusal can come only
    // from the other text.
    std::string table = "<partitions_table>\n" +
                        kvtest::PartitionXml({"x", 401, 0x300000, 0, 0x10000, 0},
                                             "    <memory_type>" + name40 + "</memory_type>\n") +
                        "</partitions_table>";
    FlashCamera camera(table);
    EXPECT_EQ(camera.Select(401), GC_ERR_INVALID_ID);
  }
}

TEST(FalPartitionXml, RecordTextWithoutItsEndIsNotWritten) {
  FlashCamera camera;
  // The table must be loaded before the record is damaged; a later load would fill the record
  // again.
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  // The whole field is filled, which leaves no NUL in it. Code that treated it as a C string would
  // run on into the fields behind.
  std::memset(camera.partitions.partition_table->records[0].name, 'x', KVPAF_PARTITION_TEXT_SIZE);
  EXPECT_EQ(KVPAF_WritePartitionTable(&camera.partitions), GC_ERR_INVALID_ID);
  // 0x800000 is where the table lies. No erase there means the records are checked before the
  // flash is touched, so a refused write leaves the stored table intact.
  EXPECT_EQ(camera.flash.erases.count(0x800000), 0u);
}

TEST(FalPartitionXml, BlankOrForeignTablesLeaveNoPartitionButSpecialFilesWork) {
  const struct {
    const char* what;
    std::string text;
    int32_t select_result;
  } cases[] = {
      {"blank flash", "", GC_ERR_INVALID_ID},
      {"not xml", "garbage that is not a table", GC_ERR_INVALID_ID},
      {"another root", "<other><partition><id>401</id></partition></other>", GC_ERR_INVALID_ID},
  };
  for (const auto& c : cases) {
    FlashCamera camera(c.text);
    EXPECT_EQ(camera.Select(401), c.select_result) << c.what;
    // The foreign root counts as loaded although it yields no partition, while blank or unreadable
    // flash does not. The std::string makes this a comparison of text, not of pointers.
    EXPECT_EQ(camera.partitions.partition_table_loaded, c.what == std::string("another root") ? 1 : 0)
        << c.what;
    ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_31), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.Select(FAL_FILE_FULL_FLASH_CONTENT), GC_ERR_SUCCESS) << c.what;
  }
}

TEST(FalPartitionXml, FailedTableReadIsRetriedAtTheNextLookup) {
  FlashCamera camera("");
  EXPECT_EQ(camera.Select(401), GC_ERR_INVALID_ID);
  // Put changes the flash behind the layer's back. The second Select can succeed only by reading
  // the flash again, so a failed load must not be remembered as done.
  camera.flash.Put(0x800000, kvtest::TableXml(kvtest::DefaultPartitions()));
  EXPECT_EQ(camera.Select(401), GC_ERR_SUCCESS);
}

// A transfer without its context, table or flash accessor is refused before
// anything is read, written or cleared, and the log names what is missing.
TEST(FalPartitionXml, TransferWithoutContextTableOrAccessorIsRefusedByName) {
  enum class Missing { kContext, kTable, kAccessor };
  struct Case {
    const char* function;
    int32_t (*transfer)(FAL_Context*);
    Missing missing;
    const char* words;
  };
  const Case cases[] = {
      {"KVPAF_ReadPartitionTable_XML", KVPAF_ReadPartitionTable_XML, Missing::kContext, "ctx"},
      {"KVPAF_ReadPartitionTable_XML", KVPAF_ReadPartitionTable_XML, Missing::kTable,
       "ctx->partition_table"},
      {"KVPAF_ReadPartitionTable_XML", KVPAF_ReadPartitionTable_XML, Missing::kAccessor,
       "ctx->Read_Buffer"},
      {"KVPAF_WritePartitionTable_XML", KVPAF_WritePartitionTable_XML, Missing::kContext, "ctx"},
      {"KVPAF_WritePartitionTable_XML", KVPAF_WritePartitionTable_XML, Missing::kTable,
       "ctx->partition_table"},
      {"KVPAF_WritePartitionTable_XML", KVPAF_WritePartitionTable_XML, Missing::kAccessor,
       "ctx->Write_Buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.words);
    FlashCamera camera;
    ASSERT_EQ(camera.init_result, GC_ERR_SUCCESS);
    FAL_Context* ctx = &camera.partitions;
    const int reads = camera.flash.read_calls;
    const int writes = camera.flash.write_calls;
    ctx->partition_table->count = 3;  // a loaded table stays as it is
    // The pointer is kept apart because one case sets the context's own to null. It serves to
    // restore the context and to check the count afterwards.
    KVPAF_PartitionTable* table = ctx->partition_table;
    const FAL_ReadBufferFn read = ctx->Read_Buffer;
    const FAL_WriteBufferFn write = ctx->Write_Buffer;
    if (c.missing == Missing::kTable) ctx->partition_table = nullptr;
    // Both accessors go, yet each transfer must name its own: the reader Read_Buffer, the writer
    // Write_Buffer.
    if (c.missing == Missing::kAccessor) {
      ctx->Read_Buffer = nullptr;
      ctx->Write_Buffer = nullptr;
    }
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      r = c.transfer(c.missing == Missing::kContext ? nullptr : ctx);
    });
    // The context is put back before any check, so the camera is torn down with the pointers it
    // was set up with.
    ctx->partition_table = table;
    ctx->Read_Buffer = read;
    ctx->Write_Buffer = write;
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    // The whole captured text is compared, so a second message at this level would fail the test
    // too.
    EXPECT_EQ(log, "kvAPI: kvFGenTL Fatal error: " + std::string(c.words) +
                       " is zero in:../Layers/FAL/FAL_KV_Flash_XML_Partition " + c.function +
                       "/Line:0\n");
    EXPECT_EQ(table->count, 3);
    EXPECT_EQ(camera.flash.read_calls, reads);
    EXPECT_EQ(camera.flash.write_calls, writes);
  }
}

// ---- self-test ----

TEST(FalFlashSelfTest, WritesTheSampleTableAndPartitionOverAnyMemory) {
  kvtest::RamFlash flash(0x1000000, 0x10000, 0x800000, 0x10000);
  ASSERT_EQ(FAL_Flash_SimulateOn(&flash), GC_ERR_SUCCESS);

  // A new context has no records of its own, so what the lookups return must come from the table
  // the self-test left in the flash.
  FAL_Context ctx{};
  ASSERT_EQ(FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&ctx, &flash), 0);
  KVPAF_PartitionRecord record{};
  ASSERT_EQ(KVPAF_GetPartitionInfo(&ctx, 419, &record), GC_ERR_SUCCESS);
  EXPECT_STREQ(record.name, "fpga_fw_active");
  EXPECT_EQ(record.saved_data_size, 60u) << "the text's own length";
  EXPECT_EQ(record.maximum_size, 0x200u);
  ASSERT_EQ(KVPAF_GetPartitionInfo(&ctx, 420, &record), GC_ERR_SUCCESS);
  EXPECT_EQ(record.base_offset, 0x40000u);
  EXPECT_EQ(flash.Text(0x10000, 60), std::string(FAL_SelfTestSampleText));
  FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&ctx);
}

TEST(FalFlashSelfTest, MemoryWithoutSectorSizeIsRefused) {
  kvtest::RamFlash flash(0x100000, 0);
  EXPECT_NE(FAL_Flash_SimulateOn(&flash), GC_ERR_SUCCESS);
}

TEST(FalBinding, SetMalContextCopiesTheOperations) {
  kvtest::RamFlash flash(0x100000, 0x10000);
  FAL_Context ctx{};
  EXPECT_EQ(FAL_SetMalContext(&ctx, &flash), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx._low.Flash_Write, flash.handlers.Flash_Write);
  EXPECT_EQ(ctx._low.Flash_Read, flash.handlers.Flash_Read);
  EXPECT_EQ(ctx._low.Flash_Sector_Erase, flash.handlers.Flash_Sector_Erase);
  // The context keeps the address of the flash, not a copy, so the flash must outlive it. Here it
  // is declared first and destroyed last.
  EXPECT_EQ(ctx._low.low_context, &flash);
  EXPECT_EQ(ctx._low.flash_sector_size_bytes, 0u) << "set by the kind's init";
  EXPECT_EQ(FAL_SetMalContext(nullptr, &flash), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FAL_SetMalContext(&ctx, nullptr), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
