/*
 * Adapts the generic USB back end to one camera family by overriding part of its handler table.
 * Register access turns into USB_SendCommand calls, and the layout, start and stop sequences are
 * built from register writes that go back through the table. Announcing a buffer computes the
 * payload layout and writes it to the camera; starting programs the block sizes and the FPGA
 * before the generic stream start; waiting takes the finished head buffer off the input queue and
 * posts an event for it. DAL_Context carries the shared state, and the device record's queue lock
 * guards the queue and the frame hand-over.
 */
#include "Layers/DAL/DAL_USB_ZW.h"

#include <atomic>
#include <cstring>

#include "API/kvGenTL/common/BufferCopy.h"
#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_Internal.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Logs only: the macro neither returns nor changes the result, so the code around it must still
// pass the error on.
#define ZW_EXPECT_FAILED()                                                            \
  KV_LOG(KV_DL_FATAL,                                                                 \
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/DAL/DAL_USB_ZW " \
         "%s/Line:%d\n",                                                              \
         __func__, kLineFatal)

namespace {

constexpr int kLineFatal = 0;  // the forms of this back end quote no line

using usb_stream::Head;
using usb_stream::LoadFlag;
using usb_stream::Read32;
using usb_stream::StoreFlag;

// Goes through the handler slot rather than calling DAL_USB_ZW_SetReg, so the table must be filled
// before this is used.
[[nodiscard]] GC_ERROR Cpu(DAL_Context* ctx, uint32_t reg, uint32_t value) {
  return ctx->handlers.SetReg(ctx, DAL_UNIT_CPU, reg, value);
}
[[nodiscard]] GC_ERROR Fpga(DAL_Context* ctx, uint32_t reg, uint32_t value) {
  return ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, reg, value);
}

// Read-modify-write of the FPGA control register.
[[nodiscard]] GC_ERROR Control(DAL_Context* ctx, uint32_t set, uint32_t clear) {
  uint32_t value = 0;
  GC_ERROR r = ctx->handlers.GetReg(ctx, DAL_UNIT_CAMERA_REG, zw_fpga::kControl, &value);
  // Without this return a failed read would leave value at 0, and the write below would switch off
  // the bits this step is meant to keep.
  if (r != GC_ERR_SUCCESS) return r;
  // Bits outside both masks keep their state, and a bit in both masks ends up cleared. With the
  // register at 0x0A, clearing 8 writes 0x02.
  value = (value | set) & ~clear;
  return ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, zw_fpga::kControl, value);
}

// Both limits are inclusive: address 127 with size 4 passes. The test runs on the full 32-bit
// address before the callers narrow it to 16 bits; otherwise 0x10007 would wrap round to register
// 7.
[[nodiscard]] bool FpgaRangeOk(uint32_t address, uint32_t size, const char* what) {
  if (address > ZW_FPGA_MAX_ADDRESS) {
    KV_LOG(KV_DL_ERROR, "%s FPGA address out of range: x%x\n", what, address);
    return false;
  }
  if (size > ZW_FPGA_MAX_SIZE) {
    KV_LOG(KV_DL_ERROR, "%s FPGA data size too large: %d\n", what, static_cast<int>(size));
    return false;
  }
  return true;
}

}  // namespace

// ---- register access ----

GC_ERROR DAL_USB_ZW_WriteData(DAL_Context* ctx, uint32_t unit, uint32_t address,
                              const void* data, uint32_t size) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // These branches only choose the log text, and none of them ends the call. The first byte is
  // read for the log only when there is a pointer and at least one byte behind it.
  if (size == 0) {
    KV_LOG(KV_DL_DETAIL, "DAL_USB_ZW_WriteData unit:%d addr:x%x zero value size\n",
           static_cast<int>(unit), address);
  } else if (bytes == nullptr) {
    KV_LOG(KV_DL_WARNING, "DAL_USB_ZW_WriteData zero value ptr, unit:%d addr:x%x\n",
           static_cast<int>(unit), address);
  } else {
    KV_LOG(KV_DL_DETAIL, "DAL_USB_ZW_WriteData unit:%d addr:x%x val:x%x\n",
           static_cast<int>(unit), address, static_cast<unsigned>(bytes[0]));
  }
  GC_ERROR r = GC_ERR_SUCCESS;
  switch (unit) {
    case DAL_UNIT_CPU:
      // For the CPU the register number is itself the request, and the third argument tells a
      // write (1) from a read (0) of the same number.
      r = USB_SendCommand(ctx, static_cast<uint16_t>(address), 1, 0, data, size, nullptr, 0,
                          nullptr);
      break;
    case DAL_UNIT_CAMERA_REG:
      if (!FpgaRangeOk(address, size, "DAL_USB_ZW_WriteData")) return GC_ERR_INVALID_PARAMETER;
      // For the FPGA the request is fixed and the register number travels in the fourth argument
      // instead.
      r = USB_SendCommand(ctx, ZW_FPGA_WRITE_REQUEST, 0, static_cast<uint16_t>(address), data,
                          size, nullptr, 0, nullptr);
      break;
    default:
      KV_LOG(KV_DL_ERROR, "DAL_USB_ZW_WriteData not implemented for unit:%d\n",
             static_cast<int>(unit));
      return GC_ERR_NOT_IMPLEMENTED;
  }
  // Only a failed transfer reaches this fatal message; a bad range or an unknown unit has already
  // returned with its own log line.
  if (r != GC_ERR_SUCCESS) ZW_EXPECT_FAILED();
  return r;
}

GC_ERROR DAL_USB_ZW_ReadData(DAL_Context* ctx, uint32_t unit, uint32_t address, void* buffer,
                             uint32_t size) {
  KV_LOG(KV_DL_DETAIL, "DAL_USB_ZW_ReadData addr:x%x\n", address);
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  GC_ERROR r = GC_ERR_SUCCESS;
  switch (unit) {
    case DAL_UNIT_CPU:
      // The same request number as a CPU write, with 0 as the third argument and the buffer in the
      // receiving pair.
      r = USB_SendCommand(ctx, static_cast<uint16_t>(address), 0, 0, nullptr, 0, buffer, size,
                          nullptr);
      break;
    case DAL_UNIT_CAMERA_REG:
      if (!FpgaRangeOk(address, size, "DAL_USB_ZW_ReadData")) return GC_ERR_INVALID_PARAMETER;
      // Reads use a request of their own, 231 against 227 for writes, so the third argument stays
      // 0 in both directions.
      r = USB_SendCommand(ctx, ZW_FPGA_READ_REQUEST, 0, static_cast<uint16_t>(address), nullptr,
                          0, buffer, size, nullptr);
      break;
    default:
      KV_LOG(KV_DL_ERROR, "DAL_USB_ZW_ReadData not implemented for unit:%d\n",
             static_cast<int>(unit));
      return GC_ERR_NOT_IMPLEMENTED;
  }
  if (r != GC_ERR_SUCCESS) ZW_EXPECT_FAILED();
  return r;
}

GC_ERROR DAL_USB_ZW_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t value) {
  // The value goes out as its four bytes in host memory order, which is exactly the largest size
  // the FPGA check lets through.
  return DAL_USB_ZW_WriteData(ctx, unit, reg, &value, sizeof(value));
}

GC_ERROR DAL_USB_ZW_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t* value) {
  // Tested here because ReadData hands its buffer on to the USB command without a null check.
  if (value == nullptr) return GC_ERR_INVALID_PARAMETER;
  return DAL_USB_ZW_ReadData(ctx, unit, reg, value, sizeof(*value));
}

// ---- FPGA control register ----

GC_ERROR DAL_ZW_FPGA_Oserdese_Reset(DAL_Context* ctx) {
  // A plain write, not a read-modify-write: it replaces the whole control register, so 0x0E
  // becomes 0x01 and serializer, FIFO and formatter lose their enable bits. Any enable step
  // therefore has to come after the reset.
  return Fpga(ctx, zw_fpga::kControl, zw_fpga::kSerializerReset);
}
GC_ERROR DAL_ZW_FPGA_Oserdese_Enable(DAL_Context* ctx) {
  // The serializer, FIFO and formatter bits (8, 2 and 4) do not overlap, so each enable or disable
  // leaves the other two units as they were.
  return Control(ctx, zw_fpga::kSerializerEnable, 0);
}
GC_ERROR DAL_ZW_FPGA_Oserdese_Disable(DAL_Context* ctx) {
  return Control(ctx, 0, zw_fpga::kSerializerEnable);
}
GC_ERROR DAL_ZW_FPGA_FIFO_Enable(DAL_Context* ctx) { return Control(ctx, zw_fpga::kFifoEnable, 0); }
GC_ERROR DAL_ZW_FPGA_FIFO_Disable(DAL_Context* ctx) {
  return Control(ctx, 0, zw_fpga::kFifoEnable);
}
GC_ERROR DAL_ZW_FPGA_Formatter_Enable(DAL_Context* ctx) {
  return Control(ctx, zw_fpga::kFormatterEnable, 0);
}
GC_ERROR DAL_ZW_FPGA_Formatter_Disable(DAL_Context* ctx) {
  return Control(ctx, 0, zw_fpga::kFormatterEnable);
}

// ---- initialisation and layout ----

GC_ERROR DAL_USB_ZW_Initialize(DAL_Context* ctx) {
  USB_DeviceHandle* dev = USB_Device(ctx);
  if (dev == nullptr) return GC_ERR_INVALID_PARAMETER;
  ctx->maximum_leader_size = USB_BLOCK_AREA;
  ctx->maximum_trailer_size = USB_BLOCK_AREA;
  // In a USB endpoint address the top bit gives the direction: 0x82 and 0x81 carry data to the
  // host, 0x02 carries it to the camera. The loop below reads these fields, so they are set first.
  dev->command_out_endpoint = 0x02;
  dev->command_in_endpoint = 0x82;
  dev->streaming_in_endpoint = 0x81;
  for (uint8_t ep : {dev->streaming_in_endpoint, dev->command_out_endpoint,
                     dev->command_in_endpoint}) {
    // The endpoint abort and reset are best effort: a stuck endpoint shows at the next transfer.
    (void)AbortEndpoint(ctx, ep);
    (void)Resetendpoint(ctx, ep);
  }
  GC_ERROR r = USB_Initialize(ctx);
  // The stop runs through the table, which for this family also switches off the FPGA units and
  // the camera's stream. A stream still running is thus ended before the init register is written.
  if (r == GC_ERR_SUCCESS) r = ctx->handlers.DataStreamStopAcquisition(ctx, 0);
  if (r == GC_ERR_SUCCESS) r = Cpu(ctx, zw_cpu::kInit, 1);
  if (r != GC_ERR_SUCCESS) ZW_EXPECT_FAILED();
  return r;
}

GC_ERROR DAL_USB_ZW_SetPayloadParams(DAL_Context* ctx) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Pairs of CPU register and value, taken from the context as it stands. The announce handlers
  // run USB_CalculatePayloadParams first so that these fields are current.
  const uint32_t layout[][2] = {
      {zw_cpu::kRequiredPayload, static_cast<uint32_t>(ctx->required_payload_size)},
      {zw_cpu::kMaxLeader, ctx->maximum_leader_size},
      {zw_cpu::kTransferSize, ctx->payload_transfer_size},
      {zw_cpu::kTransferCount, ctx->payload_transfer_count},
      {zw_cpu::kFinal1, ctx->payload_ftransfer1_size},
      {zw_cpu::kFinal2, ctx->payload_ftransfer2_size},
      {zw_cpu::kMaxTrailer, ctx->maximum_trailer_size}};
  for (const auto& step : layout) {
    const GC_ERROR r = Cpu(ctx, step[0], step[1]);
    // The first failure ends the sequence; registers written before it keep their new values, so
    // the camera may then hold a mix of old and new layout.
    if (r != GC_ERR_SUCCESS) {
      ZW_EXPECT_FAILED();
      return r;
    }
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR DAL_USB_ZW_SetActualImageSize(DAL_Context* ctx, int32_t size) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  ctx->actual_image_size = size;
  // A custom payload size pins usb_image_size, and then only actual_image_size follows the new
  // value. No camera register is written here.
  if (!ctx->custom_payload_size) ctx->usb_image_size = static_cast<uint32_t>(size);
  return GC_ERR_SUCCESS;
}

GC_ERROR DAL_USB_ZW_AnnounceBuffer(DAL_Context* ctx, void* pBuffer, size_t iSize,
                                   void* pPrivate, BUFFER_HANDLE* phBuffer) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The layout is computed and sent before the buffer is announced, so a failure in either step
  // returns with no buffer added.
  GC_ERROR r = USB_CalculatePayloadParams(ctx);
  if (r == GC_ERR_SUCCESS) r = DAL_USB_ZW_SetPayloadParams(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  return USB_AnnounceBuffer(ctx, pBuffer, iSize, pPrivate, phBuffer);
}

GC_ERROR DAL_USB_ZW_AllocAndAnnounceBuffer(DAL_Context* ctx, size_t iSize, void* pPrivate,
                                           BUFFER_HANDLE* phBuffer) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The same order as in DAL_USB_ZW_AnnounceBuffer; here it also means that nothing has been
  // allocated yet when the layout fails.
  GC_ERROR r = USB_CalculatePayloadParams(ctx);
  if (r == GC_ERR_SUCCESS) r = DAL_USB_ZW_SetPayloadParams(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  return USB_AllocAndAnnounceBuffer(ctx, iSize, pPrivate, phBuffer);
}

// ---- stream control ----

namespace {

// The camera's half of the start: the block sizes, the stream switched on
// and the FPGA's serializer, FIFO and formatter enabled in turn.
[[nodiscard]] GC_ERROR CameraStreamOn(DAL_Context* ctx) {
  GC_ERROR r = GC_ERR_SUCCESS;
  // A failure here is caught by the test at the top of the loop below, so none of the steps is
  // then written.
  if (!ctx->keep_camera_transfer_size) r = Cpu(ctx, zw_cpu::kCameraTransfer, ZW_CAMERA_TRANSFER_SIZE);
  // Rows of unit, register and value, written in this order. CPU and FPGA both receive the three
  // block sizes, and the stream switch comes last so that it acts on sizes already in place.
  const uint32_t steps[][3] = {{DAL_UNIT_CPU, zw_cpu::kLeaderSize, ctx->leader_size},
                               {DAL_UNIT_CPU, zw_cpu::kPayloadSize, ctx->payload_size},
                               {DAL_UNIT_CPU, zw_cpu::kTrailerSize, ctx->trailer_size},
                               {DAL_UNIT_CPU, zw_cpu::kStreamMode, 0},
                               {DAL_UNIT_CAMERA_REG, zw_fpga::kLeaderSize, ctx->leader_size},
                               {DAL_UNIT_CAMERA_REG, zw_fpga::kPayloadSize, ctx->payload_size},
                               {DAL_UNIT_CAMERA_REG, zw_fpga::kTrailerSize, ctx->trailer_size},
                               {DAL_UNIT_CPU, zw_cpu::kStream, 1}};
  for (const auto& step : steps) {
    if (r != GC_ERR_SUCCESS) break;
    r = ctx->handlers.SetReg(ctx, step[0], step[1], step[2]);
  }
  // The reset leads because it overwrites the whole control register and would undo the enables.
  // If the register reads back as written, it goes through 1, 9, 11 and 15.
  if (r == GC_ERR_SUCCESS) r = DAL_ZW_FPGA_Oserdese_Reset(ctx);
  if (r == GC_ERR_SUCCESS) r = DAL_ZW_FPGA_Oserdese_Enable(ctx);
  if (r == GC_ERR_SUCCESS) r = DAL_ZW_FPGA_FIFO_Enable(ctx);
  if (r == GC_ERR_SUCCESS) r = DAL_ZW_FPGA_Formatter_Enable(ctx);
  return r;
}

// The camera's half of the stop: formatter, FIFO and serializer off, the
// serializer reset and the stream switched off.
[[nodiscard]] GC_ERROR CameraStreamOff(DAL_Context* ctx) {
  // The reverse of the start order: from 15 the control register goes to 11, 9 and 1, and the
  // reset writes 1 again. A failed step ends the sequence, so the CPU stream switch is reached
  // only when all FPGA steps succeeded.
  GC_ERROR r = DAL_ZW_FPGA_Formatter_Disable(ctx);
  if (r == GC_ERR_SUCCESS) r = DAL_ZW_FPGA_FIFO_Disable(ctx);
  if (r == GC_ERR_SUCCESS) r = DAL_ZW_FPGA_Oserdese_Disable(ctx);
  if (r == GC_ERR_SUCCESS) r = DAL_ZW_FPGA_Oserdese_Reset(ctx);
  if (r == GC_ERR_SUCCESS) r = Cpu(ctx, zw_cpu::kStream, 0);
  return r;
}

}  // namespace

GC_ERROR DAL_USB_ZW_DataStreamStartAcquisition(DAL_Context* ctx, uint32_t iStartFlags,
                                               uint64_t iNumToAcquire) {
  KV_LOG(KV_DL_TRACE, "DAL_USB_ZW_DataStreamStartAcquisition started\n");
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Cleared before the camera is switched on, so the counts cover this run alone.
  ctx->frames_delivered = 0;
  ctx->frames_incomplete = 0;
  // The camera is started first, and the generic start runs only if all of its steps succeeded.
  GC_ERROR r = CameraStreamOn(ctx);
  if (r == GC_ERR_SUCCESS) r = USB_DataStreamStartAcquisition(ctx, iStartFlags, iNumToAcquire);
  if (r != GC_ERR_SUCCESS) {
    ZW_EXPECT_FAILED();
    return r;
  }
  KV_LOG(KV_DL_TRACE, "DAL_USB_ZW_DataStreamStartAcquisition finished\n");
  return GC_ERR_SUCCESS;
}

GC_ERROR DAL_USB_ZW_DataStreamStopAcquisition(DAL_Context* ctx, uint32_t iStopFlags) {
  KV_LOG(KV_DL_TRACE, "DAL_USB_ZW_DataStreamStopAcquisition started\n");
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The camera stops sending before the generic code ends the host side of the stream.
  GC_ERROR r = CameraStreamOff(ctx);
  if (r == GC_ERR_SUCCESS) r = USB_DataStreamStopAcquisition(ctx, iStopFlags);
  if (r != GC_ERR_SUCCESS) {
    ZW_EXPECT_FAILED();
    return r;
  }
  KV_LOG(KV_DL_TRACE, "DAL_USB_ZW_DataStreamStopAcquisition finished\n");
  return GC_ERR_SUCCESS;
}

// Must be called without the queue lock, since the lock is taken here for the counter;
// DAL_USB_ZW_WaitForEvent gives it up before it gets here.
GC_ERROR DAL_USB_ZW_RestartStream(DAL_Context* ctx) {
  if (ctx == nullptr || ctx->device_ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  GC_ERROR r = CameraStreamOff(ctx);
  if (r == GC_ERR_SUCCESS) r = USB_RestartStreaming(ctx);
  // The camera streams again whatever failed before (best effort after a
  // failure), so that a failed step does not leave it switched off.
  const GC_ERROR on = CameraStreamOn(ctx);
  // The earliest failure is the one reported; the result of switching on counts only when the
  // steps before it succeeded.
  if (r == GC_ERR_SUCCESS) r = on;
  // A camera that cannot be switched on again (its switch-off may have gone
  // part of the way) is not counted on to stream: the stream no longer
  // counts as grabbing, so that the waits end instead of running out of
  // time for ever.
  if (on != GC_ERR_SUCCESS) StoreFlag(ctx->is_grabbing, 0);
  if (r != GC_ERR_SUCCESS) {
    ZW_EXPECT_FAILED();
    return r;
  }
  // The wait changes this counter with the queue lock held, so the increment here takes the lock
  // too. Only a restart that succeeded in full is counted.
  usb_stream::DeviceQueueLock lock(ctx);
  ctx->frames_incomplete += 1;
  return GC_ERR_SUCCESS;
}

GC_ERROR DAL_USB_ZW_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                                      void* pBuffer, size_t* piSize) {
  KV_LOG(KV_DL_TRACE, "DAL_USB_ZW_DataStreamGetInfo id:%d\n", static_cast<int>(iInfoCmd));
  // Just this one command is answered from the FPGA; the others go to the generic code with their
  // arguments unchecked here.
  if (iInfoCmd != ZW_STREAM_INFO_FPGA_63) {
    return USB_DataStreamGetInfo(ctx, iInfoCmd, piType, pBuffer, piSize);
  }
  // pBuffer is left out of the test because a GenTL info query may pass null there to ask for the
  // size alone.
  if (ctx == nullptr || piType == nullptr || piSize == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The register is written with 2 and then read back, so the order matters, and a failed write
  // skips the read.
  GC_ERROR r = ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, zw_fpga::kStreamInfo, 2);
  uint32_t value = 0;
  if (r == GC_ERR_SUCCESS) {
    r = ctx->handlers.GetReg(ctx, DAL_UNIT_CAMERA_REG, zw_fpga::kStreamInfo, &value);
  }
  if (r != GC_ERR_SUCCESS) {
    ZW_EXPECT_FAILED();
    return r;
  }
  BufferCopy v;
  v.SetInteger(value, INFO_DATATYPE_UINT32);
  return v.CopyValue(piType, pBuffer, piSize);
}

// ---- frame completion ----

uint32_t DAL_USB_ZW_LastSubTransfer(const DAL_Context* ctx) {
  // Counts the blocks of a frame and takes one off to get an index. Three full transfers, one
  // final transfer, a leader and a trailer give 3 - 1 + 1 + 0 + 1 + 1 = 5, for entries 0 to 5.
  // With no full transfers the subtraction wraps, and the first optional block added brings it
  // back to 0.
  return ctx->payload_transfer_count - 1 + (ctx->payload_ftransfer1_size ? 1 : 0) +
         (ctx->payload_ftransfer2_size ? 1 : 0) + (ctx->maximum_leader_size ? 1 : 0) +
         (ctx->maximum_trailer_size ? 1 : 0);
}

bool DAL_USB_ZW_TrailerStatusIncomplete(uint16_t status) {
  // The whole word is compared, so a neighbouring value such as 0xA102 does not mark the frame
  // incomplete.
  return status == ZW_TRAILER_STATUS_INCOMPLETE_A || status == ZW_TRAILER_STATUS_INCOMPLETE_B;
}

namespace {

// Holds the device record's queue lock as the family's wait takes it: the
// lock is let go and taken again around each wait of the completion loop.
struct RawQueueLock {
  // There is no constructor or destructor that locks: whoever creates this must already hold the
  // lock and must release it afterwards.
  DAL_COMMON_Device* dev;
  void Unlock() { DAL_COMMON_Device_Unlock(dev); }
  // An endless wait on the mutex this poll held before its wait fails only without the mutex, and
  // the poll's checks of the queue head then end the wait.
  void Lock() { (void)DAL_COMMON_Device_Lock(dev); }
};

// The family's completion loop, under the queue lock (released over each
// wait on a sub-transfer).
[[nodiscard]] bool PollZw(DAL_Context* ctx, uint32_t timeout_ms) {
  RawQueueLock lock{ctx->device_ctx};
  // The callback ignores the buffer it is given, since the layout comes from the context and is
  // the same for all buffers of the stream.
  return usb_stream::PollHeadBuffer(ctx, lock, timeout_ms, [ctx](const ACQ_BUFFER_USB*) {
    const bool ignore_magic = ctx->ignore_marker_magic != 0;
    return usb_stream::PollRules{DAL_USB_ZW_LastSubTransfer(ctx), ignore_magic, true};
  });
}

}  // namespace

GC_ERROR DAL_USB_ZW_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "USB_WaitForEvent started\n");
  if (ctx == nullptr || ctx->device_ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // DAL_USB_ZW_RestartStream clears this flag when the camera cannot be switched on again, so
  // later waits end here at once instead of timing out.
  if (LoadFlag(ctx->is_grabbing) == 0) return GC_ERR_NOT_INITIALIZED;
  DAL_COMMON_Device* dev = ctx->device_ctx;
  if (!DAL_COMMON_Device_Lock(dev)) return GC_ERR_TIMEOUT;
  // The lock must be released before the restart, which takes it itself. The caller gets a timeout
  // whether or not a restart took place, and can simply wait again.
  if (!PollZw(ctx, timeout_ms)) {
    DAL_COMMON_Device_Unlock(dev);
    if (usb_stream::RestartWhenOutOfStep(ctx, DAL_USB_ZW_RestartStream)) {
      KV_LOG(KV_DL_ERROR, "DAL_USB_ZW_WaitForEvent: frame cut on the way, stream restarted\n");
    }
    return GC_ERR_TIMEOUT;
  }
  // The poll lets go of the lock while it waits, so the queue is looked at afresh and may turn out
  // empty.
  ACQ_BUFFER_USB* b = Head(ctx);
  if (b == nullptr) {
    DAL_COMMON_Device_Unlock(dev);
    KV_LOG(KV_DL_ERROR, "USB_WaitForEvent: Error: input queue is empty\n");
    return GC_ERR_INVALID_BUFFER;
  }
  // The head of the input queue, under the lock held here: the remove finds it.
  (void)DAL_COMMON_Device_InputQueueRemove(dev, &b->common);
  b->common.queued = 0;
  // The buffer has left the input queue, so the context must not go on pointing to it as the one
  // to resume.
  if (ctx->resume_buffer == b) ctx->resume_buffer = nullptr;
  // Counts incomplete frames as well; those are added to frames_incomplete further down, so the
  // two counters overlap.
  ctx->frames_delivered += 1;
  uint16_t status = 0;
  if (ctx->maximum_trailer_size != 0 && b->trailer != nullptr) {
    // Only a status word this frame's trailer brought counts: past the
    // bytes received the block still holds an earlier frame's trailer. A
    // trailer without it reads as status 0, as a frame without trailer.
    uint32_t trailer_received = 0;
    // Looks for the trailer by kind rather than by a fixed index, because its place depends on
    // which optional blocks the layout has.
    for (uint32_t i = 0; i < b->sub_transfer_count; ++i) {
      if (b->sub_transfers[i].kind == USB_ST_TRAILER) {
        trailer_received = b->sub_transfers[i].received;
      }
    }
    // The status needs 18 received bytes, offset 16 plus 2. With 17 the word would be half old
    // data, so status stays 0 and the frame counts as complete.
    if (trailer_received >= ZW_TRAILER_STATUS_OFFSET + sizeof(status)) {
      std::memcpy(&status, b->trailer + ZW_TRAILER_STATUS_OFFSET, sizeof(status));
    }
  }
  GC_ERROR r = GC_ERR_SUCCESS;
  // An incomplete frame is still handed over, with code 2 instead of 1 and a last argument that
  // tells whether any payload arrived.
  if (DAL_USB_ZW_TrailerStatusIncomplete(status)) {
    ctx->frames_incomplete += 1;
    r = DAL_COMMON_Device_NewBufferEventComes(ctx, 2, &b->common,
                                              static_cast<int32_t>(b->received_payload != 0));
  } else {
    r = DAL_COMMON_Device_NewBufferEventComes(ctx, 1, &b->common, 1);
  }
  // Held until the event is posted, so that others taking this lock see the removal from the queue
  // and the hand-over as one step.
  DAL_COMMON_Device_Unlock(dev);
  return r;
}

// ---- table ----

void DAL_USB_ZW_Fill_Handlers(DAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The generic table goes in first: slots not assigned below keep their generic handler, and a
  // later call would overwrite the family's own.
  DAL_USB_Fill_Handlers(ctx);
  DAL_Handlers& h = ctx->handlers;
  h.Initialize = DAL_USB_ZW_Initialize;
  h.WriteData = DAL_USB_ZW_WriteData;
  h.ReadData = DAL_USB_ZW_ReadData;
  h.SetReg = DAL_USB_ZW_SetReg;
  h.GetReg = DAL_USB_ZW_GetReg;
  h.AnnounceBuffer = DAL_USB_ZW_AnnounceBuffer;
  h.AllocAndAnnounceBuffer = DAL_USB_ZW_AllocAndAnnounceBuffer;
  h.DataStreamGetInfo = DAL_USB_ZW_DataStreamGetInfo;
  h.DataStreamStartAcquisition = DAL_USB_ZW_DataStreamStartAcquisition;
  h.DataStreamStopAcquisition = DAL_USB_ZW_DataStreamStopAcquisition;
  h.WaitForEvent = DAL_USB_ZW_WaitForEvent;
  // These two slots come from the PCIe back end, so a change to its lens-controller code affects
  // these USB cameras too.
  h.LC_SPI_Transfer = PCIe_LC_SPI_Transfer;
  h.LC_Read_Status = PCIe_LC_Read_Status;
  h.SetActualImageSize = DAL_USB_ZW_SetActualImageSize;
}
