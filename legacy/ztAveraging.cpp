// Frame averaging of the legacy frame stream (see the header).
#include "legacy/ztAveraging.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "legacy/ztAcquisition.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/w5api.h"
#include "platform/os_layer.h"

namespace {

// The zt family number (camera->model_family): its frames are ZtztFrameRecords.
constexpr uint32_t kZtFamily = 0;
// Field record flag of 8-bit samples.
constexpr uint32_t kEightBitSamples = 0x08;
// Mode word of the average over a frame count; every other value filters.
constexpr uint32_t kMethodAverage = 1;

std::atomic<ZtAccumulatorAllocator> g_allocator{nullptr};

void* DefaultAllocator(size_t bytes) { return GlobalAlloc(GMEM_ZEROINIT, bytes); }

void* AllocateAccumulator(size_t bytes) {
  const ZtAccumulatorAllocator allocator = g_allocator.load();
  return allocator != nullptr ? allocator(bytes) : DefaultAllocator(bytes);
}

// The run of samples averaged: width x height samples of sample_size bytes
// from data, which must lie within the frame's pixel area.
struct SampleRun {
  void* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t sample_size = 0;
  uint64_t pixel_area = 0;  // bytes: line pitch x lines of the frame
};

// The current frame's run; false when there is no frame or no samples.
[[nodiscard]] bool CurrentRun(_CAMERA* camera, ZtAcquisitionState* state, SampleRun* run) {
  ZtFrameRecord* head = state->current_frame;
  if (head == nullptr || head->data == nullptr) return false;
  if (camera->model_family == kZtFamily) {
    // The zt family keeps its own frame record: 16-bit samples, the line
    // count of its description.
    const auto* zt = reinterpret_cast<const ZtztFrameRecord*>(head);
    run->sample_size = 2;
    run->width = head->line_pitch / 2;
    run->height = zt->description.lines_per_field;
  } else {
    const ZtFieldRecord* record = ztCurrentFieldRecord(ztFrameBufferOf(head));
    if (record->active_lines <= 0) return false;
    run->sample_size = (record->flags & kEightBitSamples) != 0 ? 1 : 2;
    run->width = head->line_pitch / run->sample_size;
    run->height = static_cast<uint32_t>(record->active_lines);
  }
  run->data = const_cast<uint16_t*>(head->data);
  run->pixel_area = static_cast<uint64_t>(head->line_pitch) * head->height;
  return run->width != 0 && run->height != 0;
}

// A filtered or averaged value as a sample: clamped to the sample range
// (a weight above 100 overshoots it), then truncated toward zero. A value
// that is not a number becomes 0.
template <typename Sample>
Sample ToSample(double value) {
  constexpr double kMax = static_cast<double>(static_cast<Sample>(~Sample{0}));
  if (!(value > 0.0)) return 0;
  if (value >= kMax) return static_cast<Sample>(kMax);
  return static_cast<Sample>(value);
}

template <typename Sample>
void Seed(const Sample* samples, double* accumulator, size_t count) {
  for (size_t i = 0; i < count; ++i) accumulator[i] = samples[i];
}

// Adds the frame to the sums and writes their mean over `frames_summed`.
template <typename Sample>
void Accumulate(Sample* samples, double* accumulator, size_t count, double frames_summed) {
  const double scale = 1.0 / frames_summed;
  for (size_t i = 0; i < count; ++i) {
    accumulator[i] += samples[i];
    samples[i] = ToSample<Sample>(accumulator[i] * scale);
  }
}

// Replaces the frame by the frozen mean of `frames_summed` frames.
template <typename Sample>
void WriteMean(Sample* samples, const double* accumulator, size_t count, double frames_summed) {
  const double scale = 1.0 / frames_summed;
  for (size_t i = 0; i < count; ++i) samples[i] = ToSample<Sample>(accumulator[i] * scale);
}

// The recursive filter: accumulator = g x accumulator + (1 - g) x sample.
// The accumulator keeps the value as computed; only the written sample is
// clamped to the range.
template <typename Sample>
void Filter(Sample* samples, double* accumulator, size_t count, double g) {
  const double h = 1.0 - g;
  for (size_t i = 0; i < count; ++i) {
    accumulator[i] = g * accumulator[i] + h * samples[i];
    samples[i] = ToSample<Sample>(accumulator[i]);
  }
}

template <typename Sample>
void Average(const ZtAveragingParams& params, ZtAveragingState* averaging, const SampleRun& run,
             size_t count) {
  auto* samples = static_cast<Sample*>(run.data);
  double* accumulator = averaging->accumulator;
  if (params.method == kMethodAverage) {
    // The written value is the mean of the frames in the accumulator, seed
    // included: after a restart the counter is 1 (the seed), so a frame
    // added at counter c makes c + 1 frames summed. The sums stop growing
    // once the counter reaches the frame count, and from then on every
    // frame is the mean of the `counter` frames summed; a frame count of 0
    // or 1 thus keeps the seed alone (divisor 1).
    if (averaging->counter < params.frames) {
      Accumulate(samples, accumulator, count, static_cast<double>(averaging->counter) + 1.0);
      averaging->counter += 1;
    } else {
      const uint32_t summed = averaging->counter != 0 ? averaging->counter : 1;
      WriteMean(samples, accumulator, count, static_cast<double>(summed));
    }
    return;
  }
  const double g = 1.0 - static_cast<double>(params.weight_percent) / 100.0;
  Filter(samples, accumulator, count, g);
  averaging->counter += 1;
}

}  // namespace

void ztAverageFrameBuffers(_CAMERA* camera) {
  if (camera == nullptr) return;
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  ZtAveragingParams& params = state->averaging;
  if (params.enable == 0) return;
  SampleRun run;
  if (!CurrentRun(camera, state, &run)) return;
  // The samples are taken as one contiguous run from the frame's data: a
  // run longer than the frame's pixel area (more lines than the frame has)
  // is left alone, without reading or writing any of it.
  const uint64_t count64 = static_cast<uint64_t>(run.width) * run.height;
  if (count64 * run.sample_size > run.pixel_area) return;
  if (count64 > SIZE_MAX / sizeof(double)) return;
  const auto count = static_cast<size_t>(count64);

  ZtAveragingState* averaging = &state->averaging_state;
  // The running mean keeps sums, the filter one weighted frame: a switch
  // between them cannot go on with the other's accumulator.
  const uint32_t running_mean = params.method == kMethodAverage ? 1 : 0;
  const bool restart = averaging->accumulator == nullptr || params.restart != 0 ||
                       averaging->height != run.height || averaging->width != run.width ||
                       averaging->sample_size != run.sample_size ||
                       averaging->running_mean != running_mean;
  if (restart) {
    // A new average: the frame seeds the accumulator and passes unchanged.
    // Without an accumulator the next frame tries again.
    std::free(averaging->accumulator);
    averaging->accumulator = nullptr;
    params.restart = 0;
    averaging->width = run.width;
    averaging->height = run.height;
    averaging->sample_size = run.sample_size;
    averaging->running_mean = running_mean;
    averaging->counter = 1;
    averaging->accumulator = static_cast<double*>(AllocateAccumulator(count * sizeof(double)));
    if (averaging->accumulator == nullptr) return;
    if (run.sample_size == 1) {
      Seed(static_cast<const uint8_t*>(run.data), averaging->accumulator, count);
    } else {
      Seed(static_cast<const uint16_t*>(run.data), averaging->accumulator, count);
    }
    return;
  }
  if (run.sample_size == 1) {
    Average<uint8_t>(params, averaging, run, count);
  } else {
    Average<uint16_t>(params, averaging, run, count);
  }
}

void ztFreeAveraging(_CAMERA* camera) {
  if (camera == nullptr) return;
  ZtAveragingState* averaging = &ztAcquisitionStateOf(camera)->averaging_state;
  std::free(averaging->accumulator);
  *averaging = ZtAveragingState{};
}

ZtAccumulatorAllocator ztSetAccumulatorAllocator(ZtAccumulatorAllocator allocator) {
  return g_allocator.exchange(allocator);
}
