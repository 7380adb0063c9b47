// Helpers of the flat-field tests: reference images written as TIFF files
// with libtiff (and, for damaged files that libtiff would not write, a
// small TIFF assembled byte by byte), the correction computed by the
// definition in plain scalar code, and references placed straight into a
// stage for tests that are about something else.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_FlatFieldCorrection.h"

namespace kvtest {

// A reference image: width x height samples of 8 or 16 bits.
struct FieldImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits = 8;
  std::vector<uint32_t> samples;

  uint32_t At(uint32_t x, uint32_t y) const { return samples[size_t{y} * width + x]; }
  // The samples as the stage holds them: bytes, or native 16-bit words.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out(samples.size() * (bits / 8));
    for (size_t i = 0; i < samples.size(); ++i) {
      if (bits == 16) {
        const auto v = static_cast<uint16_t>(samples[i]);
        std::memcpy(out.data() + 2 * i, &v, 2);
      } else {
        out[i] = static_cast<uint8_t>(samples[i]);
      }
    }
    return out;
  }
};

inline FieldImage MakeField(uint32_t width, uint32_t height, uint32_t bits, uint32_t value) {
  FieldImage f;
  f.width = width;
  f.height = height;
  f.bits = bits;
  f.samples.assign(size_t{width} * height, value);
  return f;
}

// Random samples in [low, high].
inline FieldImage RandomField(uint32_t width, uint32_t height, uint32_t bits, uint32_t low,
                              uint32_t high, uint32_t seed) {
  FieldImage f = MakeField(width, height, bits, 0);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pick(low, high);
  for (uint32_t& s : f.samples) s = pick(rng);
  return f;
}

// How a valid field file is laid out.
struct TiffLayout {
  uint32_t rows_per_strip = 0;  // 0: the whole image in one strip
  uint16_t compression = COMPRESSION_NONE;
  bool big_endian = false;
};

// Writes a field as a one-channel grey TIFF with libtiff; false on failure.
inline bool WriteFieldTiff(const std::string& path, const FieldImage& field,
                           TiffLayout layout = {}) {
  TIFF* tif = TIFFOpen(path.c_str(), layout.big_endian ? "wb" : "wl");
  if (tif == nullptr) return false;
  const uint32_t rows = layout.rows_per_strip == 0 ? field.height : layout.rows_per_strip;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, field.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, field.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, field.bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
  const std::vector<uint8_t> bytes = field.Bytes();
  const size_t line = size_t{field.width} * (field.bits / 8);
  bool ok = true;
  for (uint32_t y = 0, strip = 0; ok && y < field.height; y += rows, ++strip) {
    const uint32_t n = std::min(rows, field.height - y);
    ok = TIFFWriteEncodedStrip(tif, strip, const_cast<uint8_t*>(bytes.data() + y * line),
                               static_cast<tmsize_t>(n * line)) >= 0;
  }
  TIFFClose(tif);
  return ok;
}

// A file libtiff writes that the stage must refuse: the layout tags given,
// every strip or tile full of a byte pattern.
struct OddTiff {
  uint16_t bits = 8;
  uint16_t samples = 1;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint32_t tile = 0;  // tile width and length; 0 for strips
  uint32_t rows_per_strip = 0;
};

inline bool WriteOddTiff(const std::string& path, uint32_t width, uint32_t height, OddTiff odd) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, odd.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, odd.bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               odd.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, odd.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  bool ok = true;
  if (odd.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, odd.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, odd.tile);
    std::vector<uint8_t> block(static_cast<size_t>(TIFFTileSize(tif)), 0x5A);
    for (uint32_t t = 0; ok && t < TIFFNumberOfTiles(tif); ++t) {
      ok = TIFFWriteEncodedTile(tif, t, block.data(), static_cast<tmsize_t>(block.size())) >= 0;
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, odd.rows_per_strip == 0 ? height : odd.rows_per_strip);
    std::vector<uint8_t> block(static_cast<size_t>(TIFFStripSize(tif)), 0x5A);
    for (uint32_t s = 0; ok && s < TIFFNumberOfStrips(tif); ++s) {
      ok = TIFFWriteEncodedStrip(tif, s, block.data(), static_cast<tmsize_t>(block.size())) >= 0;
    }
  }
  TIFFClose(tif);
  return ok;
}

// A little-endian TIFF assembled byte by byte: header, the directory right
// after it, then the samples of one uncompressed strip. Tags can be left
// out, and the strip cut short, while the directory stays readable.
struct HandTiff {
  uint32_t width = 4;
  uint32_t height = 4;
  uint16_t bits = 8;
  bool with_samples_tag = true;
  bool with_bits_tag = true;
  size_t keep_strip_bytes = SIZE_MAX;  // bytes of the strip written
};

inline std::string AssembleTiff(const HandTiff& t) {
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  const uint32_t strip_bytes = t.width * t.height * (t.bits / 8);
  std::vector<Entry> entries = {{256, 4, t.width}, {257, 4, t.height}};
  if (t.with_bits_tag) entries.push_back({258, 3, t.bits});
  entries.push_back({259, 3, 1});
  entries.push_back({262, 3, 1});
  entries.push_back({273, 4, 0});  // strip offset, set below
  if (t.with_samples_tag) entries.push_back({277, 3, 1});
  entries.push_back({278, 4, t.height});
  entries.push_back({279, 4, strip_bytes});
  const uint32_t data_offset = 8 + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
  std::string out;
  auto put16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  out += "II";
  put16(42);
  put32(8);
  put16(static_cast<uint16_t>(entries.size()));
  for (Entry e : entries) {
    if (e.tag == 273) e.value = data_offset;
    put16(e.tag);
    put16(e.type);
    put32(1);
    if (e.type == 3) {
      put16(static_cast<uint16_t>(e.value));
      put16(0);
    } else {
      put32(e.value);
    }
  }
  put32(0);  // no further directory
  const size_t keep = std::min<size_t>(strip_bytes, t.keep_strip_bytes);
  for (size_t i = 0; i < keep; ++i) out.push_back(static_cast<char>(i * 7 + 1));
  return out;
}

// Sets a text parameter and answers the stage's result.
inline int32_t SetPath(ImageProcessor& stage, const char* name, const std::string& path) {
  return stage.SetParamPointer(name, path.c_str());
}

// Writes the two fields as TIFF files into `dir`, loads them into the stage
// (dark first, as the parameter model may) and, when asked, computes the
// gain map.
template <typename Dir>
inline void LoadFieldFiles(ImageProcessor& stage, const Dir& dir, const FieldImage& dark,
                           const FieldImage& flat, bool update = true) {
  const std::string dark_path = dir.Path("dark.tif"), flat_path = dir.Path("flat.tif");
  ASSERT_TRUE(WriteFieldTiff(dark_path, dark, {3, COMPRESSION_LZW, false}));
  ASSERT_TRUE(WriteFieldTiff(flat_path, flat, {5, COMPRESSION_NONE, false}));
  ASSERT_EQ(SetPath(stage, "DarkFieldPath", dark_path), KVPR_OK);
  ASSERT_EQ(SetPath(stage, "FlatFieldPath", flat_path), KVPR_OK);
  if (update) {
    ASSERT_EQ(stage.SetParamPointer("UpdateFlatFieldCorrection", ""), KVPR_OK);
  }
}

// ---- the correction by its definition ----

struct ReferenceMap {
  std::vector<float> gains;  // one per pixel
  uint32_t black = 0;
};

// The gain map and black value from the flat and dark fields: phase sums of
// flat - dark over a quarter of the pixels (one mean for mono), each mean
// as a whole number cut to the sample width, gain = mean / (flat - dark)
// limited to 0..8, 1 where flat = dark; black = mean of the dark field.
inline ReferenceMap ComputeReferenceMap(const FieldImage& flat, const FieldImage& dark, bool mono) {
  double sums[4] = {0, 0, 0, 0};
  double dark_sum = 0;
  for (uint32_t y = 0; y < flat.height; ++y) {
    for (uint32_t x = 0; x < flat.width; ++x) {
      sums[2 * (y % 2) + x % 2] += double(flat.At(x, y)) - double(dark.At(x, y));
      dark_sum += dark.At(x, y);
    }
  }
  const uint64_t pixels = uint64_t{flat.width} * flat.height;
  const double quarter = double(pixels / 4 == 0 ? 1 : pixels / 4);
  double means[4];
  for (int p = 0; p < 4; ++p) means[p] = sums[p] / quarter;
  if (mono) {
    const double all = (means[0] + means[1] + means[2] + means[3]) / 4;
    for (double& m : means) m = all;
  }
  const uint32_t cut = flat.bits == 16 ? 0xFFFF : 0xFF;
  ReferenceMap map;
  map.gains.resize(pixels);
  for (uint32_t y = 0; y < flat.height; ++y) {
    for (uint32_t x = 0; x < flat.width; ++x) {
      const int32_t diff = int32_t(flat.At(x, y)) - int32_t(dark.At(x, y));
      float g = 1.0f;
      if (diff != 0) {
        const double m = means[2 * (y % 2) + x % 2];
        const uint32_t whole = m > 0 ? uint32_t(m) & cut : 0;
        g = float(whole) / float(diff);
        if (g > 8.0f) g = 8.0f;
        if (g < 0.0f) g = 0.0f;
      }
      map.gains[size_t{y} * flat.width + x] = g;
    }
  }
  map.black = uint32_t(dark_sum / double(pixels));
  return map;
}

// One corrected sample: fused multiply-add in single precision (or the
// offset alone), truncated toward zero, limited to 0..largest.
inline uint32_t ReferenceSample(uint32_t raw, uint32_t dark, const float* gain, float black,
                                uint32_t largest) {
  const float d = float(raw) - float(dark);
  const float v = gain != nullptr ? std::fmaf(d, *gain, black) : d + black;
  const double t = std::trunc(double(v));
  if (t < 0) return 0;
  if (t > largest) return largest;
  return uint32_t(t);
}

// ---- references placed straight into a stage ----

// Gives an initialised flat-field stage a dark and a flat field that fit
// `input` (its total size and sample width) and computes the gain map, as
// loading two files and updating would. Nothing for an empty image.
inline void InstallFlatFieldReferences(ImageProcessor& stage, const ImageBuffer& input) {
  auto* env = static_cast<FlatFieldEnvironment*>(stage.private_data);
  const int32_t w = input.dimensions.TotalWidth;
  const int32_t h = input.dimensions.TotalHeight;
  if (env == nullptr || w <= 0 || h <= 0) return;
  uint32_t bytes = 1;
  if (ImageBuffer::GetBytesPerPixelFromPixelFormat(input.pixel_format, &bytes) != KVPR_OK ||
      bytes != 2) {
    bytes = 1;
  }
  const uint32_t bits = bytes * 8;
  const FieldImage dark = RandomField(uint32_t(w), uint32_t(h), bits, 2, 9, 5);
  const FieldImage flat = RandomField(uint32_t(w), uint32_t(h), bits, 40, 90, 6);
  auto place = [&](const FieldImage& field, FlatFieldImage* image, uint8_t* loaded) {
    const std::vector<uint8_t> bytes_of = field.Bytes();
    std::free(image->data);
    image->data = static_cast<uint8_t*>(std::malloc(bytes_of.size()));
    std::memcpy(image->data, bytes_of.data(), bytes_of.size());
    image->width = field.width;
    image->height = field.height;
    image->samples = 1;
    image->bits = field.bits;
    *loaded = 1;
  };
  place(dark, &env->dark, &env->dark_loaded);
  place(flat, &env->flat, &env->flat_loaded);
  EXPECT_EQ(stage.SetParamPointer("UpdateFlatFieldCorrection", ""), KVPR_OK);
}

}  // namespace kvtest
