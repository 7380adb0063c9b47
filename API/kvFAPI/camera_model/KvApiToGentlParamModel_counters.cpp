// Counter values and the read side of the extended features of the
// parameter model.
#include <atomic>
#include <cmath>
#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_ext_feature_selectors.h"
#include "API/kvGenTL/common/GenTL_types.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "platform/kv_log.h"

namespace {

// counter_selector values and the data-stream information behind them.
constexpr int32_t kCounterApiSkippedFrames = 1;
// One row ties a counter_selector value to the data-stream query that answers it, including the
// width of the value to ask for.
struct StreamCounter {
  int32_t selector;
  uint32_t command;
  bool wide;  // a 64-bit value; else 32-bit
  // Only passed to KvModelFail, to tell which counter's query failed.
  int line;
};
// Rows are found by comparing selectors, not by index, so their order is free. Selector 1 has no
// row because GetCounterValue_Handler answers it from a counter in gentl_ before it searches the
// table.
constexpr StreamCounter kStreamCounters[] = {
    {0, 1002, true, 1566},   // transport skipped frames
    {2, 1, true, 1580},      // transport transferred frames
    {3, 1005, false, 1590},  // triggers missed through overlap
    {4, 1006, false, 1600},  // triggers missed through a full frame buffer
    {5, 1007, false, 1610},  // frame buffer overflows
    {6, 2, true, 1621},      // transport queue underruns
    {7, 1008, false, 1631},  // acquisition restarts after failures
};

// Temperature elements of the fan selectors.
constexpr uint32_t kTemperatureElementFan1 = 31;
constexpr uint32_t kTemperatureElementFan1ThresholdTemp = 32;

// The operation name reported by the helpers below as well as by the handler, so the line number
// passed along is what tells the failing reads apart.
constexpr const char kGetExtendedFeature[] = "GetExtendedFeature";
// Lines of the simulated-camera checks (no producer handle, no simulated
// camera) per selector.
constexpr int kPeriodLines[2] = {1804, 1805};
constexpr int kSpreadLines[2] = {1809, 1810};
constexpr int kPixelFormatLines[2] = {1814, 1815};
constexpr int kPixelFormatReadLine = 1816;
constexpr int kIntensifierReadLine = 1822;
constexpr int kExternalPowerReadLine = 1825;
constexpr int kOversamplingReadLine = 1828;
constexpr int kBufferHeaderReadLine = 1831;
constexpr int kFanSelectLine = 1834;
constexpr int kFanReadLine = 1835;
constexpr int kFanThresholdSelectLine = 1838;
constexpr int kFanThresholdReadLine = 1839;
constexpr int kTransparentResultsReadLine = 1866;
constexpr int kTargetMinimumReadLine = 1786;
constexpr int kTargetMinimumSettableLine = 1660;

// Reads one 32-bit feature straight into the caller's output; the line argument identifies the
// selector that asked.
[[nodiscard]] int32_t ReadFeature(KvApiToGentlParamModel* model, uint32_t address, int line,
                    uint32_t* output) {
  const int32_t result = model->gentl_.GetReg(address, output);
  if (result != KV_OK) return KvModelFail(result, kGetExtendedFeature, line);
  return KV_OK;
}

// Selects a temperature element and reads its value (a float), truncated.
[[nodiscard]] int32_t ReadTemperatureElement(KvApiToGentlParamModel* model, uint32_t element,
                               int select_line, int read_line, uint32_t* output) {
  // The value register reports whichever element is selected, so the selection must come first and
  // must succeed. It is not restored afterwards, and a later reader has to select its own element.
  int32_t result = model->gentl_.SetReg(FGenTL_FID_DeviceTemperatureElementSelector, element);
  if (result != KV_OK) return KvModelFail(result, kGetExtendedFeature, select_line);
  float value = 0.0f;
  // Gives the read the byte size of the float buffer. The caller's *output is written only after
  // both register calls succeed, so a failure leaves it as it was.
  uint64_t size = sizeof(value);
  result = model->gentl_.GetReg(FGenTL_FID_DeviceTemperatureElementValue, &value, &size);
  if (result != KV_OK) return KvModelFail(result, kGetExtendedFeature, read_line);
  *output = KvExtFeatureTruncate(value);
  return KV_OK;
}

// A double parameter of a chain processor, truncated; 60 without the
// processor.
[[nodiscard]] int32_t ReadProcessorParameter(KvApiToGentlParamModel* model, uint32_t type,
                               const char* name, uint32_t* output) {
  // Must be constructed before FindProcessor and stay alive until the parameter has been read,
  // because the processor belongs to the chain.
  KvChainHold chain(model);
  ImageProcessor* processor = model->FindProcessor(type);
  if (processor == nullptr) return KV_NOT_INITIALIZED;
  double value = 0.0;
  // The names are the processor's own parameters; an unknown one would
  // leave 0.0, read as a count of 0.
  (void)processor->GetParamDouble(name, &value);
  *output = KvExtFeatureTruncate(value);
  return KV_OK;
}

}  // namespace

// Answers from the library's own skipped-frame counter or from a data-stream query, depending on
// counter_selector. *output is cleared first, so offline calls return KV_OK with 0 and an
// unsupported selector also leaves 0.
int32_t KvApiToGentlParamModel::GetCounterValue_Handler(uint32_t* output) {
  *output = 0;
  if (online == 0) return KV_OK;
  const int32_t selector = counter_selector.value;
  // The field is a plain uint32_t read through atomic_ref. While such a reference exists, other
  // threads must also access the field through atomic_ref, or the program has a data race.
  if (selector == kCounterApiSkippedFrames) {
    *output = std::atomic_ref<uint32_t>(gentl_.skipped_frames).load();
    return KV_OK;
  }
  for (const StreamCounter& counter : kStreamCounters) {
    if (counter.selector != selector) continue;
    int32_t type = counter.wide ? INFO_DATATYPE_UINT64 : INFO_DATATYPE_UINT32;
    // Separate buffers let the stream write exactly the width it was asked for. A 64-bit count is
    // then cut to its low 32 bits to fit the output, so 4294967301 is reported as 5.
    uint64_t wide = 0;
    uint32_t narrow = 0;
    size_t size = counter.wide ? sizeof(wide) : sizeof(narrow);
    void* value = counter.wide ? static_cast<void*>(&wide) : static_cast<void*>(&narrow);
    const int32_t result = gentl_.DataStreamGetInfo(counter.command, &type, value, &size);
    // The type and size sent with the query come from the row, so a wrong wide flag would ask for
    // the wrong width. On failure *output still holds the 0 set at the start.
    if (result != KV_OK) return KvModelFail(result, "GetCounterValue_Handler", counter.line);
    *output = counter.wide ? static_cast<uint32_t>(wide) : narrow;
    return KV_OK;
  }
  KV_LOG(KV_DL_FATAL,
         "GetCounterValue_Handler Error: counter selector not supported. Selector:%d\n",
         selector);
  return KV_NOT_SUPPORTED;
}

// Dispatches on ext_feature_selector to the simulated camera, a device register, a chain stage or
// a stored value. *output starts as the stored ext_feature value, and this is what the caller sees
// on error paths that return before writing, such as an unsupported selector or a missing stage.
int32_t KvApiToGentlParamModel::GetExtendedFeature_Handler(uint32_t* output) {
  *output = static_cast<uint32_t>(ext_feature.value);
  const int32_t selector = ext_feature_selector.value;
  Cam_Simulator* simulator = nullptr;
  int32_t result = KV_OK;
  switch (selector) {
    case kExtLostFramePeriod:
      result = KvExtFeatureFindSimulator(this, kGetExtendedFeature, kPeriodLines[0],
                                         kPeriodLines[1], &simulator);
      if (result == KV_OK) *output = simulator->GetLostFramePeriod();
      return result;
    case kExtLostFrameSpread:
      result = KvExtFeatureFindSimulator(this, kGetExtendedFeature, kSpreadLines[0],
                                         kSpreadLines[1], &simulator);
      if (result == KV_OK) *output = simulator->GetLostFrameSpread();
      return result;
    // The simulator lookup acts only as a gate here: without a simulated camera the selector
    // fails, but the format itself is read from the device register and the simulator pointer is
    // not used.
    case kExtSimulatorPixelFormat:
      result = KvExtFeatureFindSimulator(this, kGetExtendedFeature, kPixelFormatLines[0],
                                         kPixelFormatLines[1], &simulator);
      if (result != KV_OK) return result;
      return ReadFeature(this, FGenTL_FID_PixelFormat, kPixelFormatReadLine, output);
    case kExtStoredValue:
      *output = KvExtFeatureTruncate(ext_feature_values);
      return KV_OK;
    case kExtIntensifierVoltage:
      return ReadFeature(this, FGenTL_FID_ImageIntensifierVoltage, kIntensifierReadLine, output);
    case kExtOversampling:
      return ReadFeature(this, FGenTL_FID_ImageOversampling, kOversamplingReadLine, output);
    // The braces are required: chain has a constructor, and C++ does not allow a jump to a later
    // case label past its initialization in the same scope.
    case kExtFinalDataEnabled: {
      KvChainHold chain(this);
      const ImageProcessor* final_data = FindProcessor(KVP_PROC_TYPE_ApplyDataFinal);
      if (final_data == nullptr) return KV_NOT_INITIALIZED;
      *output = final_data->execution_enabled;
      return KV_OK;
    }
    // Both fan selectors share ReadTemperatureElement and differ only in the element selected and
    // the lines reported: 31 for this one, 32 for the threshold temperature.
    case kExtFanSpeed:
      return ReadTemperatureElement(this, kTemperatureElementFan1, kFanSelectLine,
                                    kFanReadLine, output);
    // This selector and kExtCropMsb read a parameter of a chain stage, so they need the stage to
    // exist, not a register read from the camera.
    case kExtDithering:
      return ReadProcessorParameter(this, KVP_PROC_TYPE_CropAndShift, "Dithering", output);
    case kExtFanThresholdTemperature:
      return ReadTemperatureElement(this, kTemperatureElementFan1ThresholdTemp,
                                    kFanThresholdSelectLine, kFanThresholdReadLine, output);
    case kExtExternalPowerVoltage:
      return ReadFeature(this, FGenTL_FID_ExternalPowerSourceVoltage, kExternalPowerReadLine,
                         output);
    case kExtTransparentResults:
      return ReadFeature(this, FGenTL_FID_U3VTransparentResults, kTransparentResultsReadLine,
                         output);
    case kExtBufferHeaderCheck:
      return ReadFeature(this, FGenTL_FID_BufferHeaderCheckEnabled, kBufferHeaderReadLine,
                         output);
    case kExtCropMsb:
      return ReadProcessorParameter(this, KVP_PROC_TYPE_Resizer, "ProcessOutputCropMSB", output);
    default:
      KV_LOG(KV_DL_FATAL, "GetExtendedFeature_Handler Error: Not supported Selector:%d\n",
             selector);
      return KV_NOT_SUPPORTED;
  }
}

int32_t KvApiToGentlParamModel::GetExtendedFeatureFloat(float* output) {
  switch (ext_feature_selector.value) {
    case kExtTemperatureTargetMinimum: {
      // Selects the sized form of GetReg, which fills the caller's float directly, so the fraction
      // is kept.
      uint64_t size = sizeof(*output);
      const int32_t result =
          gentl_.GetReg(FGenTL_FID_DeviceTemperatureControlTargetMinimum, output, &size);
      if (result != KV_OK) {
        return KvModelFail(result, "GetExtendedFeatureFloat", kTargetMinimumReadLine);
      }
      return KV_OK;
    }
    case kExtBufferSizeAlignment:
      *output = static_cast<float>(buffer_size_alignment);
      return KV_OK;
    default: {
      uint32_t value = 0;
      // The value is converted and stored even when the handler fails, so *output changes on error
      // too; callers must check the result. A float holds integers exactly only up to 16777216, so
      // 16777217 would come back as 16777216.
      const int32_t result = GetExtendedFeature_Handler(&value);
      *output = static_cast<float>(value);
      return result;
    }
  }
}

// Passes the value to the device's settable register for the target minimum temperature. The
// selector is checked first, so for other selectors nothing is written to the device.
int32_t KvApiToGentlParamModel::IsSettable_ExtendedFeature(float value) {
  if (ext_feature_selector.value != kExtTemperatureTargetMinimum) {
    KV_LOG(KV_DL_FATAL, "IsSettable_ExtendedFeature Error: feature value not settable\n");
    return KV_PARAM_NOT_SETTABLE;
  }
  const int32_t result =
      gentl_.SetReg(FGenTL_FID_DeviceTemperatureControlTargetMinimum_Settable, value);
  if (result != KV_OK) {
    return KvModelFail(result, "IsSettable_ExtendedFeature", kTargetMinimumSettableLine);
  }
  return KV_OK;
}
