// STAND-IN until the simulated camera's flash exists; see the header.
#include "Layers/FAL/FAL_SimulatedFlash_StandIn.h"

#include "platform/kv_log.h"

// Only logs; no flash content is loaded.
void Simul_File_Read() {
  KV_LOG(KV_DL_TRACE, "Simul_File_Read: simulated flash not available\n");
}

// Stores nothing, whatever the arguments, so callers must test the result.
int32_t Simul_File_Flash_Write(MAL_Context*, uint64_t, const uint8_t*, uint64_t) {
  return GC_ERR_NOT_IMPLEMENTED;
}

// Leaves the destination untouched, so its bytes mean nothing afterwards.
int32_t Simul_File_Flash_Read(MAL_Context*, uint64_t, uint8_t*, uint64_t) {
  return GC_ERR_NOT_IMPLEMENTED;
}

int32_t Simul_File_Flash_Sector_Erase(MAL_Context*, uint64_t) { return GC_ERR_NOT_IMPLEMENTED; }
