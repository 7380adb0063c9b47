/*
 * Moves whole files between a caller's buffer and the file already selected in a context, and
 * binds such a context to a memory. A transfer drives the context's handler slots in a fixed
 * order: open mode, open, chunk size, the chunks, close. Once the open has succeeded, the close
 * runs even after a failed step, so errors inside the loop are kept in a variable instead of
 * returned at once. Progress goes to the context's own callback and to one shared by the process.
 */
#include "Layers/FAL/fal_high_level_functions.h"

#include <atomic>
#include <cstdio>

#include "Layers/FAL/FAL_Common.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"

namespace {

constexpr const char* kSource = "fal_high_level_functions";
// No source line is recorded for the lines of this file.
constexpr int kLineSetMal = 0;
constexpr int kLineRead = 0;
constexpr int kLineWrite = 0;

// Geometry of the simulated camera's flash.
constexpr MAL_MemoryInfo kSimulatedFlashInfo = {0x800000, 0x10000, 0x1000000, 0x10000};

// Atomic because the callback may be replaced or cleared on one thread while a transfer reports
// progress on another.
std::atomic<FAL_InterfaceProgressFn> g_interface_progress{nullptr};

// Bound contexts keep a pointer to this object, so it has static storage. Contexts bound to the
// simulated flash all share it.
MAL_Context g_simulated_mal;

// The context that holds the selected file: the universal context's current
// sub-context, or the context itself.
FAL_Context* Selected(FAL_Context* ctx) {
  // Needed only for fields read directly, such as file_size and whole_file_transfer. Handler slots
  // are still called on the outer context.
  return ctx->FAL_mux_ctx != nullptr ? ctx->FAL_mux_ctx : ctx;
}

// Calls a slot; an empty slot answers -1003.
template <typename Fn, typename... Args>
[[nodiscard]] int32_t Call(FAL_Context* ctx, Fn slot, Args... args) {
  if (slot == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return slot(ctx, args...);
}

// Selects the operation, then runs it. A refused selection returns before the execute, so an
// operation selected earlier is not run by mistake.
[[nodiscard]] int32_t Execute(FAL_Context* ctx, uint32_t operation) {
  int32_t rc = Call(ctx, ctx->handlers.SetFileOperationSelector, operation);
  if (rc != GC_ERR_SUCCESS) return rc;
  return Call(ctx, ctx->handlers.FileOperationExecute);
}

// The mode must be set before the open operation runs; a refused mode means that no open is
// attempted and the caller has nothing to close.
[[nodiscard]] int32_t Open(FAL_Context* ctx, uint32_t mode) {
  int32_t rc = Call(ctx, ctx->handlers.SetFileOpenMode, mode);
  if (rc != GC_ERR_SUCCESS) return rc;
  return Execute(ctx, FAL_OPERATION_OPEN);
}

double Seconds(const TimeoutTimer* timer) {
  return static_cast<double>(TimeoutTimer_ElapsedMs(timer)) / 1000.0;
}

// Counts 1000 bytes to the kilobyte: 2,000,000 bytes in 4 seconds give 500. A transfer too short
// for the millisecond timer gives 0 instead of a division by zero.
double KiloBytesPerSecond(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / 1000.0 / seconds : 0.0;
}

}  // namespace

// ---- binding ----

int32_t FAL_SetMalContext(FAL_Context* fal_ctx, MAL_Context* mal_ctx) {
  if (fal_ctx == nullptr || mal_ctx == nullptr) {
    FAL_LogIsZero(fal_ctx == nullptr ? "fal_ctx" : "mal_ctx", kSource, "FAL_SetMalContext",
                  kLineSetMal);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The function pointers are copied, so a later change to the memory context's handlers reaches
  // this context only through another bind. The memory context itself is kept by pointer and must
  // outlive the file context.
  fal_ctx->_low.Flash_Write = mal_ctx->handlers.Flash_Write;
  fal_ctx->_low.Flash_Read = mal_ctx->handlers.Flash_Read;
  fal_ctx->_low.Flash_Sector_Erase = mal_ctx->handlers.Flash_Sector_Erase;
  fal_ctx->_low.low_context = mal_ctx;
  return GC_ERR_SUCCESS;
}

MAL_Context* FAL_GetSimulatedMalContext() { return &g_simulated_mal; }

int32_t FAL_SetSimulatedMalContext(FAL_Context* fal_ctx) {
  // Loading comes first: if it fails, neither the shared memory context nor the file context's
  // binding has been changed.
  const int32_t loaded = Simul_File_Read();
  if (loaded != GC_ERR_SUCCESS) return loaded;
  g_simulated_mal.memory_info = kSimulatedFlashInfo;
  g_simulated_mal.handlers.Flash_Write = Simul_File_Flash_Write;
  g_simulated_mal.handlers.Flash_Read = Simul_File_Flash_Read;
  g_simulated_mal.handlers.Flash_Sector_Erase = Simul_File_Flash_Sector_Erase;
  return FAL_SetMalContext(fal_ctx, &g_simulated_mal);
}

// ---- progress ----

int32_t FAL_SetProgressCallback(FAL_Context* ctx, FAL_ProgressCallbackFn callback) {
  if (ctx != nullptr) ctx->progress_callback = callback;
  return GC_ERR_SUCCESS;
}

int32_t FAL_ClearProgressCallback(FAL_Context* ctx) {
  if (ctx != nullptr) ctx->progress_callback = nullptr;
  return GC_ERR_SUCCESS;
}

void FAL_SetInterfaceProgressCallback(FAL_InterfaceProgressFn callback) {
  g_interface_progress.store(callback);
}

void FAL_ReportProgress(FAL_Context* ctx, uint32_t done, uint32_t total) {
  std::fflush(stdout);
  uint64_t percent = 0;
  // The product needs 64 bits: 50,000,000 bytes done times 100 is 5,000,000,000, which no longer
  // fits in 32.
  if (total != 0) percent = static_cast<uint64_t>(done) * 100u / total;
  if (percent > 100) percent = 100;
  if (ctx != nullptr) {
    ctx->progress_percent = static_cast<uint32_t>(percent);
    if (ctx->progress_callback != nullptr) {
      ctx->progress_callback(ctx, static_cast<uint32_t>(percent));
    }
  }
  // Loaded once into a local, so a clear from another thread between the test and the call cannot
  // turn it into a call through null.
  FAL_InterfaceProgressFn global = g_interface_progress.load();
  if (global != nullptr) global(static_cast<int>(percent));
}

// ---- whole-file read ----

int32_t FAL_ReadSelectedFileToBuffer(FAL_Context* ctx, uint8_t* buffer, uint32_t* size,
                                     uint32_t* bytes_read) {
  constexpr const char* kFunction = "FAL_ReadSelectedFileToBuffer";
  if (ctx == nullptr || bytes_read == nullptr) {
    FAL_LogIsZero(ctx == nullptr ? "ctx" : "read_size_bytes", kSource, kFunction, kLineRead);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Size query: answered from the selected context's file_size without opening the file, so there
  // is nothing to close on this path.
  if (buffer == nullptr || size == nullptr || *size == 0) {
    *bytes_read = static_cast<uint32_t>(Selected(ctx)->file_size);
    return GC_ERR_SUCCESS;
  }

  TimeoutTimer timer{};
  (void)TimeoutTimer_MarkStart(&timer);  // the start tick is kept in the timer itself
  KV_LOG(KV_DL_TRACE, "FAL_ReadSelectedFileToBuffer started\n");

  int32_t rc = Open(ctx, FAL_OPEN_MODE_READ);
  if (rc != GC_ERR_SUCCESS) {
    FAL_LogExpectedSuccess(kSource, kFunction, kLineRead);
    return rc;
  }

  uint64_t file_size = Selected(ctx)->file_size;
  uint32_t sum = 0;
  uint32_t chunk = 0;
  // From here on the file is open; a failure is held in this variable and control falls through to
  // the close below.
  int32_t failure = Call(ctx, ctx->handlers.GetFileAccessLength_Max, &chunk);
  if (failure == GC_ERR_SUCCESS) {
    // Progress runs over what this call will move.
    uint64_t target = file_size < *size ? file_size : *size;
    uint32_t total = static_cast<uint32_t>(target);
    // Reports 0 percent before the first chunk; the total of 1 is a placeholder that also works
    // for an empty file.
    FAL_ReportProgress(ctx, 0, 1);
    while (sum < target) {
      // Limited by the room left in the buffer, not by the rest of the file. With *size 1000, a
      // chunk of 512 and a file of 900 bytes, the requests are 512 and 488; the second can yield
      // 388, which ends the loop at 900.
      uint32_t want = *size - sum < chunk ? *size - sum : chunk;
      uint32_t n = 0;
      failure = Call(ctx, ctx->handlers.SetFileAccessLength, want);
      if (failure == GC_ERR_SUCCESS) failure = Execute(ctx, FAL_OPERATION_READ);
      if (failure == GC_ERR_SUCCESS) failure = Call(ctx, ctx->handlers.GetFileOperationResult, &n);
      if (failure == GC_ERR_SUCCESS) {
        if (n > want) n = want;  // never more than the room left
        failure = Call(ctx, ctx->handlers.GetFileAccessBuffer, buffer + sum, &n);
      }
      if (failure == GC_ERR_SUCCESS && n == 0) {
        // Nothing more comes (the end of the file, or a chunk size of 0):
        // the caller must not take a part for the whole.
        KV_LOG(KV_DL_ERROR,
               "FAL_ReadSelectedFileToBuffer Error: read stopped after %u of %u bytes\n", sum,
               total);
        failure = GC_ERR_INVALID_VALUE;
      }
      if (failure != GC_ERR_SUCCESS) break;
      sum += n;
      FAL_ReportProgress(ctx, sum, total);
    }
  }

  if (failure != GC_ERR_SUCCESS) FAL_LogExpectedSuccess(kSource, kFunction, kLineRead);
  int32_t closed = Execute(ctx, FAL_OPERATION_CLOSE);
  // A failed close takes precedence over an earlier read failure and returns without storing a
  // count in *bytes_read.
  if (closed != GC_ERR_SUCCESS) {
    FAL_LogExpectedSuccess(kSource, kFunction, kLineRead);
    return closed;
  }
  // After a failed read the caller gets the file's full size in *size and the bytes already
  // delivered in *bytes_read. A successful read leaves *size as it was.
  if (failure != GC_ERR_SUCCESS) {
    *size = static_cast<uint32_t>(file_size);
    *bytes_read = sum;
    return failure;
  }

  double seconds = Seconds(&timer);
  KV_LOG(KV_DL_TRACE,
         "FAL_ReadSelectedFileToBuffer finished after %.02fs (total bytes:%d, %.0fkB/s)\n",
         seconds, static_cast<int>(sum), KiloBytesPerSecond(sum, seconds));
  *bytes_read = sum;
  KV_LOG(KV_DL_TRACE, "FAL_ReadSelectedFileToBuffer finished OK. Bytes read: %d\n",
         static_cast<int>(sum));
  return GC_ERR_SUCCESS;
}

// ---- whole-file write ----

namespace {

// One write step: buffer, length, write operation. With check_moved, a step
// that moves fewer bytes than handed over ran into the end of the partition.
[[nodiscard]] int32_t WriteChunk(FAL_Context* ctx, const uint8_t* data, uint32_t n, bool check_moved) {
  int32_t rc = Call(ctx, ctx->handlers.SetFileAccessBuffer, data, n);
  if (rc == GC_ERR_SUCCESS) rc = Call(ctx, ctx->handlers.SetFileAccessLength, n);
  if (rc == GC_ERR_SUCCESS) rc = Execute(ctx, FAL_OPERATION_WRITE);
  // Zero-length steps and callers that pass check_moved as false rely on the operation's return
  // code alone; the moved count is not fetched for them.
  if (rc != GC_ERR_SUCCESS || n == 0 || !check_moved) return rc;
  uint32_t moved = 0;
  rc = Call(ctx, ctx->handlers.GetFileOperationResult, &moved);
  if (rc == GC_ERR_SUCCESS && moved < n) {
    KV_LOG(KV_DL_ERROR, "FAL_WriteBufferToSelectedFile Error: only %u of %u bytes fit\n", moved, n);
    rc = GC_ERR_BUFFER_TOO_SMALL;
  }
  return rc;
}

}  // namespace

int32_t FAL_WriteBufferToSelectedFile(FAL_Context* ctx, const uint8_t* buffer, uint32_t length) {
  constexpr const char* kFunction = "FAL_WriteBufferToSelectedFile";
  if (ctx == nullptr || (buffer == nullptr && length != 0)) {
    FAL_LogIsZero(ctx == nullptr ? "ctx" : "buffer", kSource, kFunction, kLineWrite);
    return GC_ERR_INVALID_PARAMETER;
  }

  uint64_t partition_size = 0;
  int32_t rc = Call(ctx, ctx->handlers.GetPartitionSize, &partition_size);
  if (rc != GC_ERR_SUCCESS) {
    FAL_LogExpectedSuccess(kSource, kFunction, kLineWrite);
    return rc;
  }
  // Checked before the open, so an oversized file is refused while the stored one is still
  // untouched by this call.
  if (partition_size < length) {
    KV_LOG(KV_DL_ERROR, "FAL_WriteBufferToSelectedFile: file is too big (%d) for partition (%d)\n",
           static_cast<int>(length), static_cast<int>(partition_size));
    return GC_ERR_INVALID_VALUE;
  }

  // A kind that takes the whole file at once is asked for its room before
  // the open: opening for writing may already prepare the file's
  // replacement.
  if (length != 0 && Selected(ctx)->whole_file_transfer) {
    uint32_t room = 0;
    rc = Call(ctx, ctx->handlers.GetFileAccessLength_Max, &room);
    if (rc != GC_ERR_SUCCESS) {
      FAL_LogExpectedSuccess(kSource, kFunction, kLineWrite);
      return rc;
    }
    if (length > room) {
      KV_LOG(KV_DL_ERROR, "FAL_WriteBufferToSelectedFile: file is too big\n");
      return GC_ERR_INVALID_PARAMETER;
    }
  }

  TimeoutTimer timer{};
  (void)TimeoutTimer_MarkStart(&timer);  // the start tick is kept in the timer itself
  rc = Open(ctx, FAL_OPEN_MODE_WRITE);
  if (rc != GC_ERR_SUCCESS) {
    FAL_LogExpectedSuccess(kSource, kFunction, kLineWrite);
    return rc;
  }

  uint32_t chunk = 0;
  int32_t failure = Call(ctx, ctx->handlers.GetFileAccessLength_Max, &chunk);
  // A chunk size of 0 must be refused here: the loop below would write 0 bytes each time and
  // remaining would never fall.
  if (failure == GC_ERR_SUCCESS && chunk == 0) {
    KV_LOG(KV_DL_ERROR, "FAL_WriteBufferToSelectedFile: flash_sector_size_bytes is zero\n");
    failure = GC_ERR_INVALID_VALUE;
  } else if (failure == GC_ERR_SUCCESS && length == 0) {
    // An empty file still gets one write operation, with length 0. The buffer may be null in this
    // case.
    failure = WriteChunk(ctx, buffer, 0, false);
  } else if (failure == GC_ERR_SUCCESS && Selected(ctx)->whole_file_transfer) {
    // The limit is asked for again after the open and may differ from the earlier answer, so the
    // length is compared once more before the single write.
    if (length > chunk) {
      KV_LOG(KV_DL_ERROR, "FAL_WriteBufferToSelectedFile: file is too big\n");
      failure = GC_ERR_INVALID_PARAMETER;
    } else {
      failure = WriteChunk(ctx, buffer, length, false);
    }
  } else if (failure == GC_ERR_SUCCESS) {
    FAL_ReportProgress(ctx, 0, 1);
    uint32_t remaining = length;
    // Each pass writes the next chunk, the last one possibly shorter. For 1000 bytes and a chunk
    // of 400 the steps are 400, 400 and 200, reported as 40, 80 and 100 percent. A failed step
    // ends the loop without advancing the progress.
    while (remaining != 0 && failure == GC_ERR_SUCCESS) {
      uint32_t n = remaining < chunk ? remaining : chunk;
      failure = WriteChunk(ctx, buffer + (length - remaining), n, true);
      if (failure == GC_ERR_SUCCESS) {
        remaining -= n;
        FAL_ReportProgress(ctx, length - remaining, length);
      }
    }
  }

  if (failure != GC_ERR_SUCCESS) FAL_LogExpectedSuccess(kSource, kFunction, kLineWrite);
  // Runs after failed writes too. If the close also fails, its code is returned in place of the
  // write's, which is then only visible in the log.
  int32_t closed = Execute(ctx, FAL_OPERATION_CLOSE);
  if (closed != GC_ERR_SUCCESS) {
    FAL_LogExpectedSuccess(kSource, kFunction, kLineWrite);
    return closed;
  }
  if (failure != GC_ERR_SUCCESS) return failure;

  double seconds = Seconds(&timer);
  KV_LOG(KV_DL_TRACE,
         "FAL_WriteSelectedFileToBuffer finished after %.02fs (total bytes:%d, %.0fkB/s)\n",
         seconds, static_cast<int>(length), KiloBytesPerSecond(length, seconds));
  return GC_ERR_SUCCESS;
}
