// One processing stage: parameters by name, buffers, state, workers and the
// calling order of the processor's callback slots.
#include "API/kvProc/processing/ImageProcessor.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "platform/kv_log.h"

// Fill functions of the processor types, one declaration per table row.
#define KVP_PROC_TYPE(id, enumerator, fill) void fill(ImageProcessor* stage);
#include "API/kvProc/processing/processor_types.def"
#undef KVP_PROC_TYPE

namespace {

// ---- processor types ----

struct ProcessorTypeRow {
  // The type number SetProcessorType is asked for, matched exactly by FindProcessorFill.
  uint32_t id;
  ImageProcessorFill fill;
};

// Built from the same .def list as the fill declarations above, so a type added there gets its
// declaration and its row together; the row count asserted below has to change with it.
constexpr ProcessorTypeRow kProcessorTypes[] = {
#define KVP_PROC_TYPE(id, enumerator, fill) {id, &fill},
#include "API/kvProc/processing/processor_types.def"
#undef KVP_PROC_TYPE
};
// Types 1 and 21 to 36.
static_assert(sizeof(kProcessorTypes) / sizeof(kProcessorTypes[0]) == 17);

// Answers null for an unlisted type, which SetProcessorType turns into KVPR_INVALID_ARG.
ImageProcessorFill FindProcessorFill(uint32_t type) {
  for (const ProcessorTypeRow& row : kProcessorTypes) {
    if (row.id == type) return row.fill;
  }
  return nullptr;
}

// ---- parameters by name ----

enum class ParamKind : uint8_t { kU32, kF64, kBuffer, kText };

// Index of each text parameter among the stage's text copies.
enum TextParamIndex : uint8_t {
// The number and buffer entries expand to nothing here, so the text parameters alone become
// enumerators, numbered from 0 in .def order.
#define KVP_PARAM_U32(name, default_value)
#define KVP_PARAM_F64(name, default_value)
#define KVP_PARAM_PTR(name)
#define KVP_PARAM_TEXT(name) kText_##name,
#include "API/kvProc/processing/ImageProcessorParams.def"
#undef KVP_PARAM_U32
#undef KVP_PARAM_F64
#undef KVP_PARAM_PTR
#undef KVP_PARAM_TEXT
  // Ends up as the number of text entries, because it follows the last of them.
  kTextParamCount
};

// Ties a parameter name to its place in ImageProcessorParams. The kind decides the type through
// which FieldAt may touch the field, so a wrong kind would read or write the wrong number of
// bytes.
struct ParamRow {
  const char* name;
  size_t offset;
  ParamKind kind;
  // Slot in texts_ that holds the stage's copy. It has meaning for kText rows alone; the other
  // kinds carry a 0 that must not be used.
  uint8_t text_index;
};

// The macros are defined a second time so that the same list now yields one row per parameter,
// text_index included. Each name must also be a member of ImageProcessorParams, or offsetof does
// not compile.
constexpr ParamRow kParamRows[] = {
#define KVP_PARAM_U32(name, default_value) \
  {#name, offsetof(ImageProcessorParams, name), ParamKind::kU32, 0},
#define KVP_PARAM_F64(name, default_value) \
  {#name, offsetof(ImageProcessorParams, name), ParamKind::kF64, 0},
#define KVP_PARAM_PTR(name) {#name, offsetof(ImageProcessorParams, name), ParamKind::kBuffer, 0},
#define KVP_PARAM_TEXT(name) \
  {#name, offsetof(ImageProcessorParams, name), ParamKind::kText, kText_##name},
#include "API/kvProc/processing/ImageProcessorParams.def"
#undef KVP_PARAM_U32
#undef KVP_PARAM_F64
#undef KVP_PARAM_PTR
#undef KVP_PARAM_TEXT
};
constexpr size_t kParamCount = sizeof(kParamRows) / sizeof(kParamRows[0]);
// Adding or removing a parameter in the .def list stops the build here until the count is adjusted
// on purpose.
static_assert(kParamCount == 122, "every named parameter of a stage");

// Evaluated at compile time for the assertion below; a row is counted once when it matches either
// of the two kinds.
[[nodiscard]] constexpr size_t CountRowsOfKind(ParamKind a, ParamKind b) {
  size_t n = 0;
  for (const ParamRow& row : kParamRows) {
    if (row.kind == a || row.kind == b) ++n;
  }
  return n;
}
// With the six text parameters asserted next, this leaves 8 - 6 = 2 buffer parameters, and 122 - 8
// = 114 numeric ones.
static_assert(CountRowsOfKind(ParamKind::kBuffer, ParamKind::kText) == 8,
              "eight pointer parameters");
static_assert(kTextParamCount == 6, "six text parameters");

// The rows in the order of their names, for a binary search: the chain
// sets and reads parameters by name for every image.
struct ParamIndex {
  std::array<const ParamRow*, kParamCount> rows{};
  // Sorts pointers and leaves kParamRows in .def order. The strcmp order used here must stay the
  // same as the one FindParam searches with, or the binary search would miss names that exist.
  ParamIndex() {
    for (size_t i = 0; i < kParamCount; ++i) rows[i] = &kParamRows[i];
    std::sort(rows.begin(), rows.end(), [](const ParamRow* a, const ParamRow* b) {
      return std::strcmp(a->name, b->name) < 0;
    });
  }
};

// Finds a parameter by its exact, case-sensitive name; null and unknown names both give null,
// which the callers answer as KVPR_UNKNOWN_PARAM.
const ParamRow* FindParam(const char* name) {
  if (name == nullptr) return nullptr;
  // Built on the first call. The language makes that initialization thread-safe, and the index is
  // only read afterwards, so lookups need no lock.
  static const ParamIndex index;
  const auto found = std::lower_bound(
      index.rows.begin(), index.rows.end(), name,
      [](const ParamRow* row, const char* key) { return std::strcmp(row->name, key) < 0; });
  // The search gives the first row that is not less than the name. For an absent name that is its
  // alphabetical successor or the end, so equality still has to be tested.
  if (found == index.rows.end() || std::strcmp((*found)->name, name) != 0) return nullptr;
  return *found;
}

// Unsigned 32-bit value of a double: the fraction dropped, NaN and negative
// values 0, values above the range its largest value.
[[nodiscard]] uint32_t ToU32(double value) {
  // The range is settled before the cast because converting an out-of-range double to an integer
  // is undefined in C++. So 3.9 gives 3, -1.0 gives 0 and 5000000000.0 gives 4294967295.
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(value);
}

// The offset counts bytes, hence the step through unsigned char. Nothing checks T against the
// field, so callers choose it from the row's kind.
template <typename T>
T* FieldAt(ImageProcessorParams* params, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(params) + offset);
}
template <typename T>
const T* FieldAt(const ImageProcessorParams* params, size_t offset) {
  return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(params) + offset);
}

// Keeps a null name out of the %s of a log call, where it would be undefined.
const char* NameText(const char* name) { return name != nullptr ? name : ""; }

// ---- messages ----

// Source lines quoted by the failure messages of the stage.
constexpr int kLineInitializePre = 214;
constexpr int kLineInitializeMain = 220;
constexpr int kLineAllocationAutoCreate = 411;
constexpr int kLineAllocationAutoDimensions = 415;
constexpr int kLineAllocationAutoSecondary = 417;
constexpr int kLineAllocationAutoAllocate = 421;
constexpr int kLineDeallocationAuto = 447;
constexpr int kLineCheckAllocationAuto = 472;
constexpr int kLineCheckAllocationInput = 488;
constexpr int kLineCheckAllocationDimensions = 497;
constexpr int kLineCheckAllocationSecondary = 499;
constexpr int kLineCheckAllocationDeallocate = 506;
constexpr int kLineCheckAllocationAllocate = 508;
constexpr int kLineProcessImageOutput = 541;
constexpr int kLineProcessImageNotInitialized = 548;
constexpr int kLineProcessImagePrepare = 553;

// Logs which step of which operation did not succeed. The message leaves out the code, so callers
// still have to return it themselves.
void LogExpected(const char* operation, int line) {
  KV_LOG(KV_DL_FATAL,
         "Fatal error: Expected KVPR_OK in:../API/kvProc/processing/ImageProcessor_ProcessImage:%s "
         "line:%d\n",
         operation, line);
}

// Milliseconds a worker has to report that it runs, and that a stopping
// worker has before it is reported as late.
constexpr DWORD kWorkerWaitMs = 10000;

// Runs a processor's ProcessPartition, turning anything it throws into
// KVPR_PROCESSING_ERROR with the stage's message.
[[nodiscard]] int32_t RunPartitionGuarded(ImageProcessor* stage, PartitionContext* context) {
  // An exception that left a thread function would end the whole process, so it has to become a
  // code on the worker itself. A stage without this slot answers KVPR_NOT_IMPLEMENTED instead.
  try {
    if (stage->slots.ProcessPartition == nullptr) return KVPR_NOT_IMPLEMENTED;
    return stage->slots.ProcessPartition(context);
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_FATAL, "Image Processing Error: %s\n", error.what());
  } catch (const char* text) {
    KV_LOG(KV_DL_FATAL, "Image Processing Error: %s\n", text != nullptr ? text : "");
  } catch (const std::string& text) {
    KV_LOG(KV_DL_FATAL, "Image Processing Error: %s\n", text.c_str());
  } catch (...) {
    KV_LOG(KV_DL_FATAL, "Processing general Error\n");
  }
  return KVPR_PROCESSING_ERROR;
}

// Worker body: one per partition context, woken per image by its start
// event; ends when woken with its stop flag set.
void* WorkerThread(void* argument) {
  // The context is an element of the stage's own array, so it stays valid until StopThreads has
  // joined this worker.
  auto* context = static_cast<PartitionContext*>(argument);
  ImageProcessor* stage = context->owner;
  const uint8_t index = context->index;
  // Start waits for this flag before it counts the worker as usable, and StopThreads waits for it
  // before clearing it.
  context->running.store(1);
  for (;;) {
    // The stage's events live until this worker is joined: an endless wait
    // and the reset on them cannot fail.
    (void)WaitForSingleObject(stage->start_events[index], INFINITE);
    (void)ResetEvent(stage->start_events[index]);
    // Tested after the wake-up and before any work, so a stop request does not run one more
    // partition.
    if (context->stop.load() != 0) return nullptr;
    // The result is stored before the complete event is set, because ProcessImage reads it as soon
    // as its wait on that event returns.
    stage->partition_results[index] = RunPartitionGuarded(stage, context);
    (void)SetEvent(stage->complete_events[index]);  // live until this worker is joined
  }
}

// Releases the stage's own output buffer when another buffer takes its
// place, so that the stage never destroys a buffer it did not allocate.
// When the own buffer cannot be released it stays the output and the
// refusal is answered: the replacement must not be taken for the stage's
// own buffer.
[[nodiscard]] int32_t ReleaseReplacedOwnOutput(ImageProcessor* stage, const void* replacement) {
  // Handing the stage the buffer it already owns is no replacement: it is kept, as releasing it
  // would leave the caller's pointer dangling.
  if (stage->params.ProcessOutputImageBufferAllocatedAutomaticaly != 0 &&
      stage->params.ProcessOutputImageBuffer != replacement) {
    return stage->DeallocationAuto();
  }
  return KVPR_OK;
}

}  // namespace

// ---- creation and type ----

ImageProcessor::ImageProcessor() {
  KV_LOG(KV_DL_TRACE, "ImageProcessor::ImageProcessor creating\n");
  // The zeroing has to come first, since it would otherwise wipe the two defaults set below and
  // whatever the fill function stores in params.
  std::memset(static_cast<void*>(&params), 0, sizeof(params));
  params.ProcessInputNumberImageTaps = 1;
  params.OutputImageBufferAllocationAuto = 1;
  ImageProcessor_Default_Fill(this);
  mutex = CreateMutex(nullptr, FALSE, nullptr);
  // Owner and index are set here as well as in Start, so that partition 0 can run on the calling
  // thread of a stage that never started workers.
  for (uint32_t i = 0; i < kMaxProcessorThreads; ++i) {
    partition_contexts[i].owner = this;
    partition_contexts[i].index = static_cast<uint8_t>(i);
  }
}

// The workers are joined before the output buffer is released, since a running partition may still
// be using it.
ImageProcessor::~ImageProcessor() {
  KV_LOG(KV_DL_TRACE, "ImageProcessor::~ImageProcessor destroying type:%02d\n",
         static_cast<int>(processor_type));
  // A destructor has no one to answer to: stopping (always OK) and the
  // releases are best effort.
  (void)StopThreads();
  if (mutex != nullptr) {
    (void)CloseHandle(mutex);
    mutex = nullptr;
  }
  (void)DeallocationAuto();
  // Must follow DeallocationAuto, which finds the owned buffer and its ownership flag in params.
  std::memset(static_cast<void*>(&params), 0, sizeof(params));
  if (slots.DeInitialize != nullptr) slots.DeInitialize(this);
}

// The lookup comes before any change, so an unknown type leaves the slots and processor_type as
// they were.
int32_t ImageProcessor::SetProcessorType(uint32_t type) {
  KV_LOG(KV_DL_TRACE, "ImageProcessor::SetProcessorType: %d\n", static_cast<int>(type));
  ImageProcessorFill fill = FindProcessorFill(type);
  if (fill == nullptr) {
    KV_LOG(KV_DL_FATAL, "ImageProcessor::SetProcessorType - Error - unknown processor type %d\n",
           static_cast<int>(type));
    return KVPR_INVALID_ARG;
  }
  fill(this);
  processor_type = type;
  return KVPR_OK;
}

// ---- workers ----

int32_t ImageProcessor::SetThreadsCount(uint32_t count) {
  if (count > kMaxProcessorThreads) {
    KV_LOG(KV_DL_TRACE, "ImageProcessor::Number of threads limited to %d\n",
           static_cast<int>(kMaxProcessorThreads));
    count = kMaxProcessorThreads;
  }
  // Workers of an earlier count are stopped before the new ones start.
  if (workers_started != 0) (void)StopThreads();  // always answers OK
  // Changed only after the old workers are gone, because StopThreads uses this number to know how
  // many of them to join.
  requested_workers = count;
  return Start();
}

// Creates two events and a thread per requested worker, then waits until each has reported. The
// handles are overwritten without being closed, so no workers may be running on entry;
// SetThreadsCount and SetExecutionEnabled see to that. Any failure stops what was created and
// answers KVPR_ERROR_MEMORY_ALLOCATE, with nothing left half started.
int32_t ImageProcessor::Start() {
  KV_LOG(KV_DL_TRACE, "ImageProcessor::Start type:%d starting...\n",
         static_cast<int>(processor_type));
  partition_contexts[0].owner = this;
  const uint32_t count = requested_workers;
  for (uint32_t i = 0; i < count; ++i) {
    bool failed = false;
    // A manual-reset event, initially unset: it stays set after a wait, which is why whoever waits
    // on it also has to reset it.
    start_events[i] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (start_events[i] != nullptr) {
      (void)ResetEvent(start_events[i]);  // a new event, made unset: cannot fail
    } else {
      KV_LOG(KV_DL_FATAL, "ImageProcessor::Coudn't create start event %d\n", static_cast<int>(i));
      failed = true;
    }
    if (!failed) {
      complete_events[i] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
      if (complete_events[i] != nullptr) {
        (void)ResetEvent(complete_events[i]);  // a new event, made unset: cannot fail
      } else {
        KV_LOG(KV_DL_FATAL, "ImageProcessor::Coudn't create complete event %d\n",
               static_cast<int>(i));
        failed = true;
      }
    }
    if (!failed) {
      PartitionContext& context = partition_contexts[i];
      context.owner = this;
      context.index = static_cast<uint8_t>(i);
      // Cleared before the thread exists. Done after CreateThread, this could erase the worker's
      // own report and make the wait below run into its timeout, or undo nothing but a fresh start
      // flag.
      context.running.store(0);
      context.stop.store(0);
      context.data = nullptr;
      // Created last, because the worker uses its start event at once and its complete event after
      // its first partition.
      worker_threads[i] = CreateThread(nullptr, 0, WorkerThread, &context, 0, nullptr);
      if (worker_threads[i] == nullptr) {
        KV_LOG(KV_DL_FATAL, "ImageProcessor::Coudn't create thread %d\n", static_cast<int>(i));
        failed = true;
      }
    }
    if (failed) {
      (void)StopThreads();  // clean-up after a failure answered below; always OK
      return KVPR_ERROR_MEMORY_ALLOCATE;
    }
  }
  // A separate pass after all threads are created, so the workers start up side by side. The time
  // limit applies to each worker anew, not to the whole set.
  for (uint32_t i = 0; i < count; ++i) {
    const DWORD begin = GetTickCount();
    while (partition_contexts[i].running.load() == 0) {
      if (GetTickCount() - begin > kWorkerWaitMs) {
        KV_LOG(KV_DL_FATAL, "ImageProcessor::Thread start timeout %dms. thread:%d\n",
               static_cast<int>(kWorkerWaitMs), static_cast<int>(i));
        (void)StopThreads();  // clean-up after a failure answered below; always OK
        return KVPR_ERROR_MEMORY_ALLOCATE;
      }
      Sleep(0);
    }
  }
  // Set once every worker has reported, so ProcessImage never hands a partition to a worker that
  // failed to start.
  active_partitions = count;
  workers_started = 1;
  KV_LOG(KV_DL_TRACE, "ImageProcessor::Start done\n");
  return KVPR_OK;
}

// Asks each worker to end, joins it and closes its handles. Null handles are skipped, so it also
// cleans up after a Start that failed halfway, and a second call does nothing more. It keeps
// requested_workers, which lets a later Start bring back the same number.
int32_t ImageProcessor::StopThreads() {
  for (uint32_t i = 0; i < requested_workers && i < kMaxProcessorThreads; ++i) {
    PartitionContext& context = partition_contexts[i];
    if (worker_threads[i] != nullptr) {
      // A worker that has not yet reported would set its flag after it was
      // cleared; let it report first (bounded as at start).
      const DWORD begin = GetTickCount();
      while (context.running.load() == 0 && GetTickCount() - begin <= kWorkerWaitMs) Sleep(0);
    }
    // The stop flag must be set before the start event. In the other order a worker could wake,
    // see no stop, run a partition and go back to an endless wait, and the join below would never
    // return.
    context.stop.store(1);
    context.running.store(0);
    // The stage's own events and threads, closed only here: waking, joining
    // and closing them cannot fail.
    if (start_events[i] != nullptr) (void)SetEvent(start_events[i]);
    if (worker_threads[i] != nullptr) {
      // A late worker is logged and then waited for without limit: it still uses the stage's
      // events and its context, which must not go away under it.
      if (WaitForSingleObject(worker_threads[i], kWorkerWaitMs) != WAIT_OBJECT_0) {
        KV_LOG(KV_DL_FATAL,
               "ImageProcessor::StopThreads thread:%d still running after %dms, waiting for it\n",
               static_cast<int>(i), static_cast<int>(kWorkerWaitMs));
        (void)WaitForSingleObject(worker_threads[i], INFINITE);
      }
      (void)CloseHandle(worker_threads[i]);
      worker_threads[i] = nullptr;
    }
    if (start_events[i] != nullptr) {
      (void)CloseHandle(start_events[i]);
      start_events[i] = nullptr;
    }
    if (complete_events[i] != nullptr) {
      (void)CloseHandle(complete_events[i]);
      complete_events[i] = nullptr;
    }
  }
  workers_started = 0;
  active_partitions = 0;
  return KVPR_OK;
}

// Unlike StopThreads this also forgets the worker count, so a later Start creates no workers until
// SetThreadsCount gives a new number. The count is cleared last because StopThreads needs it.
int32_t ImageProcessor::Stop() {
  int32_t result = StopThreads();
  requested_workers = 0;
  return result;
}

// Limits the partitions to what the image size and the processors justify. With partitions 8, a
// share of 300000 bytes and an image of 1000000 bytes there are 3 whole shares, so with 4 usable
// processors the answer is 3. An image smaller than one share gets 1 partition.
uint32_t ImageProcessor::PartitionsForImage(uint32_t partitions, uint64_t image_bytes) const {
  if (partitions < 2) return 1;
  // A share of 0 turns the fitting off: the requested number is used whatever the image size and
  // processor count.
  if (partition_share_bytes == 0) return partitions;
  const uint64_t shares = std::max<uint64_t>(image_bytes / partition_share_bytes, 1);
  return static_cast<uint32_t>(std::min<uint64_t>(
      {shares, partitions, static_cast<uint64_t>(ImageProcessor_UsableProcessors())}));
}

// Counts the processors in the calling thread's affinity mask, which may be fewer than the machine
// has. The answer is cached for all stages together, since this may be asked for every image.
uint32_t ImageProcessor_UsableProcessors() {
  static std::atomic<uint32_t> cached{0};
  static std::atomic<int64_t> asked_at_ms{0};
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  uint32_t count = cached.load(std::memory_order_relaxed);
  // A count of 0 means it was never asked. Asked at 5000 ms, the answer still serves at 5999 ms
  // and is renewed at 6000 ms. Two threads may renew it at once; each stores a count it has just
  // obtained, so relaxed ordering is enough.
  if (count != 0 && now_ms - asked_at_ms.load(std::memory_order_relaxed) < 1000) return count;
  cpu_set_t set;
  CPU_ZERO(&set);
  // When the mask cannot be read, 1 is assumed, which keeps PartitionsForImage at a single
  // partition for fitted stages.
  const int usable = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  count = usable > 0 ? static_cast<uint32_t>(usable) : 1u;
  cached.store(count, std::memory_order_relaxed);
  asked_at_ms.store(now_ms, std::memory_order_relaxed);
  return count;
}

// Disabling joins the workers but keeps their number, so enabling again restores them. While
// disabled, ProcessImage answers KVPR_PROCESSOR_EXECUTION_DISABLED. Repeating the current setting
// starts and stops nothing.
int32_t ImageProcessor::SetExecutionEnabled(bool enabled) {
  execution_enabled = enabled ? 1 : 0;
  if (enabled && workers_started == 0) return Start();
  if (!enabled && workers_started != 0) return StopThreads();
  return KVPR_OK;
}

// ---- buffers ----

int32_t ImageProcessor::SetInputBuffer(ImageBuffer* buffer) {
  params.ProcessInputImageBuffer = buffer;
  if (buffer != nullptr) {
    uint32_t cfa_type = 0;
    // An unknown format is not refused here: the buffer is taken with filter type 0, and the
    // format check is left to PrepareProcessing.
    if (ImageBuffer::GetCfaTypeFromPixelFormat(buffer->pixel_format, &cfa_type) != KVPR_OK) {
      cfa_type = 0;
    }
    params.ProcessInputImageColorMosaic = cfa_type;
    params.ProcessInputImageFormat = buffer->pixel_format;
  }
  return KVPR_OK;
}

// An output the stage allocated itself is released first, and if that fails the old output stays
// in place. Null removes the output but keeps ProcessOutputPixelFormat, which AllocationAuto then
// uses for a new buffer.
int32_t ImageProcessor::SetOutputBuffer(ImageBuffer* buffer) {
  const int32_t released = ReleaseReplacedOwnOutput(this, buffer);
  if (released != KVPR_OK) return released;
  params.ProcessOutputImageBuffer = buffer;
  if (buffer != nullptr) params.ProcessOutputPixelFormat = buffer->pixel_format;
  return KVPR_OK;
}

ImageBuffer* ImageProcessor::GetInputBuffer() const {
  return static_cast<ImageBuffer*>(params.ProcessInputImageBuffer);
}

ImageBuffer* ImageProcessor::GetOutputBuffer() const {
  return static_cast<ImageBuffer*>(params.ProcessOutputImageBuffer);
}

// Switching on releases the stage's own output; ProcessImage then makes the input buffer the
// output for each image. Switching off drops an output the stage does not own, such as the input
// left there by in-place runs, so the next image does not write over it.
int32_t ImageProcessor::SetInPlaceProcessing(bool flag) {
  if (flag) {
    int32_t result = DeallocationAuto();
    if (result != KVPR_OK) return result;
  } else if (params.ProcessOutputImageBufferAllocatedAutomaticaly == 0) {
    params.ProcessOutputImageBuffer = nullptr;
  }
  in_place = flag ? 1 : 0;
  return KVPR_OK;
}

// Makes an output buffer with the input's dimensions and secondary data and the format in
// ProcessOutputPixelFormat. The stage is changed only after every step has succeeded; until then a
// failure just deletes the new buffer. It overwrites the output pointer without releasing it, so
// no own output may be held on entry.
int32_t ImageProcessor::AllocationAuto() {
  KV_LOG(KV_DL_TRACE, "ImageProcessor::CheckOutputBufferAllocation - auto allocating\n");
  ImageBuffer* input = GetInputBuffer();
  if (input == nullptr) {
    KV_LOG(KV_DL_FATAL, "ImageProcessor::CheckOutputBufferAllocation - input buffer not allocated\n");
    return KVPR_INPUT_BUFFER_NOT_ALLOCATED;
  }
  auto* buffer = new (std::nothrow) ImageBuffer();
  if (buffer == nullptr) {
    LogExpected("AllocationAuto", kLineAllocationAutoCreate);
    return KVPR_ERROR_MEMORY_ALLOCATE;
  }
  // Reading into a local cannot fail, nor can a format store.
  ImageBufferDimensions dimensions{};
  (void)input->GetDimensions(&dimensions);
  // Works on a local copy because SetDimensions may write a missing active size back into the
  // record it is given; the input buffer stays as it was.
  int32_t result = buffer->SetDimensions(&dimensions);
  if (result != KVPR_OK) {
    LogExpected("AllocationAuto", kLineAllocationAutoDimensions);
    delete buffer;
    return result;
  }
  SecondaryDataInfo secondary{};
  (void)input->GetSecondaryDataInfo(&secondary);
  result = buffer->SetSecondaryDataInfo(&secondary);
  if (result != KVPR_OK) {
    LogExpected("AllocationAuto", kLineAllocationAutoSecondary);
    delete buffer;
    return result;
  }
  (void)buffer->SetFormat(params.ProcessOutputPixelFormat);
  result = buffer->Allocate();
  if (result != KVPR_OK) {
    LogExpected("AllocationAuto", kLineAllocationAutoAllocate);
    delete buffer;
    return result;
  }
  // Gives the new memory a fixed content, so pixels a processor does not write show 0xAB bytes
  // rather than leftovers.
  std::memset(buffer->data, 0xAB, static_cast<size_t>(buffer->GetBufferSize()));
  // A separate output rules out in-place mode; left on, ProcessImage would replace this buffer by
  // the input.
  in_place = 0;
  params.ProcessOutputImageBuffer = buffer;
  // Marks the buffer as the stage's own. DeallocationAuto deletes the output on the strength of
  // this flag, so it must never be set for a caller's buffer.
  params.ProcessOutputImageBufferAllocatedAutomaticaly = 1;
  return KVPR_OK;
}

// Deletes the output if the stage owns it and merely forgets it if the caller does. When the
// memory cannot be released, pointer and flag both stay, so the buffer is not lost and the call
// can be repeated.
int32_t ImageProcessor::DeallocationAuto() {
  if (params.ProcessOutputImageBufferAllocatedAutomaticaly != 0) {
    ImageBuffer* own = GetOutputBuffer();
    if (own != nullptr) {
      int32_t result = own->Deallocate();
      if (result != KVPR_OK) {
        LogExpected("DeallocationAuto", kLineDeallocationAuto);
        return result;
      }
      delete own;
    }
    params.ProcessOutputImageBufferAllocatedAutomaticaly = 0;
  }
  params.ProcessOutputImageBuffer = nullptr;
  return KVPR_OK;
}

// Makes sure there is an output before an image is processed: a missing one is allocated if that
// is allowed, a caller's buffer is taken as it is, and the stage's own buffer is adapted to the
// current input and reallocated when too small.
int32_t ImageProcessor::CheckOutputBufferAllocation() {
  KV_LOG(KV_DL_TRACE, "ImageProcessor::CheckOutputBufferAllocation\n");
  ImageBuffer* output = GetOutputBuffer();
  if (output == nullptr) {
    if (params.OutputImageBufferAllocationAuto == 0) {
      KV_LOG(KV_DL_FATAL,
             "ImageProcessor::CheckOutputBufferAllocation - output buffer not allocated\n");
      return KVPR_OUTPUT_BUFFER_NOT_ALLOCATED;
    }
    int32_t result = AllocationAuto();
    if (result != KVPR_OK) {
      LogExpected("CheckOutputBufferAllocation", kLineCheckAllocationAuto);
      return result;
    }
    return KVPR_OK;
  }
  // No size or format check is made on this path; whoever supplied the buffer, or turned automatic
  // allocation off, answers for its fitting the image.
  if (params.ProcessOutputImageBufferAllocatedAutomaticaly == 0 ||
      params.OutputImageBufferAllocationAuto == 0) {
    return KVPR_OK;
  }
  ImageBuffer* input = GetInputBuffer();
  if (input == nullptr) {
    LogExpected("CheckOutputBufferAllocation", kLineCheckAllocationInput);
    return KVPR_INPUT_BUFFER_NOT_ALLOCATED;
  }
  const uint32_t format = params.ProcessOutputPixelFormat;
  uint32_t bytes_per_pixel = 8;
  // If the lookup fails, the size is worked out with 8 bytes per pixel.
  if (ImageBuffer::GetBytesPerPixelFromPixelFormat(format, &bytes_per_pixel) != KVPR_OK) {
    bytes_per_pixel = 8;
  }
  // Reading into a local cannot fail, nor can a format store.
  ImageBufferDimensions dimensions{};
  (void)input->GetDimensions(&dimensions);
  // The size follows from the input's dimensions and the output's format, as the two images may
  // differ in bytes per pixel.
  const uint64_t need = ImageBuffer::CalculateBufferSize(dimensions, format, bytes_per_pixel);
  (void)output->SetFormat(format);
  int32_t result = output->SetDimensions(&dimensions);
  if (result != KVPR_OK) {
    LogExpected("CheckOutputBufferAllocation", kLineCheckAllocationDimensions);
    return result;
  }
  SecondaryDataInfo secondary{};
  (void)input->GetSecondaryDataInfo(&secondary);  // into a local: cannot fail
  result = output->SetSecondaryDataInfo(&secondary);
  if (result != KVPR_OK) {
    LogExpected("CheckOutputBufferAllocation", kLineCheckAllocationSecondary);
    return result;
  }
  // Memory is reused while it is large enough: a buffer of 4000000 bytes serves an image needing
  // 1000000, and is replaced for one needing 5000000. It does not shrink again by itself.
  if (output->allocated_size >= need) return KVPR_OK;
  result = DeallocationAuto();
  if (result != KVPR_OK) {
    LogExpected("CheckOutputBufferAllocation", kLineCheckAllocationDeallocate);
    return result;
  }
  result = AllocationAuto();
  if (result != KVPR_OK) {
    LogExpected("CheckOutputBufferAllocation", kLineCheckAllocationAllocate);
    return result;
  }
  return KVPR_OK;
}

// ---- parameters ----

int32_t ImageProcessor::SetParamDouble(const char* name, double value) {
  KV_LOG(KV_DL_TRACE, "ImageProcessor::SetParamDouble par:%s\n", NameText(name));
  // The value is stored before the processor is told of it. If OnParameterChange refuses, its code
  // is returned but the new value remains in params.
  const ParamRow* row = FindParam(name);
  if (row == nullptr) return KVPR_UNKNOWN_PARAM;
  switch (row->kind) {
    case ParamKind::kU32:
      *FieldAt<uint32_t>(&params, row->offset) = ToU32(value);
      break;
    case ParamKind::kF64:
      *FieldAt<double>(&params, row->offset) = value;
      break;
    // Pointer parameters cannot be set from a number; they go through SetParamPointer.
    case ParamKind::kBuffer:
    case ParamKind::kText:
      return KVPR_UNKNOWN_PARAM;
  }
  return NotifyParameterChange(name);
}

// A null result pointer and a pointer parameter both give KVPR_UNKNOWN_PARAM, like an unknown
// name. Unsigned 32-bit values come back exactly, as a double holds them without rounding.
int32_t ImageProcessor::GetParamDouble(const char* name, double* value) const {
  const ParamRow* row = FindParam(name);
  if (row == nullptr || value == nullptr) return KVPR_UNKNOWN_PARAM;
  switch (row->kind) {
    case ParamKind::kU32:
      *value = static_cast<double>(*FieldAt<uint32_t>(&params, row->offset));
      return KVPR_OK;
    case ParamKind::kF64:
      *value = *FieldAt<double>(&params, row->offset);
      return KVPR_OK;
    case ParamKind::kBuffer:
    case ParamKind::kText:
      break;
  }
  return KVPR_UNKNOWN_PARAM;
}

int32_t ImageProcessor::SetParamPointer(const char* name, const void* pointer) {
  KV_LOG(KV_DL_TRACE, "ImageProcessor::SetParamPointer par:%s", NameText(name));
  const ParamRow* row = FindParam(name);
  if (row == nullptr) return KVPR_UNKNOWN_PARAM;
  // The address is formed before the kind is known, but it is used as a pointer field only in the
  // buffer and text cases.
  void** field = FieldAt<void*>(&params, row->offset);
  switch (row->kind) {
    case ParamKind::kU32:
    case ParamKind::kF64:
      return KVPR_UNKNOWN_PARAM;
    case ParamKind::kBuffer:
      // Setting the output by name needs the same release as SetOutputBuffer, or the stage's own
      // buffer would be lost and the ownership flag would pass to the caller's. Only the pointer
      // is stored here; PrepareProcessing reads the format from the buffer later.
      if (row->offset == offsetof(ImageProcessorParams, ProcessOutputImageBuffer)) {
        const int32_t released = ReleaseReplacedOwnOutput(this, pointer);
        if (released != KVPR_OK) return released;
      }
      *field = const_cast<void*>(pointer);
      break;
    case ParamKind::kText:
      if (pointer == nullptr) {
        texts_[row->text_index].clear();
        *field = nullptr;
      } else {
        // The text is copied, so the caller may free or change its own. The field is set again
        // after each copy because the string may have moved its storage; a pointer read earlier
        // may then be invalid.
        texts_[row->text_index].assign(static_cast<const char*>(pointer));
        *field = texts_[row->text_index].data();
      }
      break;
  }
  return NotifyParameterChange(name);
}

// For a text this hands out the stage's own copy, which the caller must not free and which changes
// when the parameter is set again.
int32_t ImageProcessor::GetParamPointer(const char* name, void** pointer) const {
  const ParamRow* row = FindParam(name);
  if (row == nullptr || pointer == nullptr) return KVPR_UNKNOWN_PARAM;
  if (row->kind != ParamKind::kBuffer && row->kind != ParamKind::kText) return KVPR_UNKNOWN_PARAM;
  *pointer = *FieldAt<void*>(&params, row->offset);
  return KVPR_OK;
}

int32_t ImageProcessor::NotifyParameterChange(const char* name) {
  KV_LOG(KV_DL_TRACE, "ImageProcessor::NotifyParameterChange par:%s started\n", NameText(name));
  int32_t result = KVPR_OK;
  // Before initialization a change is only stored and counts as accepted; the processor can read
  // the values when its Initialize slot runs.
  if (state != kStateCreated && slots.OnParameterChange != nullptr) {
    result = slots.OnParameterChange(this, name);
  }
  KV_LOG(KV_DL_TRACE, "ImageProcessor::NotifyParameterChange par:%s finished\n", NameText(name));
  return result;
}

// ---- format checks ----

int32_t ImageProcessor::IsFormatSupported(const char* id_text, uint32_t input, uint32_t output,
                                          const FormatPair* pairs, size_t count) const {
  // Input and output must match in the same row. A null list is treated as empty and so supports
  // nothing.
  for (size_t i = 0; pairs != nullptr && i < count; ++i) {
    if (pairs[i].input == input && pairs[i].output == output) return KVPR_OK;
  }
  // Processors that merely try out formats can clear report_format_errors, so an expected refusal
  // is logged as trace instead of fatal.
  KV_LOG(report_format_errors != 0 ? KV_DL_FATAL : KV_DL_TRACE,
         "ImageProcessor::IsFormatSupported id:%s Error: in:x%x out:x%x\n", NameText(id_text),
         input, output);
  return KVPR_NOT_SUPPORTED;
}

// Looks up an output format for the input. The first row wins: with rows (A, X) and (A, Y), input
// A gives X, so the order of the list sets the preference. On failure the output is left
// untouched.
int32_t ImageProcessor::IsFormatSupported(const char* id_text, uint32_t input, uint32_t* output,
                                          const FormatPair* pairs, size_t count) const {
  for (size_t i = 0; pairs != nullptr && i < count; ++i) {
    if (pairs[i].input == input) {
      if (output != nullptr) *output = pairs[i].output;
      return KVPR_OK;
    }
  }
  KV_LOG(report_format_errors != 0 ? KV_DL_FATAL : KV_DL_TRACE,
         "ImageProcessor::IsFormatSupported id:%s Error: in:x%x\n", NameText(id_text), input);
  return KVPR_NOT_SUPPORTED;
}

// ---- running ----

int32_t ImageProcessor::Initialize() {
  KV_LOG(KV_DL_TRACE, "ImageProcessor::Initialize started. Type:%d\n",
         static_cast<int>(processor_type));
  // Either slot may be missing and then counts as successful. PreInitialize runs first, and a
  // failure in either one leaves the state unchanged, so a new stage stays uninitialized.
  int32_t result = slots.PreInitialize != nullptr ? slots.PreInitialize(this) : KVPR_OK;
  if (result != KVPR_OK) {
    LogExpected("Initialize", kLineInitializePre);
    return result;
  }
  KV_LOG(KV_DL_TRACE, "ImageProcessor::Initializing...\n");
  result = slots.Initialize != nullptr ? slots.Initialize(this) : KVPR_OK;
  if (result != KVPR_OK) {
    LogExpected("Initialize", kLineInitializeMain);
    return result;
  }
  state = kStateInitialized;
  KV_LOG(KV_DL_TRACE, "ImageProcessor::Initialize finished\n");
  return KVPR_OK;
}

// Checks that the buffers are there and the formats can be processed, then lets the processor
// prepare itself. ProcessImage calls this for every image, so changed buffers, formats and
// parameters take effect on the next one.
int32_t ImageProcessor::PrepareProcessing() {
  KV_LOG(KV_DL_TRACE, "ImageProcessor::PrepareProcessing started\n");
  ImageBuffer* input = GetInputBuffer();
  ImageBuffer* output = GetOutputBuffer();
  if (input == nullptr) {
    KV_LOG(KV_DL_FATAL, "ImageProcessor::PrepareProcessing Error - no input buffer\n");
    return KVPR_INVALID_ARG;
  }
  if (output == nullptr) {
    KV_LOG(KV_DL_FATAL, "ImageProcessor::PrepareProcessing Error - no output buffer\n");
    return KVPR_INVALID_ARG;
  }
  // The buffer's real format overrides one set earlier through a parameter, so the check below and
  // the processor see what will actually be written.
  params.ProcessOutputPixelFormat = output->pixel_format;
  // Here a missing slot means refusal, unlike the initialization slots: a processor has to state
  // which formats it handles. Any other code from the slot is answered as KVPR_NOT_SUPPORTED.
  int32_t capable = slots.IsCapableProcessingFormats != nullptr
                        ? slots.IsCapableProcessingFormats(this, input->pixel_format,
                                                           params.ProcessOutputPixelFormat)
                        : KVPR_NOT_SUPPORTED;
  if (capable != KVPR_OK) {
    KV_LOG(KV_DL_FATAL,
           "ImageProcessor::PrepareProcessing Error - format combination not supported x%x to x%x "
           "by proc type:%d\n",
           input->pixel_format, params.ProcessOutputPixelFormat, static_cast<int>(processor_type));
    return KVPR_NOT_SUPPORTED;
  }
  if (slots.PrepareProcessing == nullptr) return KVPR_OK;
  int32_t result = slots.PrepareProcessing(this);
  state = kStatePrepared;
  return result;
}

// Runs one image in a fixed order: pre-process callback, output buffer, preparation, partitions,
// post-process callback. The first step that fails ends the run with its code. The call returns
// after all partitions are done, so the output is complete when it answers KVPR_OK.
int32_t ImageProcessor::ProcessImage() {
  KV_LOG(KV_DL_TRACE, "ImageProcessor::ProcessImage started\n");
  if (execution_enabled == 0) return KVPR_PROCESSOR_EXECUTION_DISABLED;
  if (pre_process_callback != nullptr) {
    int32_t result = pre_process_callback(pre_process_user_data);
    if (result != KVPR_OK) return result;
  }
  if (in_place != 0) {
    // Repeated for each image because the input may have changed since the last one; it also
    // carries the input's format over to the output.
    const int32_t result = SetOutputBuffer(GetInputBuffer());
    if (result != KVPR_OK) return result;
  } else {
    int32_t result = CheckOutputBufferAllocation();
    if (result != KVPR_OK) {
      LogExpected("ProcessImage", kLineProcessImageOutput);
      return result;
    }
    ImageBuffer* input = GetInputBuffer();
    ImageBuffer* output = GetOutputBuffer();
    // These two values are not part of the dimensions or the secondary data that allocation
    // copies, so they are passed on here, and for a caller's output buffer too.
    if (input != nullptr && output != nullptr && output != input) {
      output->black_level = input->black_level;
      output->saturation = input->saturation;
    }
  }
  if (state == kStateCreated) {
    KV_LOG(KV_DL_FATAL,
           "Fatal error: Processor is not initialized "
           "in:../API/kvProc/processing/ImageProcessor_ProcessImage:%s line:%d\n",
           "ProcessImage", kLineProcessImageNotInitialized);
    return KVPR_PROCESSOR_NOT_INITIALIZED;
  }
  int32_t result = PrepareProcessing();
  if (result != KVPR_OK) {
    LogExpected("ProcessImage", kLineProcessImagePrepare);
    return result;
  }

  state = kStateProcessing;
  try {
    const uint32_t partitions = active_partitions;
    const uint32_t workers = workers_started != 0 ? requested_workers : 0;
    // With 0 or 1 partitions the work runs directly on the calling thread and no worker is woken.
    // What the processor throws is then caught by the handlers below.
    if (partitions < 2) {
      result = slots.ProcessPartition != nullptr ? slots.ProcessPartition(&partition_contexts[0])
                                                 : KVPR_NOT_IMPLEMENTED;
    } else if (partitions > workers || partitions > kMaxProcessorThreads) {
      // A partition without a worker would have no thread to run it or to set its complete event,
      // so the image is refused before anything is woken.
      KV_LOG(KV_DL_FATAL,
             "ImageProcessor::ProcessImage Error - %d partitions but %d workers started by proc "
             "type:%d\n",
             static_cast<int>(partitions), static_cast<int>(workers),
             static_cast<int>(processor_type));
      result = KVPR_PROCESSING_ERROR;
    } else {
      // A stage fitted to its images runs the first partition on the
      // calling thread, which would otherwise only wait: one worker fewer
      // to wake for each image.
      const uint32_t first = partition_share_bytes != 0 ? 1 : 0;
      // The workers' events live while the workers run: waking, waiting and
      // resetting cannot fail.
      for (uint32_t i = first; i < partitions; ++i) (void)SetEvent(start_events[i]);
      // The guarded call matters on this thread too: an exception leaving here would skip the
      // waits below, and ProcessImage would return while workers still use the buffers. With 4
      // partitions, workers 1 to 3 are woken and worker 0 sleeps on.
      if (first != 0) partition_results[0] = RunPartitionGuarded(this, &partition_contexts[0]);
      // Every worker is waited for even if one has failed. The reset is needed because a complete
      // event left set would end the next image's wait before its partition is done.
      for (uint32_t i = first; i < partitions; ++i) {
        (void)WaitForSingleObject(complete_events[i], INFINITE);
        (void)ResetEvent(complete_events[i]);
      }
      result = KVPR_OK;
      for (uint32_t i = 0; i < partitions; ++i) {
        // The failing partition with the highest index decides the answer: with failures in
        // partitions 1 and 3, the code of 3 is returned.
        if (partition_results[i] != KVPR_OK) result = partition_results[i];
      }
    }
    // Skipped after a failure, so the callback sees finished images only; its own code becomes the
    // result of the run.
    if (result == KVPR_OK && post_process_callback != nullptr) {
      result = post_process_callback(post_process_user_data);
    }
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_FATAL, "Image Processing Error: %s\n", error.what());
    result = KVPR_PROCESSING_ERROR;
  } catch (const char* text) {
    KV_LOG(KV_DL_FATAL, "Image Processing Error: %s\n", text != nullptr ? text : "");
    result = KVPR_PROCESSING_ERROR;
  } catch (const std::string& text) {
    KV_LOG(KV_DL_FATAL, "Image Processing Error: %s\n", text.c_str());
    result = KVPR_PROCESSING_ERROR;
  } catch (...) {
    KV_LOG(KV_DL_FATAL, "Processing general Error\n");
    result = KVPR_PROCESSING_ERROR;
  }
  // Set after failures as well, so one bad image does not force a new Initialize before the next.
  state = kStatePrepared;
  return result;
}

// As MutexHold: the endless wait on the stage's own mutex, and the release
// of the mutex this thread holds, fail only when the mutex could not be made.
void ImageProcessor::Lock() { (void)WaitForSingleObject(mutex, INFINITE); }

void ImageProcessor::Unlock() { (void)ReleaseMutex(mutex); }

// Row by row: the name ending in digits r and c stands at index 4 * r + c, so 12 is at index 6 and
// 30 at index 12. Code that walks a 4 by 4 matrix with this list relies on that order.
const char* const kColorCorrectionMatrixNames[16] = {
    "ColorCorrectionMatrix00", "ColorCorrectionMatrix01", "ColorCorrectionMatrix02",
    "ColorCorrectionMatrix03", "ColorCorrectionMatrix10", "ColorCorrectionMatrix11",
    "ColorCorrectionMatrix12", "ColorCorrectionMatrix13", "ColorCorrectionMatrix20",
    "ColorCorrectionMatrix21", "ColorCorrectionMatrix22", "ColorCorrectionMatrix23",
    "ColorCorrectionMatrix30", "ColorCorrectionMatrix31", "ColorCorrectionMatrix32",
    "ColorCorrectionMatrix33"};
