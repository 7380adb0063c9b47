// Binding of a file context to a memory, progress reporting and the
// whole-file transfers that the bridge, the user sets and the correctors use.
#pragma once

#include <cstdint>

#include "Layers/FAL/FAL_Context.h"

// Copies the memory context's write, read and sector-erase operations into
// ctx->_low and keeps the memory context. -1009 for a null argument.
[[nodiscard]] int32_t FAL_SetMalContext(FAL_Context* fal_ctx, MAL_Context* mal_ctx);

// Binds the context to the simulated camera's flash (16 MiB in 64 KiB
// sectors, loaded from its file), kept in one memory context for the process.
[[nodiscard]] int32_t FAL_SetSimulatedMalContext(FAL_Context* fal_ctx);
// The process's simulated-flash memory context.
MAL_Context* FAL_GetSimulatedMalContext();

// ---- progress ----

[[nodiscard]] int32_t FAL_SetProgressCallback(FAL_Context* ctx, FAL_ProgressCallbackFn callback);
[[nodiscard]] int32_t FAL_ClearProgressCallback(FAL_Context* ctx);

// The camera interface's process-wide progress callback (its
// "api_progress_callback" parameter), one for all cameras; null clears it.
typedef void (*FAL_InterfaceProgressFn)(int percent);
void FAL_SetInterfaceProgressCallback(FAL_InterfaceProgressFn callback);

// Percent = done * 100 / total in 64 bits (0 for a total of 0, at most 100);
// stored in progress_percent and handed to the context's callback, then to
// the interface's callback.
void FAL_ReportProgress(FAL_Context* ctx, uint32_t done, uint32_t total);

// ---- whole-file transfer (on a file already selected) ----

// Reads the selected file into buffer, at most *size bytes, and stores the
// count in *bytes_read. A null buffer or size (or *size 0) only stores the
// file's size in *bytes_read. The file is closed on every path once opened.
[[nodiscard]] int32_t FAL_ReadSelectedFileToBuffer(FAL_Context* ctx, uint8_t* buffer, uint32_t* size,
                                     uint32_t* bytes_read);

// Writes length bytes to the selected file in chunks of its transfer size
// (at once for a kind that needs the whole file). Refuses with -1019 a
// length above the partition size before opening. The file is closed on
// every path once opened.
[[nodiscard]] int32_t FAL_WriteBufferToSelectedFile(FAL_Context* ctx, const uint8_t* buffer, uint32_t length);
