// Helpers of the colour-management tests: the profiles of the process, the
// library's own transforms on its default context as the oracle, stages of
// type 30, images of 8-bit BGR and BGRA pixels and their comparison.
#pragma once

#include <gtest/gtest.h>
#include <lcms2_plugin.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_CMS.h"
#include "tests/API/kvProc/colour_management_profiles.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/API/kvProc/stage_test_support.h"
#include "tests/support/temp_dir.h"

namespace cmstest {

using kvtest::kBGR8;
using kvtest::kBGRa8;

constexpr uint32_t kColours = 1u << 24;

inline uint32_t PixelBytes(uint32_t format) { return format == kBGR8 ? 3u : 4u; }
inline cmsUInt32Number LibraryType(uint32_t format) {
  return format == kBGR8 ? TYPE_BGR_8 : TYPE_BGRA_8;
}

// The profile files made for this process (written once, removed at exit).
struct ProfileFiles {
  std::string srgb_like;
  std::string adobe_like;
  std::string camera;  // grid profile with a lifted black
};

inline const ProfileFiles& Profiles() {
  static kvtest::TempDir folder("kvcms");
  static const ProfileFiles files = [] {
    ProfileFiles f{folder.Path("srgb_like.icc"), folder.Path("adobe_like.icc"),
                   folder.Path("camera.icc")};
    EXPECT_TRUE(kvtest::WriteMatrixShaperProfile(kvtest::kSrgbLike, f.srgb_like));
    EXPECT_TRUE(kvtest::WriteMatrixShaperProfile(kvtest::kAdobeLike, f.adobe_like));
    EXPECT_TRUE(kvtest::WriteGridCameraProfile(f.camera));
    return f;
  }();
  return files;
}

// A profile file of colord-data ("" when the package is not installed).
inline std::string ColordProfile(const std::string& name) {
  const std::string path = "/usr/share/color/icc/colord/" + name + ".icc";
  return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// The library's own transform on its default context; an empty output path
// takes the library's built-in sRGB profile.
class LibraryTransform {
 public:
  LibraryTransform(const std::string& input, const std::string& output, cmsUInt32Number in_type,
                   cmsUInt32Number out_type, uint32_t intent, uint32_t flags) {
    in_ = cmsOpenProfileFromFile(input.c_str(), "r");
    out_ = output.empty() ? cmsCreate_sRGBProfile() : cmsOpenProfileFromFile(output.c_str(), "r");
    if (in_ != nullptr && out_ != nullptr) {
      transform_ = cmsCreateTransform(in_, in_type, out_, out_type, intent, flags);
    }
  }
  ~LibraryTransform() {
    if (transform_ != nullptr) cmsDeleteTransform(transform_);
    if (in_ != nullptr) cmsCloseProfile(in_);
    if (out_ != nullptr) cmsCloseProfile(out_);
  }
  LibraryTransform(const LibraryTransform&) = delete;
  LibraryTransform& operator=(const LibraryTransform&) = delete;

  bool ok() const { return transform_ != nullptr; }
  cmsHTRANSFORM get() const { return transform_; }
  void Run(const void* input, void* output, size_t pixels) const {
    cmsDoTransform(transform_, input, output, static_cast<cmsUInt32Number>(pixels));
  }

 private:
  cmsHPROFILE in_ = nullptr;
  cmsHPROFILE out_ = nullptr;
  cmsHTRANSFORM transform_ = nullptr;
};

inline CmsEnvironment* Env(ImageProcessor& stage) {
  return static_cast<CmsEnvironment*>(stage.private_data);
}

// The fast worker a transform runs, or null when it runs the library's own.
inline _cmsTransform2Fn WorkerOf(cmsHTRANSFORM transform) {
  const auto* data = static_cast<const CmsFastWorkerData*>(
      _cmsGetTransformUserData(static_cast<struct _cmstransform_struct*>(transform)));
  return data != nullptr ? data->worker : nullptr;
}

// A stage of type 30 with its profiles, input format, intent and mode set
// (in that order, so that the mode builds the transform); an empty output
// path leaves the output profile unset.
inline std::unique_ptr<ImageProcessor> MakeCmsStage(uint32_t workers, const std::string& input,
                                                    const std::string& output, uint32_t format,
                                                    uint32_t mode, uint32_t intent) {
  auto stage = std::make_unique<ImageProcessor>();
  EXPECT_EQ(stage->SetProcessorType(KVP_PROC_TYPE_CMS), KVPR_OK);
  EXPECT_EQ(stage->SetThreadsCount(workers), KVPR_OK);
  EXPECT_EQ(stage->Initialize(), KVPR_OK);
  EXPECT_EQ(stage->SetParamPointer("CMS_InputProfilePath", input.c_str()), KVPR_OK);
  if (!output.empty()) {
    EXPECT_EQ(stage->SetParamPointer("CMS_OutputProfilePath", output.c_str()), KVPR_OK);
  }
  EXPECT_EQ(stage->SetParamDouble("ProcessInputImageFormat", format), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("CMS_Intent", intent), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("CMS_Mode", mode), KVPR_OK);
  return stage;
}

// Gives a stage a grid-mode transform from the camera profile for images of
// a format (the bad-input runs); failures are left to the run to report.
inline void InstallColourTransform(ImageProcessor& stage, uint32_t format) {
  stage.SetParamPointer("CMS_InputProfilePath", Profiles().camera.c_str());
  stage.SetParamPointer("CMS_OutputProfilePath", Profiles().srgb_like.c_str());
  stage.SetParamDouble("ProcessInputImageFormat", format);
  stage.SetParamDouble("CMS_Mode", 1);
}

// Pixel i of an image of every colour: B = i & 255, G = (i >> 8) & 255,
// R = i >> 16; a fourth byte from a formula.
inline void FillAllColours(uint8_t* pixels, uint32_t pixel_bytes, uint32_t count = kColours) {
  for (uint32_t i = 0; i < count; ++i, pixels += pixel_bytes) {
    pixels[0] = static_cast<uint8_t>(i);
    pixels[1] = static_cast<uint8_t>(i >> 8);
    pixels[2] = static_cast<uint8_t>(i >> 16);
    if (pixel_bytes == 4) pixels[3] = static_cast<uint8_t>(i * 7u + 3u);
  }
}

// Random colours, the grid nodes v = 17 k of 16 nodes per axis first.
inline std::vector<uint8_t> NodesAndRandomColours(uint32_t pixel_bytes, uint32_t random_count,
                                                  uint32_t seed = 12345) {
  std::vector<uint8_t> pixels;
  pixels.reserve((4096u + random_count) * pixel_bytes);
  auto push = [&](uint32_t b, uint32_t g, uint32_t r, uint32_t a) {
    pixels.push_back(static_cast<uint8_t>(b));
    pixels.push_back(static_cast<uint8_t>(g));
    pixels.push_back(static_cast<uint8_t>(r));
    if (pixel_bytes == 4) pixels.push_back(static_cast<uint8_t>(a));
  };
  for (uint32_t r = 0; r < 256; r += 17)
    for (uint32_t g = 0; g < 256; g += 17)
      for (uint32_t b = 0; b < 256; b += 17) push(b, g, r, r ^ g ^ b);
  uint32_t x = seed;
  for (uint32_t i = 0; i < random_count; ++i) {
    x = x * 1664525u + 1013904223u;
    push(x >> 8, x >> 16, x >> 24, x);
  }
  return pixels;
}

// Largest difference of the colour bytes of two pixel runs, and how many
// bytes differ at all.
struct Difference {
  int largest = 0;
  size_t bytes = 0;
  size_t first_pixel = SIZE_MAX;
};

inline Difference Compare(const uint8_t* a, const uint8_t* b, size_t pixels, uint32_t pixel_bytes) {
  Difference d;
  for (size_t i = 0; i < pixels; ++i) {
    for (uint32_t c = 0; c < 3; ++c) {
      const int delta = std::abs(int{a[i * pixel_bytes + c]} - int{b[i * pixel_bytes + c]});
      if (delta == 0) continue;
      ++d.bytes;
      if (d.first_pixel == SIZE_MAX) d.first_pixel = i;
      if (delta > d.largest) d.largest = delta;
    }
  }
  return d;
}

// Runs the stage in place over pixels held in exact memory.
inline int32_t RunInPlace(ImageProcessor& stage, uint32_t format, int32_t width, int32_t height,
                          std::vector<uint8_t>& pixels) {
  ImageBuffer image;
  image.SetFormat(format);
  image.SetDimensionsSimple(width, height, 0);
  image.data = pixels.data();
  image.state = ImageBuffer::kStateFilled;
  stage.SetInPlaceProcessing(true);
  stage.SetInputBuffer(&image);
  const int32_t result = stage.ProcessImage();
  stage.SetInputBuffer(nullptr);
  stage.SetOutputBuffer(nullptr);
  image.data = nullptr;
  return result;
}

// Runs the stage from pixels into a separate output of the same shape.
inline int32_t RunInto(ImageProcessor& stage, uint32_t format, int32_t width, int32_t height,
                       std::vector<uint8_t>& input, std::vector<uint8_t>& output) {
  ImageBuffer in;
  in.SetFormat(format);
  in.SetDimensionsSimple(width, height, 0);
  in.data = input.data();
  in.state = ImageBuffer::kStateFilled;
  ImageBuffer out;
  out.SetFormat(format);
  out.SetDimensionsSimple(width, height, 0);
  out.data = output.data();
  stage.SetInPlaceProcessing(false);
  stage.SetInputBuffer(&in);
  stage.SetOutputBuffer(&out);
  const int32_t result = stage.ProcessImage();
  stage.SetInputBuffer(nullptr);
  stage.SetOutputBuffer(nullptr);
  in.data = nullptr;
  out.data = nullptr;
  return result;
}

}  // namespace cmstest
