// The constant pixel-format table and its row access. The rows come from
// pixel_formats.csv through tools/gen_pixel_formats.py, which checks them
// (count, unique ids and descriptions, block starts) before the build goes on.
#include "API/kvProc/buffers/PixelFormats.h"

#include "API/kvProc/buffers/pixel_formats.gen.h"
#include "API/kvProc/kvProcCodes.h"
#include "platform/kv_log.h"

static_assert(KV_PIXEL_FORMAT_ROW_COUNT == kPixelFormatCount,
              "pixel_formats.csv must hold exactly the table's rows");

const pixel_format_row_t PixelFormatTable[kPixelFormatCount] = {KV_PIXEL_FORMAT_ROWS};

uint32_t GetFormatsCount() { return kPixelFormatCount; }

int32_t GetFormatForID(uint32_t index, uint32_t* format) {
  if (index >= kPixelFormatCount) {
    KV_LOG(KV_DL_FATAL, "ERROR: GetFormatForID - invalid format_id:%d\n", static_cast<int>(index));
    return KVPR_INVALID_ARG;
  }
  if (format == nullptr) return KVPR_INVALID_ARG;
  *format = PixelFormatTable[index].format;
  return KVPR_OK;
}
