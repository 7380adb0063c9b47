// The colour-management processor: profiles and the transform follow the
// parameters; each image is split into equal runs of pixels, one per
// worker, each converted by the transform.
#include "API/kvProc/processing/processors/DIRI_CMS.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_CMS_formats.gen.h"
#include "API/kvProc/processing/processors/DIRI_ImageBytes.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

// Format choices in this code are two-way: kBGR8 means three bytes per pixel and anything else is
// handled as four-byte BGRA. A third pair in the generated table stops the build here, because
// RebuildTransform, CmsPrepareProcessing and CmsProcessPartition would all treat it as BGRA.
static_assert(kDIRI_CMSFormatPairCount == 2, "BGRa8 and BGR8, each to itself");

namespace {

constexpr char kId[] = "DIRI_CMS";
constexpr uint32_t kBGR8 = 0x02180015;

// Null before CmsInitialize succeeds and again after CmsDeInitialize, so callers test the result
// before using it.
CmsEnvironment* Env(ImageProcessor* stage) {
  return static_cast<CmsEnvironment*>(stage->private_data);
}

// Messages of the library (including the fast workers' factory) on the
// stage's context.
void LogLibraryError(cmsContext, cmsUInt32Number, const char* text) {
  KV_LOG(KV_DL_FATAL, "DIRI_CMS: %s\n", text != nullptr ? text : "");
}

// Clearing the handle makes repeated calls harmless. A null transform also carries meaning:
// CmsPrepareProcessing refuses the image and CmsProcessPartition does nothing.
void DeleteTransform(CmsEnvironment* env) {
  if (env->transform != nullptr) cmsDeleteTransform(env->transform);
  env->transform = nullptr;
}

void CloseProfile(cmsHPROFILE* profile) {
  if (*profile != nullptr) cmsCloseProfile(*profile);
  *profile = nullptr;
}

using CmsFormats = FormatPairSlots<kId, kDIRI_CMSFormatPairs>;

[[nodiscard]] uint32_t CmsCheckCapability(ImageProcessor*, uint32_t) { return 1; }

[[nodiscard]] int32_t CmsInitialize(ImageProcessor* stage) {
  // A second Initialize keeps the profiles and the transform in force.
  if (Env(stage) != nullptr) return KVPR_OK;
  auto* env = static_cast<CmsEnvironment*>(std::calloc(1, sizeof(CmsEnvironment)));
  // The context keeps the address of env->fast as its user data, so env must stay at this address
  // until the context is deleted.
  cmsContext context =
      env != nullptr ? cmsCreateContext(CmsFastWorkersPlugin(), &env->fast) : nullptr;
  // One test covers both failures, since a failed calloc leaves context null too and freeing null
  // does nothing. private_data is still null here, so a later Initialize can try again.
  if (context == nullptr) {
    std::free(env);
    KV_LOG(KV_DL_FATAL, "DIRI_CMS: Couldn't allocate local environment structure\n");
    return KVPR_ERROR_MEMORY_ALLOCATE;
  }
  cmsSetLogErrorHandlerTHR(context, LogLibraryError);
  env->context = context;
  stage->private_data = env;
  return KVPR_OK;
}

// Closes the profile in force and opens the named file in its place.
[[nodiscard]] int32_t OpenProfile(CmsEnvironment* env, cmsHPROFILE* profile, const void* path,
                    const char* failure) {
  // The old profile is closed before the new one is tried, so a null path or a failed open leaves
  // the slot empty rather than falling back to the previous profile.
  CloseProfile(profile);
  if (path != nullptr) {
    *profile = cmsOpenProfileFromFileTHR(env->context, static_cast<const char*>(path), "r");
  }
  if (*profile == nullptr) {
    KV_LOG(KV_DL_FATAL, "%s", failure);
    return KVPR_ERROR_OPEN_FILE;
  }
  return KVPR_OK;
}

// Brings the transform in line with mode, intent and input format. Mode 0 means no transform and
// needs no profiles. Other modes require an input profile, while a missing output profile is
// replaced by sRGB.
[[nodiscard]] int32_t RebuildTransform(ImageProcessor* stage, CmsEnvironment* env) {
  const uint32_t mode = stage->params.CMS_Mode;
  const uint32_t intent = stage->params.CMS_Intent;
  const uint32_t format = stage->params.ProcessInputImageFormat;
  if (mode == 0) {
    DeleteTransform(env);
    env->mode = mode;
    env->intent = intent;
    return KVPR_OK;
  }
  if (env->input_profile == nullptr) {
    KV_LOG(KV_DL_FATAL, "DIRI_CMS: Input profile file hasn't been set\n");
    return KVPR_ERROR_OPEN_FILE;
  }
  if (env->output_profile == nullptr) {
    KV_LOG(KV_DL_WARNING,
           "DIRI_CMS: Output profile file hasn't been set(RGB defaut has been used)\n");
    // The built-in profile is stored in the same slot as an opened one, so it is created once and
    // closed by the next output path change or by CmsDeInitialize.
    env->output_profile = cmsCreate_sRGBProfileTHR(env->context);
    if (env->output_profile == nullptr) {
      KV_LOG(KV_DL_FATAL, "DIRI_CMS: Couldn't create output RGB profile\n");
      return KVPR_NOT_SUPPORTED;
    }
  }
  // The null test matters after a failed creation, which leaves the old mode and intent recorded.
  // If a change from mode 1 to 2 fails and the mode returns to 1, the values match although no
  // transform exists, and it must be built again.
  if (env->transform != nullptr && mode == env->mode && intent == env->intent &&
      format == env->format) {
    return KVPR_OK;
  }
  env->format = format;
  DeleteTransform(env);
  const cmsUInt32Number type = format == kBGR8 ? TYPE_BGR_8 : TYPE_BGRA_8;
  // Set before the transform is created, so that code reading the context's user data during
  // creation sees the new intent.
  env->fast.intent = intent;
  // The same pixel type on both sides lets one pixel size serve input and output, including when
  // they are the same buffer. The proofing profile may be null because the flags request neither
  // soft proofing nor a gamut check.
  env->transform =
      cmsCreateProofingTransformTHR(env->context, env->input_profile, type, env->output_profile,
                                    type, nullptr, intent, intent, DIRI_CMS_TransformFlags(mode));
  if (env->transform == nullptr) {
    KV_LOG(KV_DL_WARNING, "DIRI_CMS: Couldn't create proofing transform\n");
    return KVPR_NOT_SUPPORTED;
  }
  env->mode = mode;
  env->intent = intent;
  return KVPR_OK;
}

// Changes arriving before CmsInitialize are ignored with success, and Initialize itself reads no
// parameters. Opening a profile builds no transform; a notification of mode, intent or format
// does, so the input profile path has to come before them.
[[nodiscard]] int32_t CmsOnParameterChange(ImageProcessor* stage, const char* name) {
  CmsEnvironment* env = Env(stage);
  if (env == nullptr || name == nullptr) return KVPR_OK;
  if (std::strcmp(name, "CMS_InputProfilePath") == 0) {
    return OpenProfile(env, &env->input_profile, stage->params.CMS_InputProfilePath,
                       "DIRI_CMS: Couldn't open input profile file\n");
  }
  if (std::strcmp(name, "CMS_OutputProfilePath") == 0) {
    return OpenProfile(env, &env->output_profile, stage->params.CMS_OutputProfilePath,
                       "DIRI_CMS: Couldn't open output profile file\n");
  }
  if (std::strcmp(name, "CMS_Mode") == 0 || std::strcmp(name, "CMS_Intent") == 0 ||
      std::strcmp(name, "ProcessInputImageFormat") == 0) {
    return RebuildTransform(stage, env);
  }
  return KVPR_OK;
}

[[nodiscard]] uint32_t NonNegative(int32_t value) { return value > 0 ? static_cast<uint32_t>(value) : 0; }

[[nodiscard]] int32_t Refuse(const char* message) {
  KV_LOG(KV_DL_FATAL, "%s", message);
  return KVPR_INVALID_REQUIREMENTS;
}

// Checks the image against the transform and both buffers, then writes one record per partition
// into env->partitions. CmsProcessPartition works from these records alone and repeats none of the
// checks.
[[nodiscard]] int32_t CmsPrepareProcessing(ImageProcessor* stage) {
  CmsEnvironment* env = Env(stage);
  // Cleared before any check, so that after a refusal no partition finds a record of an earlier
  // image.
  for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
  if (env == nullptr) return KVPR_PROCESSOR_NOT_INITIALIZED;
  if (env->transform == nullptr) {
    KV_LOG(KV_DL_WARNING, "DIRI_CMS: Transform has not been opened\n");
    return KVPR_NOT_SUPPORTED;
  }
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();
  if (input == nullptr || output == nullptr) return KVPR_INVALID_ARG;

  // The transform reads and writes pixels of the size it was made for.
  const uint32_t pixel_bytes = ImageBuffer::GetStorageBitsPerPixel(input->pixel_format) / 8;
  const uint32_t transform_bytes = env->format == kBGR8 ? 3u : 4u;
  if (pixel_bytes != transform_bytes ||
      ImageBuffer::GetStorageBitsPerPixel(output->pixel_format) / 8 != pixel_bytes) {
    return Refuse("DIRI_CMS: PrepareProcessing error - transform made for another format\n");
  }
  const ImageBufferDimensions& in_dims = input->dimensions;
  const ImageBufferDimensions& out_dims = output->dimensions;
  // Negative values have to be refused here, because NonNegative below would turn them into zero
  // and hide them.
  if (in_dims.TotalWidth < 0 || in_dims.TotalHeight < 0 || in_dims.LinePadding < 0 ||
      out_dims.TotalWidth < 0 || out_dims.LinePadding < 0) {
    return Refuse("DIRI_CMS: PrepareProcessing error - image does not fit its buffer\n");
  }
  const uint32_t width = NonNegative(in_dims.TotalWidth);
  const uint32_t height = NonNegative(in_dims.TotalHeight);
  // 64 bits are enough for the byte count too: two dimensions below 2^31 and at most 4 bytes per
  // pixel stay below 2^64.
  const uint64_t pixels = uint64_t{width} * height;
  const bool padded = in_dims.LinePadding != 0 || (input != output && out_dims.LinePadding != 0);
  const uint64_t in_pitch = uint64_t{width} * pixel_bytes + NonNegative(in_dims.LinePadding);
  const uint64_t out_pitch = input == output
                                 ? in_pitch
                                 : uint64_t{NonNegative(out_dims.TotalWidth)} * pixel_bytes +
                                       NonNegative(out_dims.LinePadding);
  uint64_t in_need = pixels * pixel_bytes;
  uint64_t out_need = in_need;
  // The test for pixels keeps height - 1 from wrapping when the height is 0.
  if (padded && pixels != 0) {
    // Lines of the input's width at each buffer's pitch.
    if (out_pitch < uint64_t{width} * pixel_bytes) {
      return Refuse("DIRI_CMS: PrepareProcessing error - image does not fit its buffer\n");
    }
    // The last line counts without its padding. Three lines of 5 BGR8 pixels with 1 byte of
    // padding have a pitch of 16 and need 2 * 16 + 15 = 47 bytes, not 48.
    in_need = (height - 1) * in_pitch + uint64_t{width} * pixel_bytes;
    out_need = (height - 1) * out_pitch + uint64_t{width} * pixel_bytes;
  }
  if (in_need > DIRI_ImageBytesHeld(*input) || out_need > DIRI_ImageBytesHeld(*output) ||
      pixels > UINT32_MAX) {
    return Refuse("DIRI_CMS: PrepareProcessing error - image does not fit its buffer\n");
  }
  const uint8_t* in_first = input->data != nullptr ? input->data + input->data_offset : nullptr;
  uint8_t* out_first = output->data != nullptr ? output->data + output->data_offset : nullptr;

  // Equal runs: one per worker, the last ones shorter or empty.
  uint32_t workers =
      stage->workers_started != 0 ? std::min(stage->requested_workers, kMaxProcessorThreads) : 0;
  if (workers != 0) workers = stage->PartitionsForImage(workers, uint64_t{pixels} * pixel_bytes);
  // Lossless, since larger pixel counts were refused above.
  const uint32_t total = static_cast<uint32_t>(pixels);
  const uint32_t count = workers == 0 ? 1 : workers;
  // Rounded up so that the runs cover every pixel. With 5 pixels and 4 workers the run is 2,
  // giving 2, 2, 1 and 0 pixels.
  const uint32_t run = workers == 0 ? total : (total + workers - 1) / workers;
  for (uint32_t i = 0; i < count; ++i) {
    CmsPartition& record = env->partitions[i];
    // The reset also zeroes line_width, which CmsProcessPartition reads as the mark of an unpadded
    // image.
    record = CmsPartition{};
    const uint64_t start = uint64_t{run} * i;
    record.pixel_count = start < total ? std::min<uint32_t>(run, total - start) : 0;
    if (record.pixel_count != 0) {
      if (padded) {
        const uint64_t line = start / width;
        record.first_column = static_cast<uint32_t>(start % width);
        record.line_width = width;
        record.input_pitch = static_cast<uint32_t>(in_pitch);
        record.output_pitch = static_cast<uint32_t>(out_pitch);
        record.input = in_first + line * in_pitch + uint64_t{record.first_column} * pixel_bytes;
        record.output = out_first + line * out_pitch + uint64_t{record.first_column} * pixel_bytes;
      } else {
        record.input = in_first + start * pixel_bytes;
        record.output = out_first + start * pixel_bytes;
      }
    }
    stage->partition_contexts[i].data = &record;
  }
  stage->active_partitions = count;
  return KVPR_OK;
}

// Converts one run. Runs do not overlap and the environment is only read here, so partitions share
// no output pixel. An empty run is a normal result of the split and counts as success.
[[nodiscard]] int32_t CmsProcessPartition(PartitionContext* context) {
  const auto* record = static_cast<const CmsPartition*>(context->data);
  CmsEnvironment* env = Env(context->owner);
  if (record == nullptr || env == nullptr || env->transform == nullptr ||
      record->pixel_count == 0) {
    return KVPR_OK;
  }
  if (record->line_width == 0) {
    cmsDoTransform(env->transform, record->input, record->output, record->pixel_count);
    return KVPR_OK;
  }
  // Line by line: the run's part of each line it crosses.
  const uint32_t pixel_bytes = env->format == kBGR8 ? 3u : 4u;
  // Steps back to column 0 of the line, so that adding the pitch lands on the start of the next
  // one.
  const uint8_t* in_line = record->input - size_t{record->first_column} * pixel_bytes;
  uint8_t* out_line = record->output - size_t{record->first_column} * pixel_bytes;
  uint32_t column = record->first_column;
  uint32_t left = record->pixel_count;
  for (;;) {
    // With width 5, a run of 4 pixels from column 3 converts 2 pixels here and 2 at the start of
    // the next line. The column stays below the line width, so each pass makes progress.
    const uint32_t pixels = std::min(left, record->line_width - column);
    cmsDoTransform(env->transform, in_line + size_t{column} * pixel_bytes,
                   out_line + size_t{column} * pixel_bytes, pixels);
    left -= pixels;
    // Leaving before the pointers advance keeps them from moving past the run's last line.
    if (left == 0) break;
    column = 0;
    in_line += record->input_pitch;
    out_line += record->output_pitch;
  }
  return KVPR_OK;
}

[[nodiscard]] int32_t CmsDeInitialize(ImageProcessor* stage) {
  KV_LOG(KV_DL_TRACE, "DIRI_CMS DeInitialize\n");
  CmsEnvironment* env = Env(stage);
  if (env == nullptr) return KVPR_OK;
  // The transform and profiles were created in the context, so they go before it. The environment
  // is freed last because the context refers to env->fast.
  DeleteTransform(env);
  CloseProfile(&env->input_profile);
  CloseProfile(&env->output_profile);
  if (env->context != nullptr) cmsDeleteContext(env->context);
  std::free(env);
  stage->private_data = nullptr;
  return KVPR_OK;
}

}  // namespace

// Modes 1 and 2 fix the grid of the precalculated table at 16 and 32 points per channel. Other
// values leave the grid size to the library's high-resolution default.
uint32_t DIRI_CMS_TransformFlags(uint32_t mode) {
  uint32_t flags = cmsFLAGS_HIGHRESPRECALC;
  if (mode == 1) flags |= cmsFLAGS_GRIDPOINTS(16);
  if (mode == 2) flags |= cmsFLAGS_GRIDPOINTS(32);
  return flags;
}

// Initialize has to run before parameter changes take effect, and PrepareProcessing before the
// partitions of each image, since the records hold that image's buffer addresses.
void DIRI_CMS_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = CmsFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = CmsFormats::IsInputFormatSupported;
  slots.CheckCapability = CmsCheckCapability;
  slots.Initialize = CmsInitialize;
  slots.PrepareProcessing = CmsPrepareProcessing;
  slots.ProcessPartition = CmsProcessPartition;
  slots.OnParameterChange = CmsOnParameterChange;
  slots.DeInitialize = CmsDeInitialize;
}
