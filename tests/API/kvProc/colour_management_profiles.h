// ICC profiles made with Little CMS for the colour-management tests and
// benchmarks, all on the library's default context:
// - matrix-shaper RGB profiles with sRGB-like and Adobe-RGB-like primaries
//   and gammas (the library optimises pairs of these into its matrix-shaper
//   form);
// - a camera-like RGB input profile whose device-to-Lab table is a 17-node
//   grid with a lifted black (L* 4 at RGB 0), so that the library optimises
//   it into its 8-bit pre-linearised grid and a transform from it moves
//   black.
#pragma once

#include <lcms2.h>

#include <string>

namespace kvtest {

struct RgbPrimaries {
  cmsCIExyYTRIPLE primaries;
  double gamma;
};

inline const RgbPrimaries kSrgbLike = {{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}},
                                       2.2};
inline const RgbPrimaries kAdobeLike = {{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}},
                                        563.0 / 256.0};

// A matrix-shaper profile in memory (D65 white); null on failure.
inline cmsHPROFILE CreateMatrixShaperProfile(const RgbPrimaries& rgb) {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, rgb.gamma);
  if (gamma == nullptr) return nullptr;
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &rgb.primaries, curves);
  cmsFreeToneCurve(gamma);
  return profile;
}

inline bool SaveAndClose(cmsHPROFILE profile, const std::string& path) {
  if (profile == nullptr) return false;
  const bool saved = cmsSaveProfileToFile(profile, path.c_str()) != 0;
  cmsCloseProfile(profile);
  return saved;
}

inline bool WriteMatrixShaperProfile(const RgbPrimaries& rgb, const std::string& path) {
  return SaveAndClose(CreateMatrixShaperProfile(rgb), path);
}

namespace detail {

// Device RGB to v4-encoded Lab through the Adobe-RGB-like profile, with
// black lifted to L* 4 and chroma slightly reduced near black.
inline cmsInt32Number SampleCamera(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  cmsCIELab lab;
  cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), in, &lab, 1);
  const double lift = 4.0;
  lab.L = lift + lab.L * (100.0 - lift) / 100.0;
  const double chroma = 0.8 + 0.2 * lab.L / 100.0;
  lab.a *= chroma;
  lab.b *= chroma;
  cmsFloat2LabEncoded(out, &lab);
  return TRUE;
}

}  // namespace detail

// The camera-like profile: lutAtoB of identity curves, a 17-node grid and
// identity curves, Lab PCS, version 4.3.
inline bool WriteGridCameraProfile(const std::string& path) {
  cmsHPROFILE source = CreateMatrixShaperProfile(kAdobeLike);
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM to_lab = source != nullptr && lab != nullptr
                             ? cmsCreateTransform(source, TYPE_RGB_16, lab, TYPE_Lab_DBL,
                                                  INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE)
                             : nullptr;
  bool ok = to_lab != nullptr;
  cmsPipeline* pipeline = ok ? cmsPipelineAlloc(nullptr, 3, 3) : nullptr;
  cmsStage* grid = ok ? cmsStageAllocCLut16bit(nullptr, 17, 3, 3, nullptr) : nullptr;
  ok = ok && pipeline != nullptr && grid != nullptr &&
       cmsStageSampleCLut16bit(grid, detail::SampleCamera, to_lab, 0) != 0;
  if (ok) {
    ok =
        cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr)) &&
        cmsPipelineInsertStage(pipeline, cmsAT_END, grid) &&
        cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    grid = nullptr;  // owned by the pipeline now
  }
  cmsHPROFILE camera = ok ? cmsCreateProfilePlaceholder(nullptr) : nullptr;
  if (camera != nullptr) {
    cmsSetProfileVersion(camera, 4.3);
    cmsSetDeviceClass(camera, cmsSigInputClass);
    cmsSetColorSpace(camera, cmsSigRgbData);
    cmsSetPCS(camera, cmsSigLabData);
    ok = cmsWriteTag(camera, cmsSigAToB0Tag, pipeline) &&
         cmsWriteTag(camera, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  }
  if (grid != nullptr) cmsStageFree(grid);
  if (pipeline != nullptr) cmsPipelineFree(pipeline);
  if (to_lab != nullptr) cmsDeleteTransform(to_lab);
  if (lab != nullptr) cmsCloseProfile(lab);
  if (source != nullptr) cmsCloseProfile(source);
  if (camera == nullptr) return false;
  if (!ok) {
    cmsCloseProfile(camera);
    return false;
  }
  return SaveAndClose(camera, path);
}

}  // namespace kvtest
