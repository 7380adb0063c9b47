// Back end of the family ZW USB cameras, on top of the generic USB back end
// (controller type 4: the large commit limits and the 128-byte leader and
// trailer): register access to the camera CPU (unit 1) and the FPGA (unit
// 4), the payload layout written into CPU registers whenever it is
// computed, the fixed register sequences that start and stop the FPGA's
// serializer, FIFO and formatter, a frame-completion loop that knows frames
// without leader or trailer and can accept blocks without magic words, the
// trailer status as the test of an incomplete frame, and the lens-controller
// handlers of the PCIe back end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvGenTL/common/GenTL_types.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"

constexpr uint16_t ZW_FPGA_WRITE_REQUEST = 227;
constexpr uint16_t ZW_FPGA_READ_REQUEST = 231;
constexpr uint32_t ZW_FPGA_MAX_ADDRESS = 127;
constexpr uint32_t ZW_FPGA_MAX_SIZE = 4;
constexpr uint32_t ZW_CAMERA_TRANSFER_SIZE = 1048576;
constexpr size_t ZW_TRAILER_STATUS_OFFSET = 16;
constexpr uint16_t ZW_TRAILER_STATUS_INCOMPLETE_A = 0xA100;
constexpr uint16_t ZW_TRAILER_STATUS_INCOMPLETE_B = 0xA101;
constexpr uint32_t ZW_STREAM_INFO_FPGA_63 = 1007;

// CPU registers (unit 1).
namespace zw_cpu {
constexpr uint32_t kInit = 18;
constexpr uint32_t kStream = 21;
constexpr uint32_t kStreamMode = 22;
constexpr uint32_t kRequiredPayload = 64;
constexpr uint32_t kPayloadSize = 65;
constexpr uint32_t kMaxLeader = 66;
constexpr uint32_t kLeaderSize = 67;
constexpr uint32_t kTransferSize = 68;
constexpr uint32_t kTransferCount = 69;
constexpr uint32_t kFinal1 = 70;
constexpr uint32_t kFinal2 = 71;
constexpr uint32_t kMaxTrailer = 72;
constexpr uint32_t kTrailerSize = 73;
constexpr uint32_t kCameraTransfer = 74;
}  // namespace zw_cpu

// FPGA registers (unit 4).
namespace zw_fpga {
constexpr uint32_t kControl = 7;
constexpr uint32_t kSerializerReset = 1;
constexpr uint32_t kFifoEnable = 2;
constexpr uint32_t kFormatterEnable = 4;
constexpr uint32_t kSerializerEnable = 8;
constexpr uint32_t kStreamInfo = 63;
constexpr uint32_t kLeaderSize = 112;
constexpr uint32_t kPayloadSize = 113;
constexpr uint32_t kTrailerSize = 114;
}  // namespace zw_fpga

void DAL_USB_ZW_Fill_Handlers(DAL_Context* ctx);

[[nodiscard]] GC_ERROR DAL_USB_ZW_Initialize(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_USB_ZW_WriteData(DAL_Context* ctx, uint32_t unit, uint32_t address,
                              const void* data, uint32_t size);
[[nodiscard]] GC_ERROR DAL_USB_ZW_ReadData(DAL_Context* ctx, uint32_t unit, uint32_t address, void* buffer,
                             uint32_t size);
[[nodiscard]] GC_ERROR DAL_USB_ZW_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t value);
[[nodiscard]] GC_ERROR DAL_USB_ZW_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t* value);
[[nodiscard]] GC_ERROR DAL_USB_ZW_SetPayloadParams(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_USB_ZW_SetActualImageSize(DAL_Context* ctx, int32_t size);
[[nodiscard]] GC_ERROR DAL_USB_ZW_DataStreamStartAcquisition(DAL_Context* ctx, uint32_t iStartFlags,
                                               uint64_t iNumToAcquire);
[[nodiscard]] GC_ERROR DAL_USB_ZW_DataStreamStopAcquisition(DAL_Context* ctx, uint32_t iStopFlags);
[[nodiscard]] GC_ERROR DAL_USB_ZW_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                                      void* pBuffer, size_t* piSize);
[[nodiscard]] GC_ERROR DAL_USB_ZW_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms);
// Restarts a stream whose blocks stopped matching the frame layout (one
// lost on the way): the camera's stream switched off, every queued buffer's
// transfers in flight again from the start, the camera's stream on again;
// the cut frame counts as incomplete. Called by the wait.
[[nodiscard]] GC_ERROR DAL_USB_ZW_RestartStream(DAL_Context* ctx);
// The announce handlers: the payload layout is computed and written to the
// camera, then the generic announce runs.
[[nodiscard]] GC_ERROR DAL_USB_ZW_AnnounceBuffer(DAL_Context* ctx, void* pBuffer, size_t iSize,
                                   void* pPrivate, BUFFER_HANDLE* phBuffer);
[[nodiscard]] GC_ERROR DAL_USB_ZW_AllocAndAnnounceBuffer(DAL_Context* ctx, size_t iSize, void* pPrivate,
                                           BUFFER_HANDLE* phBuffer);

// The FPGA control register (7) steps; all but the reset read the register
// through slot 7 and write it back through slot 6.
[[nodiscard]] GC_ERROR DAL_ZW_FPGA_Oserdese_Reset(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_ZW_FPGA_Oserdese_Enable(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_ZW_FPGA_Oserdese_Disable(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_ZW_FPGA_FIFO_Enable(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_ZW_FPGA_FIFO_Disable(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_ZW_FPGA_Formatter_Enable(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_ZW_FPGA_Formatter_Disable(DAL_Context* ctx);

// The index of a frame's last sub-transfer in the family's layout.
[[nodiscard]] uint32_t DAL_USB_ZW_LastSubTransfer(const DAL_Context* ctx);
// Whether a trailer status marks its frame incomplete.
[[nodiscard]] bool DAL_USB_ZW_TrailerStatusIncomplete(uint16_t status);
