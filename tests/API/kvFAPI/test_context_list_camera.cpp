// The parameter-context text of the generic simulated camera: exported
// through "kvapi_context_list", imported into a processing-only device that
// then reads the camera's values back and processes the camera's frame as
// the camera's own description says; and the handlers of colour management
// and black level on that camera.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvProcApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "kvApi/kvapihelpers.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"
#include "tests/API/kvFAPI/simulated_device_fixture.h"

namespace {

using simdevice::kWaitMs;

// Compares integers and floats alike by their exact bits. Copying avoids alignment and aliasing
// trouble with raw pointers; four bytes must be readable at value.
uint32_t Bits(const void* value) {
  uint32_t bits = 0;
  std::memcpy(&bits, value, sizeof(bits));
  return bits;
}

// PFNC unpacking of Mono12p: the samples' bits one after another, least
// significant bit first, in a little-endian byte stream.
std::vector<uint16_t> UnpackMono12p(const std::vector<uint8_t>& bytes, size_t count) {
  // The bytes AB CD EF give the samples 0xDAB and 0xEFC: bit 0 of sample 1 is stream bit 12, that
  // is bit 4 of byte 1. The input must hold at least count * 12 bits, as the index is not checked.
  std::vector<uint16_t> values(count, 0);
  for (size_t i = 0; i < count; ++i) {
    for (int b = 0; b < 12; ++b) {
      const size_t bit = i * 12 + static_cast<size_t>(b);
      if ((bytes[bit / 8] >> (bit % 8)) & 1u) values[i] |= static_cast<uint16_t>(1u << b);
    }
  }
  return values;
}

class ContextListCamera : public simdevice::SimulatedDevice {
 protected:
  void TearDown() override {
    // The processing device is closed before the camera goes, and only if a test opened it.
    if (processing_ != nullptr) kvProcClose(processing_);
    SimulatedDevice::TearDown();
  }

  // The camera's context text, read as a caller reads it: size, then text.
  std::string ExportText() {
    // The first call asks for the buffer size as an integer, the second fetches the text into a
    // buffer of that size. After it, size must equal the text's length without the terminator.
    int32_t needed = 0;
    uint32_t size = sizeof(needed);
    uint32_t type = kvTypeInteger;
    EXPECT_EQ(KV_OK, kvGetParam(handle_, "kvapi_context_list:req_buf_size", &needed, &size, &type));
    EXPECT_GT(needed, 100);
    std::vector<char> text(static_cast<size_t>(needed), '\0');
    size = static_cast<uint32_t>(text.size());
    type = kvTypeString;
    EXPECT_EQ(KV_OK, kvGetParam(handle_, "kvapi_context_list", text.data(), &size, &type));
    EXPECT_EQ(std::strlen(text.data()), size);
    return std::string(text.data());
  }
  // One transport-data frame of the camera (Mono12p), its record kept.
  std::vector<uint8_t> TakeTransportFrame(KV_IMG* record) {
    // The format and the output are chosen before acquisition starts, and the camera keeps both
    // settings after the return.
    EXPECT_EQ(KV_OK, SetInt("transport_pixel_format", kMono12p));
    EXPECT_EQ(KV_OK, SetInt("imgdataformat", KV_FRM_TRANSPORT_DATA));
    EXPECT_EQ(KV_OK, kvStartAcquisition(handle_));
    *record = Record();
    std::vector<uint8_t> frame;
    // On a timeout or error the frame stays empty, which callers must check. The data is copied
    // while acquisition still runs, so the result does not depend on the record's pointer
    // afterwards.
    if (kvGetImage(handle_, kWaitMs, record) == KV_OK) {
      const auto* data = static_cast<const uint8_t*>(record->image_data);
      frame.assign(data, data + record->image_data_size);
    }
    EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
    return frame;
  }
  void OpenProcessing(const std::string& text) {
    // The handle is kept in the member, so TearDown closes it even if the import fails. A fatal
    // failure leaves only this helper, not the test.
    ASSERT_EQ(KV_OK, kvProcOpen(&processing_));
    ASSERT_EQ(KV_OK, kvProcSetParam(processing_, "kvapi_context_list", text.data(),
                                    static_cast<uint32_t>(text.size()), kvTypeString));
  }
  // Valid only after OpenProcessing, since the handle is null until then.
  kvFAPI_Device& processing_device() {
    return static_cast<kvFAPI_TopContext*>(processing_)->device;
  }

  KVHANDLE processing_ = nullptr;
};

TEST_F(ContextListCamera, ExportedValuesReadBackEqualAfterTheImport) {
  Mono8Output();
  // The values set here are exact in binary, except 0.3. That one compares equal bit for bit only
  // if the exported text carries enough digits.
  ASSERT_EQ(KV_OK, SetFloat("gammaY", 0.8125f));
  ASSERT_EQ(KV_OK, SetFloat("gammaC", 0.3f));
  ASSERT_EQ(KV_OK, SetFloat("sharpness", -1.5f));
  ASSERT_EQ(KV_OK, SetFloat("ccMTX12", -0.75f));
  ASSERT_EQ(KV_OK, SetFloat("wb_kb", 1.375f));
  KV_IMG record{};
  // Taken before the export, so the image fields in the text describe a delivered image.
  const std::vector<uint8_t> frame = TakeTransportFrame(&record);
  ASSERT_FALSE(frame.empty());
  const std::string text = ExportText();
  OpenProcessing(text);

  int rows = 0;
  kvApiParametersContextRow row{};
  // Walks the parameter table itself, so a new row is compared without a change to the loop,
  // though the total below must then be adjusted.
  for (int32_t i = 0; kvApiParametersContext_GetRow(nullptr, i, &row); ++i) {
    if (row.domain == kvApiImg) {
      // Image fields land in the image context as the camera described
      // its last image.
      const auto* camera = reinterpret_cast<const uint8_t*>(&device().image_context_cache_);
      const auto* imported =
          reinterpret_cast<const uint8_t*>(&processing_device().image_context_cache_);
      // Image fields have no parameter to ask for, so they are compared in place, at the row's
      // offset inside both caches.
      EXPECT_EQ(Bits(camera + row.offset), Bits(imported + row.offset)) << row.name;
      ++rows;
      continue;
    }
    // Rows kept out of the export cannot match by way of the text and are not counted.
    if (row.skip_export) continue;
    uint8_t camera[4] = {};
    uint32_t size = sizeof(camera);
    uint32_t type = static_cast<uint32_t>(row.type);
    ASSERT_EQ(KV_OK, kvGetParam(handle_, row.name, camera, &size, &type)) << row.name;
    uint8_t imported[4] = {};
    ASSERT_EQ(KV_OK, kvProcGetParam(processing_, row.name, imported, sizeof(imported),
                                    static_cast<uint32_t>(row.type)))
        << row.name;
    EXPECT_EQ(Bits(camera), Bits(imported)) << row.name;
    ++rows;
  }
  // The fixed total of 60 catches a table walk that ends early or rows that drop out of the
  // comparison.
  EXPECT_EQ(22 + 38, rows);
  float gamma = 0.0f;
  ASSERT_EQ(KV_OK, kvProcGetParam(processing_, "gammaY", &gamma, sizeof(gamma), kvTypeFloat));
  // Compared with the number set above, so the test cannot pass merely because both devices hold
  // the same default.
  EXPECT_EQ(0.8125f, gamma);
  // The image width covers the left border as well as the active area.
  EXPECT_EQ(record.width, processing_device().image_context_cache_.ActiveAreaWidth +
                              processing_device().image_context_cache_.Area0Left);
}

TEST_F(ContextListCamera, ACameraFrameProcessedWithoutTheCameraEqualsItsUnpacking) {
  KV_IMG record{};
  const std::vector<uint8_t> frame = TakeTransportFrame(&record);
  ASSERT_FALSE(frame.empty());
  ASSERT_EQ(kMono12p, record.format);
  const uint32_t width = record.width;
  const uint32_t height = record.height;
  // Two pixels share three bytes, and the exact size shows that lines have no padding, which
  // UnpackMono12p relies on.
  ASSERT_EQ(width * height * 12 / 8, frame.size());
  const std::vector<uint16_t> expected = UnpackMono12p(frame, width * height);

  // The device form: the camera's description, 16-bit output, the frame.
  OpenProcessing(ExportText());
  const int32_t mono16 = KV_MONO16;
  // Set after the import, so the imported text cannot override the output format.
  ASSERT_EQ(KV_OK, kvProcSetParam(processing_, "imgdataformat", &mono16, sizeof(mono16),
                                  kvTypeInteger));
  // A copy that can be written to, since the push takes a plain pointer. It must live until the
  // second form below has run as well, which reads the same memory.
  std::vector<uint8_t> input = frame;
  ASSERT_EQ(KV_OK, kvProcPushImage(processing_, input.data()));
  KV_IMG pulled = Record();
  ASSERT_EQ(KV_OK, kvProcPullImage(processing_, 0, &pulled));
  EXPECT_EQ(static_cast<uint32_t>(KV_MONO16), pulled.frm);
  ASSERT_EQ(width, pulled.width);
  ASSERT_EQ(height, pulled.height);
  ASSERT_EQ(expected.size() * 2, pulled.image_data_size);
  std::vector<uint16_t> device_form(expected.size());
  std::memcpy(device_form.data(), pulled.image_data, pulled.image_data_size);
  // Samples must come out unscaled, in the range 0 to 4095, as the unpacking above yields them.
  EXPECT_EQ(expected, device_form);

  // The processor form on the same frame.
  KVIMAGEBUFFER buffer = nullptr;
  ASSERT_EQ(KV_OK, kvProcNewImageBuffer(&buffer, width, height, kMono12p));
  ASSERT_EQ(KV_OK, kvProcImageBufferSetDataPointer(buffer, input.data()));
  KVPROCESSOR unpacker = nullptr;
  ASSERT_EQ(KV_OK, kvProcOpenProcessor(&unpacker, KVP_PROC_TYPE_UnPacker));
  KVIMAGEBUFFER output = nullptr;
  // The output starts as null and is supplied by the processor, so its samples are copied out
  // before the processor is closed.
  ASSERT_EQ(KV_OK, kvProcessorProcessImageBuffer(unpacker, buffer, kMono12, &output));
  ASSERT_EQ(expected.size() * 2, kvProcImageBufferGetImageSize(output));
  std::vector<uint16_t> processor_form(expected.size());
  std::memcpy(processor_form.data(), static_cast<ImageBuffer*>(output)->data,
              processor_form.size() * 2);
  EXPECT_EQ(expected, processor_form);
  kvProcCloseProcessor(unpacker);
  kvProcFreeImageBuffer(buffer);
}

TEST_F(ContextListCamera, ColourManagementOnTheMonochromeCameraIsRefusedWithTheStageOff) {
  Mono8Output();
  ImageProcessor* cms = Stage(KVP_PROC_TYPE_CMS);
  ASSERT_NE(nullptr, cms);
  // Switched on beforehand, so that finding it off below proves the refused set did it.
  cms->SetExecutionEnabled(true);
  EXPECT_EQ(KV_INVALID_ARG, SetInt("apply_cms", 1));
  EXPECT_EQ(0, cms->execution_enabled);
  // Starts at -1 so that the 0 expected below can only come from the call.
  int32_t applied = -1;
  ASSERT_EQ(KV_OK, GetInt("apply_cms", &applied));
  EXPECT_EQ(0, applied);
}

TEST_F(ContextListCamera, BlackLevelReadsTheLastDeliveredImageOrTheLastSet) {
  KV_IMG record{};
  ASSERT_FALSE(TakeTransportFrame(&record).empty());
  int32_t level = -1;
  ASSERT_EQ(KV_OK, GetInt("image_black_level", &level));
  // Nothing has been set yet, so the value must be that of the frame just taken. After the set
  // below, the set value takes its place.
  EXPECT_EQ(static_cast<int32_t>(record.black_level), level);
  ASSERT_EQ(KV_OK, SetInt("image_black_level", 321));
  ASSERT_EQ(KV_OK, GetInt("image_black_level", &level));
  EXPECT_EQ(321, level);
}

TEST_F(ContextListCamera, TriggerDelayLimitsComeFromTheCameraWithoutChangingTheRecord) {
  float camera_maximum = 0.0f;
  uint64_t size = sizeof(camera_maximum);
  ASSERT_EQ(KV_OK, model().gentl_.GetReg(FGenTL_FID_TriggerDelay_Max, &camera_maximum, &size));
  // A copy, not a reference, so that a change made by the query would show in the last check.
  const KvParamRecord<int32_t> before = model().trigger_delay;
  int32_t maximum = -1;
  ASSERT_EQ(KV_OK, GetInt("trigger_delay:max", &maximum));
  // The camera's limit is a float and the parameter an integer, so the fraction is dropped: 2.9
  // would read as 2.
  EXPECT_EQ(static_cast<int32_t>(camera_maximum), maximum);
  EXPECT_EQ(before.maximum, model().trigger_delay.maximum);
}

}  // namespace
