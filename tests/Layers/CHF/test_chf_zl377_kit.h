// A scientific PCIe camera of the kit (model 701) for the unit registers of
// the scientific set: a camera of the driver model whose board carries the
// microcontroller on its mailbox registers, listed and opened by the product
// PCIe enumerator under the FGenTL enumerator (without the maintenance
// thread, so that only the test talks to the microcontroller), and reached
// through the client calls FGTL_WritePort and FGTL_ReadPort.
//
// Its sensor layer is the default table with the slots these tests need: the
// three the calibration-data unit reads at its start (model name, firmware
// version and the version selector), acquisition stop and start (recorded
// with the number of microcontroller requests seen by then), Gain and the
// sensor-register read. The model name asks for the shipped layouts of the
// "KVLINE1 ... BETA" line; the firmware version selects their layout.
//
// The camera's configuration page in force (the page the header read
// answers) is the page whose number its first byte names, as the device
// access layer takes it; Start() places the first page there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/EAL/EAL_IF_FGenTL.h"
#include "Layers/EAL/EAL_IF_PCIe.h"
#include "Layers/EAL/EAL_IF_Simulator.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "data_updaters/CalibDataStructureConverter.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace zl377test {

using Converter = CalibDataStructureConverter;

// Feature addresses of the unit-register window.
constexpr uint64_t kDeviceUnitSelector = 0x201710;
constexpr uint64_t kDeviceUnitRegisterSelector = 0x201720;
constexpr uint64_t kDeviceUnitRegister = 0x201730;
constexpr uint64_t kDeviceUnitRegisterSelectorName = 0x273740;
constexpr uint64_t kDeviceUnitRegisterType = 0x273750;
constexpr uint64_t kDeviceUnitRegisterSelectorDescription = 0x274040;
constexpr uint64_t kDeviceUnitRegisterEnumValueCount = 0x274090;
constexpr uint64_t kDeviceUnitRegisterEnumValueIndex = 0x274100;
constexpr uint64_t kDeviceUnitRegisterEnumValue = 0x274110;
constexpr uint64_t kGain = 0x200540;

constexpr uint32_t kModelId = 701;  // a scientific PCIe model
constexpr uint32_t kSensorType = 53;
constexpr uint32_t kSerial = 0x00010071;
inline const char* const kModelName = "KVLINE1-25M-BETA-C";
inline const char* const kFirmwareVersion = "02.00";

// What the kit's sensor slots answer and record.
struct SensorScript {
  std::string model_name = kModelName;
  std::string firmware_version = kFirmwareVersion;  // answered for selector 1 only
  uint32_t selector = 0;                            // last selector written
  // "stop" / "start" with the count of microcontroller requests by then.
  std::vector<std::pair<std::string, size_t>> acquisition;
  fakehw::McuPersonality* mcu = nullptr;
};

inline SensorScript* g_script = nullptr;

inline int32_t CopyText(const std::string& text, char* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return GC_ERR_INVALID_PARAMETER;
  const size_t n = std::min(text.size(), length - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return GC_ERR_SUCCESS;
}
inline int32_t KitModelName(SAL_Context*, char* buffer, size_t length) {
  return CopyText(g_script->model_name, buffer, length);
}
inline int32_t KitFirmwareVersion(SAL_Context*, char* buffer, size_t length) {
  return CopyText(g_script->selector == 1 ? g_script->firmware_version : "", buffer, length);
}
inline int32_t KitVersionSelector(SAL_Context*, uint32_t value) {
  g_script->selector = value;
  return GC_ERR_SUCCESS;
}
inline int32_t KitStop(SAL_Context* sal) {
  g_script->acquisition.emplace_back("stop", g_script->mcu->requests().size());
  sal->acquisition_running = 0;
  return GC_ERR_SUCCESS;
}
inline int32_t KitStart(SAL_Context* sal) {
  g_script->acquisition.emplace_back("start", g_script->mcu->requests().size());
  sal->acquisition_running = 1;
  return GC_ERR_SUCCESS;
}
inline int32_t KitSucceed(SAL_Context*) { return GC_ERR_SUCCESS; }
inline int32_t KitSetGain(SAL_Context*, float) { return GC_ERR_SUCCESS; }
inline int32_t KitSensorRegister(SAL_Context*, uint32_t address, uint32_t* value) {
  *value = 0x5000 + address;
  return GC_ERR_SUCCESS;
}

inline void KitSensorFill(SAL_Context* sal) {
  SAL_Default_Fill_Handlers(sal);
  SAL_Handlers& h = sal->handlers;
  h.Initialize = KitSucceed;
  h.GetDeviceModelName = KitModelName;
  h.GetDeviceFirmwareVersion = KitFirmwareVersion;
  h.SetDeviceFirmwareVersionSelector = KitVersionSelector;
  h.AcquisitionStop = KitStop;
  h.AcquisitionStart = KitStart;
  h.SetGain = KitSetGain;
  h.IncrementDeviceModeID = KitSucceed;
  h.GetSensorRegister = KitSensorRegister;
}

// The definition rows: the kit model, then the fallback row.
inline const CameraDeviceDefinition kRows[] = {
    {{kModelId, kSensorType, 1, 1, 0, 1}, KitSensorFill, 1, CAMERA_FLASH_16M_64K},
    {{133, 6, 1, 1, 0, 1}, SAL_Default_Fill_Handlers, 1, CAMERA_FLASH_16M_64K},
};
inline const ZTPRODUCTINFO kProducts[] = {
    {kSerial & 0xF00FF, "", kModelId, "ZL377-701", kSensorType, 1, 0, "", 0},
};
inline const ZtProductTables kTables = {kProducts, std::size(kProducts), nullptr, 0};

inline HANDLE MakeMutex() { return CreateMutex(nullptr, FALSE, nullptr); }
// The producer's part without the maintenance thread.
inline int32_t NoMaintenance(CAL_Context*) { return GC_ERR_SUCCESS; }

// A converter primed as the camera's is: model, firmware version, cache.
inline std::unique_ptr<Converter> PrimedConverter() {
  auto c = std::make_unique<Converter>();
  c->AllocateCacheIfNeeded();
  c->SetCameraModel(kModelName);
  c->SetCurrentFirmwareVersion(kFirmwareVersion);
  c->SetPreparedFirmwareVersion(kFirmwareVersion);
  return c;
}

inline uint32_t PackedPageSize() { return PrimedConverter()->GetPackedPageSize(); }

// Page 0 as the converter packs it after unpacking `page` and applying the
// edit (page 0 selected).
inline std::vector<uint8_t> Repacked(const std::vector<uint8_t>& page,
                                     const std::function<void(Converter&)>& edit = {}) {
  std::unique_ptr<Converter> c = PrimedConverter();
  CalibPartitionInfo info{};
  Converter::GetCameraModesTableDataInfo(&info);
  std::vector<uint8_t> table(std::max<size_t>(info.size, page.size()), 0);
  std::copy(page.begin(), page.end(), table.begin());
  c->SetRawData(table.data(), static_cast<uint32_t>(table.size()), 4);
  c->UnpackSensorModesData();
  c->SelectFieldsPage(0);
  if (edit) edit(*c);
  c->PackSensorModesData();
  std::vector<uint8_t> out(page.size());
  c->GetRawData(out.data(), static_cast<uint32_t>(out.size()), 4);
  return out;
}

// The value of the named field of page 0 as the converter reads `page`.
inline int32_t FieldOf(const std::vector<uint8_t>& page, const char* name) {
  int32_t value = 0;
  Repacked(page, [&](Converter& c) {
    c.SelectFieldByName(name);
    value = c.GetFieldValueInt32();
  });
  return value;
}

// A page the converter reads back unchanged, made from a byte pattern.
inline std::vector<uint8_t> CanonicalPage(uint32_t seed) {
  std::vector<uint8_t> raw(PackedPageSize());
  uint32_t x = seed * 2654435761u + 7;
  for (uint8_t& b : raw) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return Repacked(raw);
}

class Zl377Kit {
 public:
  Zl377Kit() {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    script_.mcu = &mcu_;
    g_script = &script_;
    previous_tables_ = ztSetProductTables(&kTables);
    pcie_ops_.rows = kRows;
    pcie_ops_.row_count = std::size(kRows);
    EAL_IF_PCIe_SetOps(&pcie_ops_);
    fgentl_ops_.create_mutex = MakeMutex;
    fgentl_ops_.cal_start = NoMaintenance;
    EAL_IF_FGenTL_SetOps(&fgentl_ops_);
    camera_ = model_.AddCamera();
    camera_->board.Set(0, 10, __builtin_bswap32(kSerial));
    camera_->board.Set(0, 9, 0);
    mcu_.Install(&camera_->board, {});
  }
  ~Zl377Kit() {
    Close();
    EAL_IF_FGenTL_SetOps(nullptr);
    EAL_IF_PCIe_SetOps(nullptr);
    ztSetProductTables(previous_tables_);
    g_script = nullptr;
    TraceLevel = saved_level_;
  }
  Zl377Kit(const Zl377Kit&) = delete;
  Zl377Kit& operator=(const Zl377Kit&) = delete;

  // Places the page in the camera as its page in force.
  void SetCameraPage(const std::vector<uint8_t>& page) {
    const auto size = static_cast<uint32_t>(page.size());
    mcu_.SetConfigMemory(page[0] * size, page);
    mcu_.SetActiveConfigPage(page[0], size);
  }
  // The camera's page in force, as the EEPROM holds it.
  std::vector<uint8_t> CameraPage(uint32_t number) const {
    const uint32_t size = PackedPageSize();
    const std::vector<uint8_t> eeprom = mcu_.eeprom();
    return std::vector<uint8_t>(eeprom.begin() + number * size,
                                eeprom.begin() + (number + 1) * size);
  }

  // Lists and opens the camera; true when the client handle is there.
  bool Open() {
    // In the product's order, so that the handle's interface index names
    // the PCIe enumerator.
    EAL_DeviceEnumerator* subs[] = {EAL_IF_Simulator::Create(), EAL_IF_PCIe::Create()};
    fgentl_ = std::make_unique<EAL_IF_FGenTL>(subs, 2);
    if (fgentl_->Enumerate() != KV_OK || fgentl_->GetNumberOfEnumeratedDevices() != 1) return false;
    void* handle = nullptr;
    open_result_ = fgentl_->OpenDeviceHandler(fgentl_->GetEnumeratedDevice(0), &handle);
    handle_ = static_cast<fgentl_context_t*>(handle);
    return open_result_ == KV_OK && handle_ != nullptr;
  }
  void Close() {
    if (handle_ != nullptr) {
      EXPECT_EQ(fgentl_->CloseDeviceHandler(handle_), KV_OK);
    }
    handle_ = nullptr;
    fgentl_.reset();
  }

  int32_t WriteU32(uint64_t address, uint32_t value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(handle_, address, &value, &size);
  }
  int32_t WriteF32(uint64_t address, float value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(handle_, address, &value, &size);
  }
  int32_t ReadU32(uint64_t address, uint32_t* value) {
    size_t size = sizeof(*value);
    return FGTL_ReadPort(handle_, address, value, &size);
  }
  int32_t WriteText(uint64_t address, const std::string& text) {
    size_t size = text.size() + 1;
    return FGTL_WritePort(handle_, address, text.c_str(), &size);
  }
  int32_t ReadText(uint64_t address, std::string* text) {
    char buffer[512] = {};
    size_t size = sizeof(buffer);
    const int32_t r = FGTL_ReadPort(handle_, address, buffer, &size);
    *text = buffer;
    return r;
  }
  // Unit and register selected, then the register written or read.
  int32_t Write(uint32_t unit, uint32_t reg, uint32_t value) {
    int32_t r = WriteU32(kDeviceUnitSelector, unit);
    if (r == GC_ERR_SUCCESS) r = WriteU32(kDeviceUnitRegisterSelector, reg);
    if (r == GC_ERR_SUCCESS) r = WriteU32(kDeviceUnitRegister, value);
    return r;
  }
  int32_t Read(uint32_t unit, uint32_t reg, uint32_t* value) {
    int32_t r = WriteU32(kDeviceUnitSelector, unit);
    if (r == GC_ERR_SUCCESS) r = WriteU32(kDeviceUnitRegisterSelector, reg);
    if (r == GC_ERR_SUCCESS) r = ReadU32(kDeviceUnitRegister, value);
    return r;
  }
  uint32_t Unit() {
    uint32_t unit = 0xFFFF;
    EXPECT_EQ(ReadU32(kDeviceUnitSelector, &unit), GC_ERR_SUCCESS);
    return unit;
  }

  CAL_Context* cal() { return handle_ != nullptr ? handle_->cal_ctx : nullptr; }
  CHF_Context* chf() { return &cal()->CHF_ctx; }
  fakehw::McuPersonality& mcu() { return mcu_; }
  SensorScript& script() { return script_; }
  fakehw::VirtualClock& clock() { return clock_; }
  int32_t open_result() const { return open_result_; }

 private:
  fakehw::VirtualClock clock_;
  fakehw::PcieDriverModel model_;
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;
  fakehw::McuPersonality mcu_;
  SensorScript script_;
  EAL_PCIeOps pcie_ops_{};
  EAL_FGenTLOps fgentl_ops_{};
  const ZtProductTables* previous_tables_ = nullptr;
  std::unique_ptr<EAL_IF_FGenTL> fgentl_;
  fgentl_context_t* handle_ = nullptr;
  int32_t open_result_ = KV_OK;
  uint8_t saved_level_ = 0;
};

// Requests of one command among the microcontroller's requests.
inline std::vector<std::vector<uint8_t>> RequestsOf(const fakehw::McuPersonality& mcu,
                                                     uint8_t command) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& frame : mcu.requests()) {
    if (!frame.empty() && frame[0] == command) out.push_back(frame);
  }
  return out;
}
inline uint16_t LengthOf(const std::vector<uint8_t>& frame) {
  return static_cast<uint16_t>(frame[4] | (frame[5] << 8));
}

}  // namespace zl377test
