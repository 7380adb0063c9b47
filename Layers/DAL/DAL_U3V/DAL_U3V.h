// Device-access back end of USB3 Vision cameras: the generic USB back end
// with 20 slots replaced. The replaced slots open the camera's USB3 Vision
// device object, turn register reads and writes into operations of its
// register list, answer the camera's identity from USB descriptors before
// the device object exists, switch streaming on and off, hold the stream's
// transport buffer size and recover the USB pipes after an acknowledge
// time-out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/DAL/DAL_Context.h"

// Transport buffer size limits of the stream, bytes.
inline constexpr uint32_t U3V_TRANSPORT_BUFFER_MIN = 32768;
inline constexpr uint32_t U3V_TRANSPORT_BUFFER_MAX = 4194304;

// Register keys used by the back end (feature addresses).
inline constexpr uint32_t U3V_KEY_DEVICE_ID = 0x200120;
inline constexpr uint32_t U3V_KEY_DEVICE_INIT_TO_DEFAULTS = 0x272350;
inline constexpr uint32_t U3V_KEY_TRANSPARENT_RESULTS = 0x274150;

// The consumer's status that stands for an acknowledge that never came.
inline constexpr uint32_t U3V_STATUS_ACK_TIMEOUT = 0x800B;

// Number of rows of the status table.
inline constexpr size_t U3V_STATUS_TABLE_ROWS = 60;

// Standard GET_DESCRIPTOR of configuration index 1 used by the identity
// handlers, and the USB3 Vision device-info descriptor it searches.
inline constexpr uint8_t U3V_DEVICE_INFO_DESCRIPTOR_TYPE = 0x24;
inline constexpr size_t U3V_DEVICE_INFO_MODEL_NAME_INDEX = 13;
inline constexpr size_t U3V_DEVICE_INFO_USER_NAME_INDEX = 18;

// Converts a status of the USB3 Vision consumer into a GenTL code.
[[nodiscard]] GC_ERROR U3V_StatusToGCError(uint32_t status);

void DAL_U3V_Fill_Handlers(DAL_Context* ctx);

[[nodiscard]] GC_ERROR U3V_Initialize(DAL_Context* ctx);
[[nodiscard]] GC_ERROR U3V_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t key, uint32_t value);
[[nodiscard]] GC_ERROR U3V_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t key, uint32_t* value);

[[nodiscard]] GC_ERROR U3V_GetCameraSN(DAL_Context* ctx, uint32_t* camera_sn, uint32_t* camera_user_id);
[[nodiscard]] GC_ERROR U3V_GetCameraSNE(DAL_Context* ctx, char* camera_sne, size_t capacity);
[[nodiscard]] GC_ERROR U3V_GetCameraUserId(DAL_Context* ctx, char* user_id, size_t capacity);
[[nodiscard]] GC_ERROR U3V_GetCameraModelName(DAL_Context* ctx, char* model_name, size_t capacity);

[[nodiscard]] GC_ERROR U3V_DataStreamStartAcquisition(DAL_Context* ctx, uint32_t iStartFlags,
                                        uint64_t iNumToAcquire);
[[nodiscard]] GC_ERROR U3V_DataStreamStopAcquisition(DAL_Context* ctx, uint32_t iStopFlags);

[[nodiscard]] GC_ERROR U3V_SetAcquisitionTransportBufferSize(DAL_Context* ctx, int32_t bytes);
[[nodiscard]] GC_ERROR U3V_SetAcquisitionTransportBufferSize_Settable(DAL_Context* ctx, int32_t bytes);
[[nodiscard]] GC_ERROR U3V_GetAcquisitionTransportBufferSize(DAL_Context* ctx, int32_t* bytes);
[[nodiscard]] GC_ERROR U3V_GetAcquisitionTransportBufferSize_Min(DAL_Context* ctx, int32_t* bytes);
[[nodiscard]] GC_ERROR U3V_GetAcquisitionTransportBufferSize_Max(DAL_Context* ctx, int32_t* bytes);

[[nodiscard]] GC_ERROR U3V_SetU3VTransparentResults(DAL_Context* ctx, uint32_t value);

// ---- frame path (DAL_U3V_Frames.cpp) ----
// Negotiates the stream layout with the camera and copies it into the
// context's payload layout.
[[nodiscard]] GC_ERROR U3V_UpdatePayloadSize(DAL_Context* ctx);
// Completes the frame of the head buffer of the input queue.
[[nodiscard]] GC_ERROR U3V_Data_Input_Poll_Task(DAL_Context* ctx, uint32_t timeout_ms);
[[nodiscard]] GC_ERROR U3V_AnnounceBuffer(DAL_Context* ctx, void* pBuffer, size_t iSize, void* pPrivate,
                            BUFFER_HANDLE* phBuffer);
[[nodiscard]] GC_ERROR U3V_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms);
[[nodiscard]] GC_ERROR U3V_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                               void* pBuffer, size_t* piSize);
[[nodiscard]] GC_ERROR U3V_FlushQueue_AcqQueueAllDiscard(DAL_Context* ctx);
[[nodiscard]] GC_ERROR U3V_CheckTimeout(DAL_Context* ctx);
