// The partition table as XML text in the firmware flash, read into the fixed
// partitions' table on first use and written back after a partition write.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "XML/parse/browser/XMLBrowser.h"
#include "XML/parse/browser/XMLWorker.h"
#include "platform/kv_log.h"

namespace {

constexpr const char* kSource = "FAL_KV_Flash_XML_Partition";
// No source line is recorded for the lines of this file.
constexpr int kLineXml = 0;

constexpr size_t kXmlBufferSize = 65536;
constexpr uint32_t kReadBlock = 512;
constexpr std::string_view kClosingTag = "</partitions_table>";
constexpr const char* kSection = "partitions_table";
constexpr const char* kRecord = "partition";

// Elements of one partition, in the order they are written.
const XMLWorkerItem kPartitionItems[] = {
    {"name", XMLW_TEXT, offsetof(KVPAF_PartitionRecord, name), true, KVPAF_PARTITION_TEXT_SIZE},
    {"id", XMLW_INT32, offsetof(KVPAF_PartitionRecord, id), true},
    {"base_offset", XMLW_HEX64, offsetof(KVPAF_PartitionRecord, base_offset), true},
    {"saved_data_size", XMLW_HEX64, offsetof(KVPAF_PartitionRecord, saved_data_size), true},
    {"maximum_size", XMLW_HEX64, offsetof(KVPAF_PartitionRecord, maximum_size), true},
    {"sector_size", XMLW_HEX32, offsetof(KVPAF_PartitionRecord, sector_size), false},
    {"flags", XMLW_HEX32, offsetof(KVPAF_PartitionRecord, flags), true},
    {"memory_type", XMLW_TEXT, offsetof(KVPAF_PartitionRecord, memory_type), false,
     KVPAF_PARTITION_TEXT_SIZE},
    {nullptr, XMLW_END, 0, false},
};
static_assert(sizeof(kPartitionItems) / sizeof(kPartitionItems[0]) == 9);
static_assert(sizeof(KVPAF_PartitionRecord::name) == 40 &&
              sizeof(KVPAF_PartitionRecord::memory_type) == 40);

// Opens a transfer of the table text: the context, its table and the flash
// accessor the transfer goes through (`accessor_name` in the log) must be
// there, then the text buffer is allocated. Null, logged, when one of them
// is missing.
template <typename Accessor>
std::unique_ptr<char[]> OpenTableTransfer(const FAL_Context* ctx, Accessor FAL_Context::*accessor,
                                          const char* accessor_name, const char* function) {
  const char* missing = ctx == nullptr                    ? "ctx"
                        : ctx->partition_table == nullptr ? "ctx->partition_table"
                        : ctx->*accessor == nullptr       ? accessor_name
                                                          : nullptr;
  if (missing != nullptr) {
    FAL_LogIsZero(missing, kSource, function, kLineXml);
    return nullptr;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kXmlBufferSize]());
  if (!buffer) FAL_LogIsZero("xml_buffer", kSource, function, kLineXml);
  return buffer;
}

// Texts longer than their field are refused rather than cut: a cut name
// would silently name another partition.
void CheckTextLengths(const char* text, size_t length, int count) {
  XMLBrowser browser;
  browser.OpenFromMemory(text, length);
  (void)browser.GoRoot();  // GoRoot always finds the document node
  for (int k = 1; k <= count; ++k) {
    for (const char* tag : {"name", "memory_type"}) {
      std::string xpath = "/partitions_table/partition[" + std::to_string(k) + "]/" + tag;
      const char* value = browser.GetNodeDataPtrByXPath(tag, xpath.c_str());
      if (value != nullptr && std::strlen(value) > KVPAF_PARTITION_TEXT_SIZE - 1) {
        throw std::runtime_error(std::string("partition ") + tag + " longer than " +
                                 std::to_string(KVPAF_PARTITION_TEXT_SIZE - 1) + " characters");
      }
    }
  }
}

[[nodiscard]] bool IsTerminated(const char (&text)[KVPAF_PARTITION_TEXT_SIZE]) {
  return std::memchr(text, '\0', sizeof(text)) != nullptr;
}

}  // namespace

int32_t KVPAF_ReadPartitionTable_XML(FAL_Context* ctx) {
  constexpr const char* kFunction = "KVPAF_ReadPartitionTable_XML";
  std::unique_ptr<char[]> buffer =
      OpenTableTransfer(ctx, &FAL_Context::Read_Buffer, "ctx->Read_Buffer", kFunction);
  if (!buffer) return GC_ERR_INVALID_PARAMETER;
  KVPAF_PartitionTable* table = ctx->partition_table;
  std::memset(table, 0, sizeof(*table));

  size_t text_length = 0;
  bool complete = false;
  size_t read_end = 0;
  for (uint32_t offset = 0; offset < KVPAF_PARTITION_TABLE_MAX_TEXT; offset += kReadBlock) {
    // A block the flash did not give is no part of a table: the table stays
    // empty and the read's failure is the answer.
    const int32_t read = ctx->Read_Buffer(ctx, ctx->partition_table_address + offset,
                                          reinterpret_cast<uint8_t*>(buffer.get()) + offset,
                                          kReadBlock);
    if (read != GC_ERR_SUCCESS) return read;
    read_end = offset + kReadBlock;
    std::string_view text(buffer.get(), read_end);
    size_t found = text.find(kClosingTag);
    if (found != std::string_view::npos) {
      KV_LOG(KV_DL_TRACE, "KVPAF_ReadPartitionTable_XML found complete XML on offset:%d,size:%d\n",
             static_cast<int>(offset), static_cast<int>(kReadBlock));
      text_length = found + kClosingTag.size();
      complete = true;
      break;
    }
  }
  // Whatever follows the table in the flash (erased bytes, an older longer
  // text) is not part of it.
  if (!complete) text_length = strnlen(buffer.get(), read_end);

  try {
    XMLWorker worker;
    worker.use_memory = true;
    worker.memory_buffer = buffer.get();
    worker.memory_size = static_cast<int32_t>(text_length);
    worker.SetItemStructure(kRecord, kPartitionItems, sizeof(KVPAF_PartitionRecord));
    worker.OpenForParsing();
    int count = worker.ParseStructureItems(kSection, table->records, KVPAF_MAX_PARTITIONS, false);
    CheckTextLengths(buffer.get(), text_length, count);
    table->count = static_cast<uint16_t>(count);
  } catch (const std::exception& error) {
    std::memset(table, 0, sizeof(*table));
    KV_LOG(KV_DL_FATAL, "KVPAF_ReadPartitionTable_XML Fatal error: %s in KVPAF_ReadPartitionTable_XML\n",
           error.what());
    return GC_ERR_INVALID_ID;
  }
  return GC_ERR_SUCCESS;
}

int32_t KVPAF_WritePartitionTable_XML(FAL_Context* ctx) {
  constexpr const char* kFunction = "KVPAF_WritePartitionTable_XML";
  std::unique_ptr<char[]> buffer =
      OpenTableTransfer(ctx, &FAL_Context::Write_Buffer, "ctx->Write_Buffer", kFunction);
  if (!buffer) return GC_ERR_INVALID_PARAMETER;
  const KVPAF_PartitionTable* table = ctx->partition_table;
  int count = table->count < KVPAF_MAX_PARTITIONS ? table->count : KVPAF_MAX_PARTITIONS;

  int32_t length = 0;
  try {
    for (int i = 0; i < count; ++i) {
      if (!IsTerminated(table->records[i].name) || !IsTerminated(table->records[i].memory_type)) {
        throw std::runtime_error("partition text without its end in record " + std::to_string(i));
      }
    }
    XMLWorker worker;
    worker.use_memory = true;
    worker.memory_buffer = buffer.get();
    // The reader looks no further than this.
    worker.memory_size = static_cast<int32_t>(KVPAF_PARTITION_TABLE_MAX_TEXT);
    worker.SetItemStructure(kRecord, kPartitionItems, sizeof(KVPAF_PartitionRecord));
    worker.GenOpenFile();
    worker.GenAddStructuredItems(kSection, table->records, count);
    worker.GenCloseFile(true);
    length = worker.written_length;
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_FATAL,
           "KVPAF_WritePartitionTable_XML Fatal error: %s in KVPAF_WritePartitionTable_XML\n",
           error.what());
    return GC_ERR_INVALID_ID;
  }

  int32_t rc = ctx->Write_Buffer(ctx, ctx->partition_table_address,
                                 reinterpret_cast<const uint8_t*>(buffer.get()),
                                 static_cast<uint32_t>(length));
  if (rc != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "KVPAF_WritePartitionTable_XML Fatal error: flash write failed (%d)\n", rc);
    FAL_LogExpectedSuccess(kSource, kFunction, kLineXml);
  }
  return rc;
}
