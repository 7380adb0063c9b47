// Refusals the USB 2.0 transport and its sensor calculators answer instead
// of going on as if the camera had taken every request: the calculator
// places, the stream slots and the stream stop over them, the open's
// streaming setting and EEPROM read, and the FPGA set-up of a bitstream load.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB20/transport/Usb20Calculators.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztProducts.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "legacy/ztStreaming.h"
#include "legacy/ztTransportHooks.h"
#include "tests/USB20/usb20_camera_fixture.h"
#include "tests/support/log_capture.h"

namespace test_usb20_transport_refusals_test {
namespace {

using usb20test::Camera;
using Entry = Camera::TrafficEntry;
using Request = Camera::Request;

constexpr uint32_t kSerial = 0x00312345;  // product code 0x30045: model id 117

bool SensorWrite(const Request& r) { return r.request == kVr20I2cWrite; }
bool CameraWrite(const Request& r) { return r.request == kVr20RegWrite; }
std::function<bool(const Request&)> CameraWriteOf(uint8_t reg) {
  return [reg](const Request& r) { return r.request == kVr20RegWrite && r.value == reg; };
}

// The kit camera opened through the core with a model-code row that names
// a calculator set.
class RefusedCalculator : public usb20test::Usb20Camera {
 protected:
  void SetUp() override {
    Usb20Camera::SetUp();
    LegacyUsb20TransportInstall();
    previous_tables_ = ztSetProductTables(&tables_);
    previous_calculators_ = ztSetUsb20Calculators(&calculators_);
  }
  void TearDown() override {
    if (hw_ != nullptr) hw_->ClearFailures();
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    ztSetUsb20Calculators(previous_calculators_);
    ztSetProductTables(previous_tables_);
    Usb20Camera::TearDown();
  }

  void OpenWith(uint32_t set) {
    calculator_rows_[0].value = set;
    if (hw_ == nullptr) {
      const unsigned pid = static_cast<unsigned>(getpid());
      Camera::Options options;
      options.bus = static_cast<uint8_t>(100 + pid % 150);
      options.address = static_cast<uint8_t>(1 + (pid / 150) % 120);
      options.eeprom_size = 16384;
      options.fpga_configured = true;
      options.clock = &clock_;
      WriteProfile(options.bcd_device, "//NOTHING\r\n");
      hw_ = AddCamera(options);
      hw_->SetEeprom(8, {0x45, 0x23, 0x31, 0x00});
    }
    ASSERT_EQ(KV_OK, ztOpenDeviceById("", kSerial, &handle_));
    camera_ = handle_->camera;
    ASSERT_NE(nullptr, camera_);
    *ztctx::output_bit_depth(camera_) = 8;
    ztAcquisitionStateOf(camera_)->bus_speed_setting = 10000;
  }
  void Close() {
    hw_->ClearFailures();
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    handle_ = nullptr;
  }

  void* PlaceOf(uint32_t place) const { return handle_->device->device_functions[place]; }

  const ZTPRODUCTINFO rows_[1] = {{kSerial & 0xF00FF, "", 117, "USB2-A", 1, 0, 0, "active", 0}};
  const ZtProductTables tables_ = {rows_, 1, nullptr, 0};
  ZtModelCodeRow calculator_rows_[1] = {{Usb20ModelCode("KVU1"), 0}};
  const ZtModelCodeTable calculators_ = {calculator_rows_, 1};
  const ZtProductTables* previous_tables_ = nullptr;
  const ZtModelCodeTable* previous_calculators_ = nullptr;

  Camera* hw_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

// A mode record of a plain window, free running.
std::unique_ptr<TGModeDescriptor> PlainMode() {
  auto record = std::make_unique<TGModeDescriptor>();
  std::memset(record.get(), 0, sizeof(TGModeDescriptor));
  ztSetRowWord(tgRowBytes(record.get()), ztrow::dwBinX, 1);
  ztSetRowWord(tgRowBytes(record.get()), ztrow::dwBinY, 1);
  ztSetRowWord(tgRowBytes(record.get()), ztrow::dwSkpX, 1);
  ztSetRowWord(tgRowBytes(record.get()), ztrow::dwSkpY, 1);
  ztSetRowWord(tgRowBytes(record.get()), ztrow::Frequency, 64);
  const uint32_t window[4] = {16, 640, 24, 480};
  std::memcpy(record->sensor_window, window, sizeof(window));
  record->exposure_seconds = 0.05;
  record->ring_slot = 5;
  return record;
}

enum class Place { kStart, kStop, kInitialise, kModeTiming };

// Every place of both sets answers a refused write, and still sends the
// rest of its list: the mode timing releases the camera it held.
TEST_F(RefusedCalculator, EveryPlaceAnswersARefusedWriteAndSendsItsWholeList) {
  struct Case {
    const char* name;
    uint32_t set;
    Place place;
    std::function<bool(const Request&)> refuse;
    // The list's last write (its value aside), sent all the same; none for
    // a list of one refused write.
    std::optional<Entry> last;
  };
  const Case cases[] = {
      {"MT9P031 start, camera", kUsb20SetMt9p031, Place::kStart, CameraWrite,
       Entry::SensorWrite(kMt9p031Device, 11, 1)},
      {"MT9P031 stop, sensor", kUsb20SetMt9p031, Place::kStop, SensorWrite,
       Entry::CameraWrite(21, 0)},
      {"MT9P031 initialise, camera", kUsb20SetMt9p031, Place::kInitialise, CameraWrite,
       Entry::SensorWrite(kMt9p031Device, 7, 8066)},
      {"MT9P031 mode timing, sensor", kUsb20SetMt9p031, Place::kModeTiming, SensorWrite,
       Entry::CameraWrite(kReg20Sensor, 0)},
      {"MT9J003 start, sensor", kUsb20SetMt9j003, Place::kStart, SensorWrite, std::nullopt},
      {"MT9J003 stop, sensor", kUsb20SetMt9j003, Place::kStop, SensorWrite, std::nullopt},
      {"MT9J003 initialise, camera", kUsb20SetMt9j003, Place::kInitialise, CameraWrite,
       Entry::SensorWrite(kMt9j003Device, 0x3EEC, 0x1C2C)},
      {"MT9J003 mode timing, sensor", kUsb20SetMt9j003, Place::kModeTiming, SensorWrite,
       Entry::CameraWrite(kReg20Sensor, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWith(c.set);
    auto record = PlainMode();
    const size_t mark = hw_->request_count();
    hw_->FailWhen(c.refuse);
    int32_t answer = 0;
    switch (c.place) {
      case Place::kStart:
      case Place::kStop:
      case Place::kInitialise: {
        const uint32_t place = c.place == Place::kStart  ? kUsb20SensorStartPlace
                               : c.place == Place::kStop ? kUsb20SensorStopPlace
                                                         : kUsb20InitialisePlace;
        answer = reinterpret_cast<Usb20SensorHookFn>(PlaceOf(place))(handle_, camera_);
        break;
      }
      case Place::kModeTiming:
        answer = reinterpret_cast<Usb20ModeTimingFn>(PlaceOf(kUsb20ModeTimingPlace))(
            handle_, camera_, record.get());
        break;
    }
    hw_->ClearFailures();
    EXPECT_EQ(KV_WRITEREG, answer);
    const std::vector<Entry> traffic = hw_->Traffic(mark);
    ASSERT_FALSE(traffic.empty());
    if (c.last.has_value()) {
      EXPECT_EQ(c.last->kind, traffic.back().kind);
      EXPECT_EQ(c.last->device, traffic.back().device);
      EXPECT_EQ(c.last->reg, traffic.back().reg);
    }
    Close();
  }
}

// The MT9P031 timing holds the camera in register 14 and puts the value it
// found back at the end. When the camera refused that release, the register
// still reads the hold: the next timing puts back the value kept from before
// the hold, unless a stream start or stop set the register since.
TEST_F(RefusedCalculator, Mt9p031HoldLeftByARefusedReleaseIsReleasedByTheNextTiming) {
  constexpr uint16_t kFound = 0x0302;
  struct Case {
    const char* name;
    std::function<DWORD(ZTDEVICEHANDLE*, _CAMERA*)> between;  // null: nothing
    uint16_t released;
  };
  const Case cases[] = {
      {"timing again", nullptr, kFound},
      {"stream stop", [](ZTDEVICEHANDLE* h, _CAMERA*) { return h->transport.StopVideoStream(h); }, 1},
      {"stream start",
       [](ZTDEVICEHANDLE* h, _CAMERA* c) { return h->transport.StartVideoStream(h, c); }, 0},
  };
  OpenWith(kUsb20SetMt9p031);
  auto timing = reinterpret_cast<Usb20ModeTimingFn>(PlaceOf(kUsb20ModeTimingPlace));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hw_->SetRegister(kReg20Sensor, kFound);
    auto record = PlainMode();
    // Only the release (a register 14 write of anything but the hold) fails.
    hw_->FailWhen([](const Request& r) {
      return r.request == kVr20RegWrite && r.value == kReg20Sensor && r.index != 1;
    });
    EXPECT_EQ(KV_WRITEREG, timing(handle_, camera_, record.get()));
    hw_->ClearFailures();
    ASSERT_EQ(1, hw_->Register(kReg20Sensor)) << "the camera kept the hold";
    if (c.between) {
      EXPECT_EQ(0u, c.between(handle_, camera_));
    }
    EXPECT_EQ(KV_OK, timing(handle_, camera_, record.get()));
    EXPECT_EQ(c.released, hw_->Register(kReg20Sensor));
    // Once released, the timing reads the register again.
    hw_->SetRegister(kReg20Sensor, 0x0405);
    EXPECT_EQ(KV_OK, timing(handle_, camera_, record.get()));
    EXPECT_EQ(0x0405, hw_->Register(kReg20Sensor));
  }
}

// The stream slots answer what the camera refused: the sensor's start or
// stop list and the camera's own stream registers.
TEST_F(RefusedCalculator, StreamSlotsAnswerARefusedSensorListOrRegister) {
  struct Case {
    const char* name;
    std::function<bool(const Request&)> refuse;
    std::function<DWORD(ZTDEVICEHANDLE*, _CAMERA*)> slot;
  };
  const Case cases[] = {
      {"start, sensor list", SensorWrite,
       [](ZTDEVICEHANDLE* h, _CAMERA* c) { return h->transport.StartVideoStream(h, c); }},
      {"stop, sensor list", SensorWrite,
       [](ZTDEVICEHANDLE* h, _CAMERA*) { return h->transport.StopVideoStream(h); }},
      {"stop, sensor register", CameraWriteOf(kReg20Sensor),
       [](ZTDEVICEHANDLE* h, _CAMERA*) { return h->transport.StopVideoStream(h); }},
      {"stop, video register", CameraWriteOf(kReg20Video),
       [](ZTDEVICEHANDLE* h, _CAMERA*) { return h->transport.StopVideoStream(h); }},
      {"data stop", CameraWriteOf(kReg20DataStream),
       [](ZTDEVICEHANDLE* h, _CAMERA*) { return h->transport.StopDataStream(h); }},
  };
  OpenWith(kUsb20SetMt9p031);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hw_->FailWhen(c.refuse);
    const DWORD answer = c.slot(handle_, camera_);
    hw_->ClearFailures();
    EXPECT_EQ(static_cast<DWORD>(KV_WRITEREG), answer);
  }
}

// The stream stop of the core answers a stop the camera refused, after it
// has ended the transfers all the same.
TEST_F(RefusedCalculator, StreamStopAnswersARefusedStop) {
  OpenWith(kUsb20SetMt9j003);
  hw_->FailWhen(SensorWrite);
  EXPECT_EQ(KV_WRITEREG, ztStopImageStreaming(handle_, camera_));
  hw_->FailWhen(CameraWriteOf(kReg20DataStream));
  EXPECT_EQ(KV_WRITEREG, ztStopDataStreaming(handle_, camera_));
  hw_->ClearFailures();
  EXPECT_EQ(KV_OK, ztStopImageStreaming(handle_, camera_));
}

using RefusedOpen = usb20test::Usb20Camera;

// A camera that refuses its streaming setting or the read of its EEPROM
// size is not opened (a wrong size puts the bad pixel list elsewhere).
TEST_F(RefusedOpen, AStreamingSettingOrEepromSizeRefusedFailsTheOpen) {
  struct Case {
    const char* name;
    std::function<bool(const Request&)> refuse;
  };
  const Case cases[] = {
      {"streaming setting", [](const Request& r) { return r.type == 0x01; }},
      {"EEPROM size",
       [](const Request& r) { return r.request == kVr20Fx2Read && r.value == kFx2EepromConfig; }},
  };
  uint8_t address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera* camera = AddReadyCamera(16384, address++);
    camera->FailWhen(c.refuse);
    ZTUSBDEVICE* record = nullptr;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { record = OpenDeviceUSB20(camera->bus_address()); });
    EXPECT_EQ(kUsb20OpenFailed, record);
    // A camera opened all the same is closed with the others.
    if (record != kUsb20OpenFailed && record != nullptr) {
      handles_.push_back(usb20test::NewHandle(record));
    }
    EXPECT_NE(std::string::npos, log.find("USB20: the camera refused its set-up")) << log;
    camera->ClearFailures();
    // The same camera opens once it answers.
    record = OpenDeviceUSB20(camera->bus_address());
    ASSERT_NE(kUsb20OpenFailed, record);
    ASSERT_NE(nullptr, record);
    handles_.push_back(usb20test::NewHandle(record));
    EXPECT_EQ(16384u, record->eeprom_size);
    CloseAll();
  }
}

using RefusedLoad = usb20test::Usb20Camera;

// A refused step of the FPGA set-up fails the load before any bitstream
// block is sent, and the camera is back in its streaming setting.
TEST_F(RefusedLoad, ARefusedSetUpStepFailsTheLoad) {
  struct Case {
    const char* name;
    bool alternative;
    std::function<bool(const Request&)> refuse;
  };
  const Case cases[] = {
      {"first step", false, [](const Request& r) { return r.request == kVr20SfrWrite; }},
      {"usual list", false,
       [](const Request& r) { return r.request == kVr20Fx2Write && r.index == 0xD3; }},
      {"alternative list", true,
       [](const Request& r) { return r.request == kVr20Fx2Write && r.index == 0x11; }},
      {"last step", false,
       [](const Request& r) { return r.request == kVr20Fx2Write && r.index == 0xF3; }},
  };
  uint8_t address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera::Options options;
    options.address = address++;
    options.alt_setting = 4;
    options.bitstream_bytes = 8192;
    Camera* camera = AddCamera(options);
    ZTDEVICEHANDLE* handle = OpenRaw(camera);
    ASSERT_NE(nullptr, handle);
    camera->FailWhen(c.refuse);
    std::string text = usb20test::Section(kBitstreamMarker, usb20test::Pattern(100));
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      EXPECT_EQ(kLoadFailed, LoadBit(handle, text.data(), text.size(), c.alternative));
    });
    EXPECT_NE(std::string::npos, log.find("LoadBit: FPGA set-up refused!!!")) << log;
    EXPECT_TRUE(camera->load_blocks().empty());
    EXPECT_EQ(4, camera->alt_setting());
    camera->ClearFailures();
  }
}

}  // namespace
}  // namespace test_usb20_transport_refusals_test
