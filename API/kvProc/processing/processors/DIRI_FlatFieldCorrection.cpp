// The flat-field processor: reference images read from TIFF files, the gain
// map and mean dark level derived from them, and the correction of every
// image split into runs of pixels, one per worker.
#include "API/kvProc/processing/processors/DIRI_FlatFieldCorrection.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_FlatFieldCorrection_formats.gen.h"
#include "API/kvProc/processing/processors/DIRI_ImageBytes.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

// Turns a dark and a flat reference image into a gain map and a mean dark level, and corrects
// images with them. A path parameter loads one reference at a time; a later update, or a changed
// colour filter setting, derives the gains and the black value. Preparing an image checks the
// references against it, picks one kernel and cuts the pixels into runs, which the workers then
// correct independently. The records of those runs point straight into the reference and gain
// buffers, so after a reload or recompute an image must be prepared again before its runs are
// processed.
static_assert(kDIRI_FlatFieldCorrectionFormatPairCount == 45,
              "mono and Bayer formats of 8 to 16 bits, each to itself");

namespace {

// An array with static storage, because it is passed to FormatPairSlots as a template argument,
// which a string literal cannot be.
constexpr char kId[] = "DIRI_FlatFieldCorrection";
// Partitions are whole multiples of this many pixels (but the last).
constexpr uint64_t kPartitionPixels = 16;
// Largest gain of the map.
constexpr float kMaxGain = 8.0f;
// Most bytes a reference image may hold (as an image buffer).
constexpr uint64_t kMaxFieldBytes = 0xFFFFFFFFull;
// Most bytes one byte of compressed strip data can decode into (above what
// deflate, LZW and PackBits reach).
constexpr uint64_t kMostBytesPerCompressedByte = 4096;

// Null until Initialize has run and again after DeInitialize, so the slots test the result before
// they use it.
FlatFieldEnvironment* Env(ImageProcessor* stage) {
  return static_cast<FlatFieldEnvironment*>(stage->private_data);
}

// Clearing the struct after the free leaves a null pointer and zero sizes, so a second release
// does nothing and Fits rejects the image.
void ReleaseImage(FlatFieldImage* image) {
  std::free(image->data);
  *image = FlatFieldImage{};
}

void ReleaseGainMap(FlatFieldGainMap* map) {
  std::free(map->data);
  *map = FlatFieldGainMap{};
}

// Frees the three buffers but leaves the loaded flags as they are. Both callers deal with those
// afterwards: Initialize zeroes the whole environment and DeInitialize frees it.
void ReleaseAll(FlatFieldEnvironment* env) {
  ReleaseImage(&env->flat);
  ReleaseImage(&env->dark);
  ReleaseGainMap(&env->gain);
}

// The index counts samples, not bytes: at 16 bits, index 3 reads bytes 6 and 7. The copy avoids
// reading a 16-bit word through a byte pointer that need not be aligned for it.
[[nodiscard]] inline uint32_t SampleAt(const uint8_t* data, uint32_t bits, uint64_t index) {
  if (bits == 16) {
    uint16_t v;
    std::memcpy(&v, data + index * 2u, 2);
    return v;
  }
  return data[index];
}

// ---- reference images ----

// Reads the file a path parameter names into the flat or the dark field.
[[nodiscard]] int32_t LoadField(ImageProcessor* stage, FlatFieldEnvironment* env, bool flat) {
  const char* path =
      static_cast<const char*>(flat ? stage->params.FlatFieldPath : stage->params.DarkFieldPath);
  FlatFieldImage* image = flat ? &env->flat : &env->dark;
  uint8_t* loaded = flat ? &env->flat_loaded : &env->dark_loaded;
  // The new file is read aside and replaces the image only when it was read
  // whole: a load that fails at any step keeps the image in force.

  TIFF* tif = path != nullptr ? TIFFOpen(path, "r") : nullptr;
  // A null path and a file that does not open end the same way, before anything of the environment
  // has changed.
  if (tif == nullptr) {
    if (flat) {
      KV_LOG(KV_DL_FATAL, "DIRI_FlatFieldCorrection: Couldn't open flat field input file\n");
    } else {
      KV_LOG(KV_DL_FATAL, "DIRI_FlatFieldCorrection: Couldn't open dark field input file\n");
    }
    return KVPR_ERROR_OPEN_FILE;
  }

  // TIFFGetField writes through untyped variadic arguments, so these widths must match the
  // library's: 32 bits for the image sizes, 16 bits for the sample tags. A wider or narrower
  // variable would be filled wrongly without a compiler error.
  uint32_t width = 0, height = 0;
  uint16_t samples = 0, bits = 0;
  const char* missing = nullptr;
  // The chain stops at the first tag that cannot be read, so the message names that one and a
  // single exit below closes the file.
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1) {
    missing = "DIRI_FlatFieldCorrection: Couldn't read image width\n";
  } else if (TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) != 1) {
    missing = "DIRI_FlatFieldCorrection: Couldn't read image height\n";
  } else if (TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples) != 1) {
    missing = "DIRI_FlatFieldCorrection: Couldn't read image samples\n";
  } else if (TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits) != 1) {
    missing = "DIRI_FlatFieldCorrection: Couldn't read image bits per sample\n";
  }
  if (missing != nullptr) {
    KV_LOG(KV_DL_FATAL, "%s", missing);
    TIFFClose(tif);
    return KVPR_UNKNOWN_PARAM;
  }

  // Only one channel of 8- or 16-bit samples in strips reads into exactly
  // width x height samples; any other layout decodes into more bytes.
  uint16_t planar = PLANARCONFIG_CONTIG;
  // The defaulted getter supplies the standard value when the file leaves the tag out, so a
  // missing tag counts as contiguous.
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  const bool tiled = TIFFIsTiled(tif) != 0;
  if ((bits != 8 && bits != 16) || samples != 1 || planar != PLANARCONFIG_CONTIG || tiled ||
      width == 0 || height == 0) {
    KV_LOG(KV_DL_FATAL,
           "DIRI_FlatFieldCorrection: Unsupported field image (%u bits per sample, %u samples, "
           "planar configuration %u, %s)\n",
           static_cast<unsigned>(bits), static_cast<unsigned>(samples),
           static_cast<unsigned>(planar), tiled ? "tiles" : "strips");
    TIFFClose(tif);
    return KVPR_FFC_INCORRECT_DATA_FORMAT;
  }

  // Size of the decoded image in bytes; 16-bit samples in 4 x 3 pixels make 24.
  const uint64_t total = uint64_t{bits / 8u} * samples * width * height;
  // The header may claim any size, but the samples come from the file: an
  // uncompressed image is never larger than its file, a compressed one never
  // larger than its file decodes into. Larger claims are refused before any
  // memory is taken for them.
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  struct stat file_status {};
  // If the file size cannot be had it counts as 0, and since the image has at least one pixel the
  // comparison below then refuses it.
  const uint64_t file_bytes =
      fstat(TIFFFileno(tif), &file_status) == 0 ? static_cast<uint64_t>(file_status.st_size) : 0;
  const uint64_t most_bytes = compression == COMPRESSION_NONE
                                  ? file_bytes
                                  : file_bytes * kMostBytesPerCompressedByte;
  // A file of 1,000 bytes may claim at most 1,000 bytes of samples when uncompressed and 4,096,000
  // when compressed.
  if (total > most_bytes) {
    KV_LOG(KV_DL_FATAL, "DIRI_FlatFieldCorrection: Image larger than its file\n");
    TIFFClose(tif);
    return KVPR_ERROR_READ_OPERATION;
  }
  // A size above the limit skips the allocation and is reported like a failed one. From here on
  // each failing exit has to free this buffer as well as close the file.
  uint8_t* data = total <= kMaxFieldBytes
                      ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)))
                      : nullptr;
  if (data == nullptr) {
    KV_LOG(KV_DL_FATAL, "DIRI_FlatFieldCorrection: Couldn't allocate field memory\n");
    TIFFClose(tif);
    return KVPR_ERROR_MEMORY_ALLOCATE;
  }

  // Strip i goes to offset i x strip size; each read is bounded by the room
  // left, and the strips together must fill the image exactly.
  const uint32_t strips = TIFFNumberOfStrips(tif);
  const tmsize_t strip_size = TIFFStripSize(tif);
  uint64_t filled = 0;
  bool read_ok = strip_size > 0;
  // With lines of 100 bytes, ten lines and four lines to a strip, the strip size is 400 and the
  // reads ask for 400, 400 and 200 bytes. The last request is cut to the room left, so no read can
  // run past the buffer.
  for (uint32_t i = 0; read_ok && i < strips && filled < total; ++i) {
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(strip_size), total - filled);
    const tmsize_t got = TIFFReadEncodedStrip(tif, i, data + filled, static_cast<tmsize_t>(want));
    // A negative result is a library error and a short one a truncated strip; both end the loop.
    read_ok = got >= 0 && static_cast<uint64_t>(got) == want;
    if (read_ok) filled += want;
  }
  // The second test catches a file whose strips all read well but are too few to fill the image.
  if (!read_ok || filled != total) {
    KV_LOG(KV_DL_FATAL, "DIRI_FlatFieldCorrection: Couldn't read image\n");
    std::free(data);
    TIFFClose(tif);
    return KVPR_ERROR_READ_OPERATION;
  }

  // The old samples go only now that the new ones are complete; the image then owns the new
  // buffer.
  ReleaseImage(image);
  image->data = data;
  image->width = width;
  image->height = height;
  image->samples = samples;
  image->bits = bits;
  *loaded = 1;

  // A new dark field of another shape drops the flat field, which then has to be loaded again. The
  // reverse does not happen: a flat field that differs from the dark one stays, and ComputeGainMap
  // reports the mismatch.
  if (!flat && env->flat_loaded != 0 &&
      (env->flat.width != width || env->flat.height != height || env->flat.samples != samples ||
       env->flat.bits != bits)) {
    ReleaseImage(&env->flat);
    env->flat_loaded = 0;
  }
  TIFFClose(tif);
  return KVPR_OK;
}

// ---- gain map ----

[[nodiscard]] int32_t ComputeGainMap(ImageProcessor* stage, FlatFieldEnvironment* env) {
  // Works from the dark field alone or from both fields. With both, it averages flat minus dark
  // for each position of the 2 x 2 pattern, then gives every pixel the gain that brings its own
  // difference to that average.
  const uint32_t cfa_type = stage->params.ProcessInputImageColorMosaic;
  // With no dark field there is nothing to derive, which is not an error here. The stored colour
  // filter stays unchanged too, and the checks before processing refuse the missing field.
  if (env->dark_loaded == 0) return KVPR_OK;
  const FlatFieldImage& dark = env->dark;
  if (dark.data == nullptr || dark.height == 0 || dark.width == 0) {
    KV_LOG(KV_DL_FATAL, "DIRI_FlatFieldCorrection: Incorrect flat field buffer\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  const uint64_t pixels = uint64_t{dark.width} * dark.height;

  // Only the black value can be had from a dark field alone. The integer division drops the
  // fraction: samples 10, 11, 11 and 11 sum to 43 and give 10.
  if (env->flat_loaded == 0) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < pixels; ++i) sum += SampleAt(dark.data, dark.bits, i);
    env->black_value = static_cast<float>(static_cast<uint32_t>(sum / pixels));
    env->cfa_type = cfa_type;
    return KVPR_OK;
  }

  const FlatFieldImage& flat = env->flat;
  if (flat.data == nullptr || flat.height == 0 || flat.width == 0) {
    KV_LOG(KV_DL_FATAL, "DIRI_FlatFieldCorrection: Incorrect flat field buffer\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  // Both fields are walked below with one index and one sample width, so any difference in shape
  // would pair the wrong samples or read past the smaller buffer.
  if (flat.width != dark.width || flat.height != dark.height || flat.samples != dark.samples ||
      flat.bits != dark.bits) {
    KV_LOG(KV_DL_FATAL, "DIRI_FlatFieldCorrection: Incorrect flat or dark field buffer\n");
    return KVPR_FFC_INCORRECT_DATA_FORMAT;
  }

  FlatFieldGainMap& map = env->gain;
  // A map of the same size is overwritten in place. Otherwise the old one is released first, so a
  // failed allocation leaves no map at all and not one of the wrong size.
  if (map.data == nullptr || map.width != flat.width || map.height != flat.height) {
    ReleaseGainMap(&map);
    map.data = static_cast<float*>(std::malloc(static_cast<size_t>(pixels) * sizeof(float)));
    if (map.data == nullptr) {
      KV_LOG(KV_DL_FATAL, "DIRI_FlatFieldCorrection: Couldn't allocate gain memory\n");
      return KVPR_ERROR_MEMORY_ALLOCATE;
    }
  }

  const uint32_t bits = flat.bits;
  double phase_sums[4] = {0.0, 0.0, 0.0, 0.0};
  double dark_sum = 0.0;
  for (uint32_t y = 0; y < flat.height; ++y) {
    const uint64_t row = uint64_t{y} * flat.width;
    for (uint32_t x = 0; x < flat.width; ++x) {
      const uint32_t f = SampleAt(flat.data, bits, row + x);
      const uint32_t d = SampleAt(dark.data, bits, row + x);
      // Converted before subtracting, because a flat sample may be darker than its dark sample and
      // the unsigned difference would wrap.
      phase_sums[2 * (y & 1u) + (x & 1u)] += static_cast<double>(f) - static_cast<double>(d);
      dark_sum += d;
    }
  }
  // Every phase is divided by a quarter of the pixels; a field of fewer
  // than four pixels by 1.
  const double quarter = static_cast<double>(std::max<uint64_t>(pixels / 4, 1));
  double means[4];
  for (int p = 0; p < 4; ++p) means[p] = phase_sums[p] / quarter;
  // Without a colour filter all pixels share one target. With one, each position keeps its own, so
  // the gains even out the shading within a colour but do not pull the colours towards each other.
  if (cfa_type == KV_PF_CFA_NONE) {
    const double all = (means[0] + means[1] + means[2] + means[3]) / 4.0;
    for (double& m : means) m = all;
  }
  // Each mean as an unsigned number cut to the sample width (a negative
  // mean counts as 0).
  const uint32_t cut = bits == 16 ? 0xFFFFu : 0xFFu;
  float targets[4];
  for (int p = 0; p < 4; ++p) {
    const double m = means[p];
    // Written as a negated comparison so that anything not above 0 is caught. Both limits come
    // before the cast, because converting a double outside the range of the integer is undefined.
    // A mean of 99.9 becomes 99.
    const uint32_t whole = !(m > 0.0)          ? 0u
                           : m >= 4294967295.0 ? 0xFFFFFFFFu
                                               : static_cast<uint32_t>(m);
    targets[p] = static_cast<float>(whole & cut);
  }

  // Stays true only if each gain passes the test; one that fails keeps the whole map away from the
  // SSE2 kernels.
  bool sse2_exact = true;
  for (uint32_t y = 0; y < flat.height; ++y) {
    const uint64_t row = uint64_t{y} * flat.width;
    for (uint32_t x = 0; x < flat.width; ++x) {
      // Signed, so that a flat sample below its dark sample gives a negative difference and not a
      // huge positive one.
      const int32_t difference = static_cast<int32_t>(SampleAt(flat.data, bits, row + x)) -
                                 static_cast<int32_t>(SampleAt(dark.data, bits, row + x));
      float g = 1.0f;
      // A pixel that reads the same in both fields would divide by zero; it keeps a gain of 1 and
      // is corrected for its offset only.
      if (difference != 0) {
        // For a target of 100, a difference of 80 gives 1.25. A difference of 10 gives 10, which
        // is cut to 8. A difference of -5 gives -20, which becomes 0, and a gain of 0 turns the
        // pixel into the plain black value.
        g = targets[2 * (y & 1u) + (x & 1u)] / static_cast<float>(difference);
        if (g > kMaxGain) g = kMaxGain;
        if (g < 0.0f) g = 0.0f;
      }
      map.data[row + x] = g;
      sse2_exact = sse2_exact && FlatField_Sse2IsExact(g);
    }
  }
  // Fits compares these against the image, so they have to describe the buffer just filled.
  map.width = flat.width;
  map.height = flat.height;
  map.samples = flat.samples;
  map.bits = flat.bits;
  env->gains_sse2_exact = sse2_exact ? 1 : 0;
  // Cut to a whole number as in the case without a flat field. The kernels' exactness and the
  // integer black level of the image both build on that.
  env->black_value =
      static_cast<float>(static_cast<uint32_t>(dark_sum / static_cast<double>(pixels)));
  // Remembered so that PrepareProcessing can tell when the setting has changed since the gains
  // were made.
  env->cfa_type = cfa_type;
  return KVPR_OK;
}

// ---- slots ----

using FlatFieldFormats = FormatPairSlots<kId, kDIRI_FlatFieldCorrectionFormatPairs>;

// Both formats must match within one entry; two separate entries that list them do not count.
[[nodiscard]] bool PairListed(uint32_t input, uint32_t output) {
  for (const FormatPair& pair : kDIRI_FlatFieldCorrectionFormatPairs) {
    if (pair.input == input && pair.output == output) return true;
  }
  return false;
}

// A reference that fits an image of `width` x `height` samples of `bytes`.
template <typename Field>
[[nodiscard]] bool Fits(const Field& field, int32_t width, int32_t height, uint32_t bytes) {
  // Sizes are compared as 64-bit signed numbers, so a negative image size cannot match a large
  // unsigned one. The null test covers a reference that was released or never loaded.
  return field.data != nullptr && int64_t{field.width} == width &&
         int64_t{field.height} == height && field.bits / 8u == bytes;
}

[[nodiscard]] int32_t FlatFieldCheckProcessingRequirements(ImageProcessor* stage) {
  const FlatFieldEnvironment* env = Env(stage);
  const ImageBuffer* input = stage->GetInputBuffer();
  if (env == nullptr) return KVPR_PROCESSOR_NOT_INITIALIZED;
  if (input == nullptr) return KVPR_INPUT_BUFFER_NOT_ALLOCATED;
  // The same format is asked for on both sides, as the correction does not convert samples.
  if (!PairListed(input->pixel_format, input->pixel_format)) return KVPR_NOT_SUPPORTED;
  // A listed format is in the table; were it not, bytes stays 0, no field
  // fits and the check below answers.
  uint32_t bytes = 0;
  (void)ImageBuffer::GetBytesPerPixelFromPixelFormat(input->pixel_format, &bytes);
  const int32_t width = input->dimensions.TotalWidth;
  const int32_t height = input->dimensions.TotalHeight;
  // Unlike PrepareProcessing, this check does not accept a missing gain map.
  if (!Fits(env->gain, width, height, bytes)) {
    KV_LOG(KV_DL_TRACE,
           "CheckProcessingRequirements: Couldn't process due to invalid gain buffer\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  if (env->dark_loaded == 0 || !Fits(env->dark, width, height, bytes)) {
    KV_LOG(KV_DL_TRACE,
           "CheckProcessingRequirements: Couldn't process due to invalid offset buffer\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  return KVPR_OK;
}

// Answers the same for any capability and looks at neither argument.
[[nodiscard]] uint32_t FlatFieldCheckCapability(ImageProcessor*, uint32_t) { return KVPR_OK; }

[[nodiscard]] int32_t FlatFieldOnParameterChange(ImageProcessor* stage, const char* name) {
  // Loading a field does not rebuild the gains. The usual order is the dark field, the flat field,
  // then the update; other parameter names are accepted without effect.
  FlatFieldEnvironment* env = Env(stage);
  if (env == nullptr || name == nullptr) return KVPR_OK;
  if (std::strcmp(name, "FlatFieldPath") == 0) return LoadField(stage, env, true);
  if (std::strcmp(name, "DarkFieldPath") == 0) return LoadField(stage, env, false);
  if (std::strcmp(name, "UpdateFlatFieldCorrection") == 0) return ComputeGainMap(stage, env);
  return KVPR_OK;
}

[[nodiscard]] int32_t FlatFieldInitialize(ImageProcessor* stage) {
  FlatFieldEnvironment* env = Env(stage);
  if (env != nullptr) {
    // Initialised again: start from nothing loaded.
    ReleaseAll(env);
    // The buffers must be released before this, as it wipes the only pointers to them. The block
    // itself is kept, so private_data stays valid.
    std::memset(env, 0, sizeof(FlatFieldEnvironment));
  } else {
    // Zeroed memory is the empty state the rest of the code expects: null buffers and both loaded
    // flags at 0.
    env = static_cast<FlatFieldEnvironment*>(std::calloc(1, sizeof(FlatFieldEnvironment)));
    if (env == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
    stage->private_data = env;
  }
  return FlatFieldOnParameterChange(stage, "");
}

// Bytes from the first pixel to the end of the last line's samples.
[[nodiscard]] uint64_t ImageSpan(uint32_t width, uint32_t height, uint64_t pitch, uint32_t bytes) {
  // The last line's padding is not counted, since a buffer may end with its samples. Width 100,
  // height 3 and pitch 112 at one byte give 2 x 112 + 100 = 324. The height must be at least 1, or
  // the subtraction wraps.
  return uint64_t{height - 1} * pitch + uint64_t{width} * bytes;
}

[[nodiscard]] int32_t FlatFieldPrepareProcessing(ImageProcessor* stage) {
  FlatFieldEnvironment* env = Env(stage);
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();
  // Cleared before any check, so that after an early return ProcessPartition finds no record and
  // does nothing, instead of using pointers from an earlier image.
  for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
  if (env == nullptr || input == nullptr || output == nullptr) {
    return KVPR_PROCESSOR_NOT_INITIALIZED;
  }

  // The targets depend on the colour filter setting, so a change makes the map outdated even when
  // both fields are the same.
  if (stage->params.ProcessInputImageColorMosaic != env->cfa_type) {
    const int32_t result = ComputeGainMap(stage, env);
    if (result != KVPR_OK) return result;
  }

  pixel_format_info_t info{};
  // The kernels exist for one- and two-byte samples only, and the bounds on data_bits keep the
  // shift for the largest value in range.
  if (ImageBuffer::GetPixelInfoFromFormat(input->pixel_format, &info) != KVPR_OK ||
      (info.bytes_per_pixel != 1 && info.bytes_per_pixel != 2) || info.data_bits == 0 ||
      info.data_bits > 16) {
    return KVPR_UNSUPPORTED_INPUT_FORMAT;
  }
  const uint32_t bytes = info.bytes_per_pixel;
  const int32_t total_width = input->dimensions.TotalWidth;
  const int32_t total_height = input->dimensions.TotalHeight;
  // A missing map is let through here and leads to the offset-only kernel; a map that exists must
  // fit.
  if (env->gain.data != nullptr && !Fits(env->gain, total_width, total_height, bytes)) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: Couldn't process due to invalid gain buffer\n");
    return KVPR_FFC_INCORRECT_DATA_FORMAT;
  }
  if (env->dark_loaded == 0 || !Fits(env->dark, total_width, total_height, bytes)) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: Couldn't process due to invalid offset buffer\n");
    return KVPR_FFC_INCORRECT_DATA_FORMAT;
  }
  // The dark field has just been matched to the image, so comparing with it compares with the
  // image too.
  if (env->flat_loaded == 0 || !Fits(env->flat, static_cast<int32_t>(env->dark.width),
                                     static_cast<int32_t>(env->dark.height), bytes)) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: Couldn't process due to invalid flat field buffer\n");
    return KVPR_FFC_INCORRECT_DATA_FORMAT;
  }

  // The references match the image, so its sizes are those of a loaded
  // field: positive, and width x height pixels fit 32 bits.
  const auto width = static_cast<uint32_t>(total_width);
  const auto height = static_cast<uint32_t>(total_height);
  const int32_t input_padding = input->dimensions.LinePadding;
  const int32_t output_padding = output->dimensions.LinePadding;
  // A negative padding would turn into a huge number here, but the pitches are used only after the
  // test below has refused it.
  const uint64_t input_pitch = uint64_t{width} * bytes + static_cast<uint32_t>(input_padding);
  const uint64_t output_pitch = uint64_t{width} * bytes + static_cast<uint32_t>(output_padding);
  // When both are the same buffer the correction runs in place and the output needs no checks of
  // its own.
  const bool separate_output = output != input;
  if (input_padding < 0 || output_padding < 0 || input_pitch > 0xFFFFFFFFull ||
      output_pitch > 0xFFFFFFFFull ||
      ImageSpan(width, height, input_pitch, bytes) > DIRI_ImageBytesHeld(*input) ||
      (separate_output &&
       (output->dimensions.TotalWidth != total_width ||
        output->dimensions.TotalHeight != total_height ||
        ImageSpan(width, height, output_pitch, bytes) > DIRI_ImageBytesHeld(*output)))) {
    KV_LOG(KV_DL_FATAL,
           "DIRI_FlatFieldCorrection: PrepareProcessing error - image does not fit its buffer\n");
    return KVPR_INVALID_REQUIREMENTS;
  }

  // Twelve data bits give 4095, sixteen give 65535.
  const uint32_t largest = (1u << info.data_bits) - 1u;
  const bool with_gain = env->gain.data != nullptr;
  // Chosen once for the image, so all workers compute alike.
  const FlatFieldCorrectFn correct =
      FlatField_SelectKernel(bytes, with_gain, env->gains_sse2_exact != 0);

  const uint64_t pixels = uint64_t{width} * height;
  // Without running workers the whole image is a single run. The upper bound keeps the index
  // within the partitions array.
  uint32_t n = stage->workers_started != 0 ? stage->requested_workers : 1;
  if (n == 0) n = 1;
  if (n > kMaxProcessorThreads) n = kMaxProcessorThreads;
  n = stage->PartitionsForImage(n, pixels * bytes);
  // Rounded up to a multiple of 16, which the mask can do because 16 is a power of two. With 1000
  // pixels and three workers, 333 becomes 336 and the runs hold 336, 336 and 328 pixels.
  const uint64_t share = (pixels / n + (kPartitionPixels - 1)) & ~(kPartitionPixels - 1);
  const uint8_t* input_first = input->data + input->data_offset;
  uint8_t* output_first = output->data + output->data_offset;
  for (uint32_t i = 0; i < n; ++i) {
    // Runs past the end of a small image hold no pixels.
    const uint64_t begin = std::min<uint64_t>(uint64_t{i} * share, pixels);
    // The last run goes to the end of the image whatever the rounding left over.
    const uint64_t end = (i + 1 == n) ? pixels : std::min<uint64_t>(begin + share, pixels);
    FlatFieldPartition& record = env->partitions[i];
    // Clears what the previous image left, so an empty run carries no old pointers.
    record = FlatFieldPartition{};
    record.correct = correct;
    record.pixels = static_cast<uint32_t>(end - begin);
    for (uint16_t& value : record.largest) value = static_cast<uint16_t>(largest);
    for (float& value : record.black) value = env->black_value;
    record.width = width;
    record.input_pitch = static_cast<uint32_t>(input_pitch);
    record.output_pitch = static_cast<uint32_t>(output_pitch);
    record.sample_bytes = bytes;
    if (record.pixels != 0) {
      const uint64_t row = begin / width;
      record.column = static_cast<uint32_t>(begin % width);
      record.input = input_first + row * input_pitch + uint64_t{record.column} * bytes;
      record.output = output_first + row * output_pitch + uint64_t{record.column} * bytes;
      // The gains and the dark samples have no line padding, so the pixel number indexes them
      // directly, while the image pointers need line and column.
      record.gain = with_gain ? env->gain.data + begin : nullptr;
      record.dark = env->dark.data + begin * bytes;
    }
    // The record lives in the environment and stays valid until the next preparation or
    // DeInitialize.
    stage->partition_contexts[i].data = &record;
  }

  const auto black = static_cast<uint32_t>(env->black_value);
  input->black_level = black;
  // A separate output took the input's black level before this ran.
  output->black_level = black;
  stage->active_partitions = n;
  return KVPR_OK;
}

[[nodiscard]] int32_t FlatFieldProcessPartition(PartitionContext* context) {
  const auto* record = static_cast<const FlatFieldPartition*>(context->data);
  // Having no record or no pixels is normal for a surplus worker and counts as success.
  if (record == nullptr || record->pixels == 0 || record->correct == nullptr) return KVPR_OK;
  const uint32_t bytes = record->sample_bytes;
  const uint32_t line_bytes = record->width * bytes;
  // All lanes hold the same value, so the first one is enough; the kernels spread it over their
  // vectors themselves.
  const float black = record->black[0];
  const uint32_t largest = record->largest[0];
  const uint8_t* input = record->input;
  uint8_t* output = record->output;
  const float* gain = record->gain;
  const uint8_t* dark = record->dark;
  // With no padding on either side the run is contiguous in memory, so one call covers it even if
  // it starts in mid-line.
  if (record->input_pitch == line_bytes && record->output_pitch == line_bytes) {
    record->correct(input, output, gain, dark, record->pixels, black, largest);
    return KVPR_OK;
  }
  // Line by line, stepping over the padding at each line's end.
  uint32_t left = record->pixels;
  uint32_t column = record->column;
  while (left != 0) {
    // Up to the end of the current line, or less if the run ends sooner.
    const uint32_t run = std::min(left, record->width - column);
    record->correct(input, output, gain, dark, run, black, largest);
    left -= run;
    if (left == 0) break;
    // The pointer still stands at the column where this line began. With pitch 112 and column 36
    // at one byte it moves by 76, onto the first pixel of the next line. Later lines start at
    // column 0 and move by a full pitch.
    input += record->input_pitch - static_cast<size_t>(column) * bytes;
    output += record->output_pitch - static_cast<size_t>(column) * bytes;
    // Null for the offset-only correction, and must stay so.
    if (gain != nullptr) gain += run;
    dark += static_cast<size_t>(run) * bytes;
    column = 0;
  }
  return KVPR_OK;
}

[[nodiscard]] int32_t FlatFieldDeInitialize(ImageProcessor* stage) {
  FlatFieldEnvironment* env = Env(stage);
  // The buffers go first, because the environment holds the only pointers to them.
  if (env != nullptr) ReleaseAll(env);
  std::free(stage->private_data);
  // Makes later calls see an uninitialised processor, and a second DeInitialize harmless.
  stage->private_data = nullptr;
  return KVPR_OK;
}

}  // namespace

// Sets function pointers only; the processor's memory is taken by the Initialize slot, which has
// to run before images are prepared.
void DIRI_FlatFieldCorrection_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = FlatFieldCheckProcessingRequirements;
  slots.IsCapableProcessingFormats = FlatFieldFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = FlatFieldFormats::IsInputFormatSupported;
  slots.CheckCapability = FlatFieldCheckCapability;
  slots.Initialize = FlatFieldInitialize;
  slots.PrepareProcessing = FlatFieldPrepareProcessing;
  slots.ProcessPartition = FlatFieldProcessPartition;
  slots.OnParameterChange = FlatFieldOnParameterChange;
  slots.DeInitialize = FlatFieldDeInitialize;
}
