/*
 * Runs a write test through the handlers of a fixed-partition context, using one static context
 * that is laid out and released on each run. The order of the steps matters: the access key is set
 * first, then the sample table is written to the partition-table file, and only then is the sample
 * partition selected, because its id is looked up in that table. Both writes go through the same
 * routine, which opens the file, sends the bytes in pieces and closes it. The first failure stops
 * the remaining steps, but the context is still released.
 */
#include "Layers/FAL/FAL_KV_Flash_SimulationTest.h"

#include <cstring>

#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "platform/kv_log.h"
#include "platform/discard.h"

namespace {

constexpr const char* kSource = "FAL_KV_Flash_SimulationTest";
// No source line is recorded for the lines of this file.
constexpr int kLineSelfTest = 0;
constexpr uint32_t kSamplePartitionId = 419;

// Static storage starts zeroed, so Delete_Context is null before the first run and there is
// nothing to drop then. Runs share this object and must not overlap.
FAL_Context falctx_test;

// Selecting an operation does not start it; execution is a second call, skipped when the selection
// is refused.
[[nodiscard]] int32_t Operation(FAL_Context* ctx, uint32_t operation) {
  int32_t rc = ctx->handlers.SetFileOperationSelector(ctx, operation);
  if (rc == GC_ERR_SUCCESS) rc = ctx->handlers.FileOperationExecute(ctx);
  return rc;
}

}  // namespace

// Partition 419 spans 0x10000 to 0x101FF, which holds the 60-byte sample text and ends below
// partition 420 at 0x40000.
const char FAL_SelfTestSampleTable[] =
    "<partitions_table>\n"
    "    <format>2</format>\n"
    "    <partition>\n"
    "        <name>fpga_fw_active</name>\n"
    "        <id>419</id>\n"
    "        <base_offset>0x10000</base_offset>\n"
    "        <saved_data_size>0x20</saved_data_size>\n"
    "        <maximum_size>0x200</maximum_size>\n"
    "        <flags>0x01</flags>\n"
    "        <checksum>1234</checksum>\n"
    "    </partition>\n"
    "    <partition>\n"
    "        <name>fpga_fw_golden</name>\n"
    "        <id>420</id>\n"
    "        <base_offset>0x40000</base_offset>\n"
    "        <saved_data_size>0x00</saved_data_size>\n"
    "        <maximum_size>0x400000</maximum_size>\n"
    "        <flags>0x01</flags>\n"
    "        <checksum>1234</checksum>\n"
    "    </partition>\n"
    "</partitions_table>\n";
// One is subtracted for the terminating zero, which is not written to the file.
static_assert(sizeof(FAL_SelfTestSampleTable) - 1 == 637);

const char FAL_SelfTestSampleText[] = "This is test string 1234567890123456789012345678901234567890";
static_assert(sizeof(FAL_SelfTestSampleText) - 1 == 60);

// Once the file is open, a write error is held in failure while the close still runs; a close
// error is returned ahead of it. A failed open returns at once, without a close.
int32_t WriteToFile(FAL_Context* ctx, const char* text, uint32_t length) {
  constexpr const char* kFunction = "WriteToFile";
  if (ctx == nullptr || (text == nullptr && length != 0)) {
    FAL_LogIsZero(ctx == nullptr ? "ctx" : "text", kSource, kFunction, kLineSelfTest);
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t rc = ctx->handlers.SetFileOpenMode(ctx, FAL_OPEN_MODE_WRITE);
  if (rc == GC_ERR_SUCCESS) rc = Operation(ctx, FAL_OPERATION_OPEN);
  if (rc != GC_ERR_SUCCESS) {
    FAL_LogExpectedSuccess(kSource, kFunction, kLineSelfTest);
    return rc;
  }
  uint32_t piece_max = 0;
  int32_t failure = ctx->handlers.GetFileAccessLength_Max(ctx, &piece_max);
  // A piece size of 0 would leave done unchanged and the loop below endless. With length 0 no
  // piece is needed, so the file is just opened and closed.
  if (failure == GC_ERR_SUCCESS && piece_max == 0 && length != 0) failure = GC_ERR_INVALID_VALUE;
  for (uint32_t done = 0; failure == GC_ERR_SUCCESS && done < length;) {
    // With 637 bytes and a maximum of 256, the pieces are 256, 256 and 125. Comparing the
    // remainder, not done + piece_max, keeps the sum from overflowing.
    uint32_t n = length - done < piece_max ? length - done : piece_max;
    const uint8_t* piece = reinterpret_cast<const uint8_t*>(text) + done;
    failure = ctx->handlers.SetFileAccessBuffer(ctx, piece, n);
    if (failure == GC_ERR_SUCCESS) failure = ctx->handlers.SetFileAccessLength(ctx, n);
    if (failure == GC_ERR_SUCCESS) failure = Operation(ctx, FAL_OPERATION_WRITE);
    done += n;
  }
  if (failure != GC_ERR_SUCCESS) FAL_LogExpectedSuccess(kSource, kFunction, kLineSelfTest);
  rc = Operation(ctx, FAL_OPERATION_CLOSE);
  if (rc != GC_ERR_SUCCESS) {
    FAL_LogExpectedSuccess(kSource, kFunction, kLineSelfTest);
    return rc;
  }
  return failure;
}

int32_t FAL_Flash_SimulateOn(MAL_Context* mal_ctx) {
  // Log lines from here carry this shorter name, not the name of the function.
  constexpr const char* kFunction = "FAL_Flash_Simulate";
  FAL_Context* ctx = &falctx_test;
  // An earlier simulation is dropped whatever its delete answers: the init
  // below lays the context anew.
  if (ctx->Delete_Context != nullptr) kv_discard(ctx->Delete_Context(ctx));
  int32_t rc = FAL_KV_Flash_Files_As_Fixed_Partitions_Init(ctx, mal_ctx);
  if (rc != GC_ERR_SUCCESS) {
    FAL_LogExpectedSuccess(kSource, kFunction, kLineSelfTest);
    return rc;
  }
  if (ctx->handlers.SetFileSelector == nullptr) {
    FAL_LogIsZero("falctx_test.handlers.SetFileSelector", kSource, kFunction, kLineSelfTest);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->handlers.SetFileOperationSelector == nullptr) {
    FAL_LogIsZero("falctx_test.handlers.SetFileOperationSelector", kSource, kFunction,
                  kLineSelfTest);
    return GC_ERR_INVALID_PARAMETER;
  }
  rc = ctx->handlers.SetFileAccessKey(ctx, FAL_GetFileAccessKeyForLevel(FAL_ACCESS_LEVEL_31));
  if (rc == GC_ERR_SUCCESS) rc = ctx->handlers.SetFileSelector(ctx, FAL_FILE_PARTITION_TABLE);
  if (rc == GC_ERR_SUCCESS) {
    rc = WriteToFile(ctx, FAL_SelfTestSampleTable, sizeof(FAL_SelfTestSampleTable) - 1);
  }
  // This must follow the table write, since an id the table lacks is refused with -1007.
  if (rc == GC_ERR_SUCCESS) rc = ctx->handlers.SetFileSelector(ctx, kSamplePartitionId);
  if (rc == GC_ERR_SUCCESS) {
    rc = WriteToFile(ctx, FAL_SelfTestSampleText, sizeof(FAL_SelfTestSampleText) - 1);
  }
  if (rc != GC_ERR_SUCCESS) FAL_LogExpectedSuccess(kSource, kFunction, kLineSelfTest);
  // The context is released in any case; a failed release is the answer of
  // a test that passed so far.
  const int32_t deleted = ctx->Delete_Context(ctx);
  if (rc == GC_ERR_SUCCESS) rc = deleted;
  return rc;
}

int32_t FAL_Flash_Simulate() {
  // The init in the next call zeroes falctx_test, so the memory context is passed on as an
  // argument and not taken from there.
  const int32_t rc = FAL_SetSimulatedMalContext(&falctx_test);
  if (rc != GC_ERR_SUCCESS) return rc;
  return FAL_Flash_SimulateOn(FAL_GetSimulatedMalContext());
}
