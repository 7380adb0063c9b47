// GenCP acknowledges as a USB3 Vision camera answers them on its control
// endpoint. The first input byte sets the consumer's state (an acknowledge
// awaited or not, the id of the request in flight); the rest is split into
// transfers at a length prefix of one byte each.
#include <cstddef>
#include <cstdint>

#include "usb3vision/U3V_GenCP.h"

namespace {

uint32_t SendNothing(u3v_gencp_ctx*, const u3v_data8*, uint32_t count) { return count; }
uint32_t ReceiveNothing(u3v_gencp_ctx*, u3v_data8*, uint32_t, uint32_t) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static u3v_gencp_ctx ctx;
  static bool ready = GenCP_InitConsumerContext(&ctx, SendNothing, ReceiveNothing, nullptr);
  if (!ready) __builtin_trap();
  ctx.request_id = static_cast<uint16_t>(data[0] & 0x7);
  ctx.awaiting_ack = (data[0] & 0x8) != 0;
  ctx.continuation_remaining = 0;
  ctx.received_data_length = 0;
  size_t at = 1;
  while (at < size) {
    const size_t length = data[at++];
    const size_t take = length < size - at ? length : size - at;
    GenCP_ProcessReceived(&ctx, data + at, static_cast<uint32_t>(take));
    at += take;
  }
  return 0;
}
