// Program flash of the family ZV cameras' microcontroller: the same mailbox
// messages as the PCIe cameras, carried by the USB mailbox blocks.
#include "Layers/DAL/DAL_Context.h"
#include "Layers/MAL/MAL_ZL377.h"
#include "Layers/MAL/MAL_ZL377_Common.h"

namespace {

// Handed to the shared checks as the source name, so the fatal lines of these handlers quote this
// text instead of the file's own name.
constexpr const char* kSource = "MAL_USB";
constexpr int kLine = 0;

// Fills the Initialize slot: the caller gets success with no camera check and no transfer, even
// for a null context.
[[nodiscard]] int32_t AnswerZero(MAL_Context*) { return GC_ERR_SUCCESS; }

}  // namespace

int32_t MAL_ZV_CPUF_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                                uint64_t count) {
  return MAL_ZL377_CpuTransfer(ctx, kSource, __func__, address, data, count, SL_WriteC51Flash);
}

int32_t MAL_ZV_CPUF_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data,
                               uint64_t count) {
  return MAL_ZL377_CpuTransfer(ctx, kSource, __func__, address, data, count, SL_ReadC51Flash);
}

int32_t MAL_ZV_CPUF_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info) {
  return MAL_Common_GetFlashInfo(ctx, info, kSource, __func__, kLine);
}

// The erase slot takes the shared microcontroller handler directly, so address 0 clears the whole
// program flash there. A null ctx returns before any slot is touched.
void MAL_ZV_CPUF_Fill_Handlers(MAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.Initialize = AnswerZero;
  ctx->handlers.Flash_Write = MAL_ZV_CPUF_Flash_Write;
  ctx->handlers.Flash_Read = MAL_ZV_CPUF_Flash_Read;
  ctx->handlers.Flash_Sector_Erase = MAL_ZL377_CPU_Flash_Sector_Erase;
  ctx->handlers.GetFlashInfo = MAL_ZV_CPUF_GetFlashInfo;
}
