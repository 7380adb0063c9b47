// The za-family USB 2.0 sensor calculator sets (MT9P031, MT9J003) on the
// kit's FX2 camera, opened through the legacy core's enumeration with a
// model-code row that names the set: the register traffic of each place,
// the mode timing's registers and what it writes back into the context, and
// the black levels.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "USB20/transport/Usb20Calculators.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztProducts.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "legacy/ztTransportHooks.h"
#include "tests/USB20/usb20_camera_fixture.h"

namespace usb20test {
namespace calculators {
namespace {

using Entry = Camera::TrafficEntry;

// Drives two sensor calculator sets through the function places of an opened device and compares
// the requests the kit camera recorded with lists worked out by hand. The fixture installs its own
// product and calculator tables, OpenWith picks the set before opening, and ModeTiming turns a
// Mode into a record, runs the place and returns the traffic since a mark. Results also come back
// through the settings state and the record itself. A test that opens a second set must close the
// first and clear the handle.
constexpr uint32_t kSerial = 0x00312345;  // product code 0x30045: model id 117
constexpr uint8_t kP = kMt9p031Device;
constexpr uint8_t kJ = kMt9j003Device;
constexpr uint8_t kSensorRegister = 14;

Entry Cam(uint8_t reg, uint16_t value) { return Entry::CameraWrite(reg, value); }
Entry P(uint16_t reg, uint16_t value) { return Entry::SensorWrite(kP, reg, value); }
Entry J(uint16_t reg, uint16_t value) { return Entry::SensorWrite(kJ, reg, value); }

// The settings keep frame times as raw 32-bit words; copying the bits reads them as floats without
// an aliasing cast.
float AsFloat(uint32_t word) {
  float value = 0;
  std::memcpy(&value, &word, sizeof(value));
  return value;
}

// Mode records carry gain in decibels while the cases think in linear gain: a factor of 10 becomes
// 20 dB.
double DbOf(double linear) { return 20 * std::log10(linear); }

// Keeps the order of the traffic, so a filtered list still checks the sequence of the writes that
// remain.
std::vector<Entry> Only(const std::vector<Entry>& traffic,
                        const std::function<bool(const Entry&)>& keep) {
  std::vector<Entry> out;
  for (const Entry& entry : traffic) {
    if (keep(entry)) out.push_back(entry);
  }
  return out;
}

// The values written to one sensor register, in order.
std::vector<uint32_t> SensorValues(const std::vector<Entry>& traffic, uint8_t device,
                                   uint16_t reg) {
  std::vector<uint32_t> out;
  for (const Entry& entry : traffic) {
    if (entry.kind == Entry::kSensorWrite && entry.device == device && entry.reg == reg) {
      out.push_back(entry.value);
    }
  }
  return out;
}
std::vector<uint32_t> CameraValues(const std::vector<Entry>& traffic, uint8_t reg) {
  std::vector<uint32_t> out;
  for (const Entry& entry : traffic) {
    if (entry.kind == Entry::kCameraWrite && entry.reg == reg) out.push_back(entry.value);
  }
  return out;
}
std::optional<uint32_t> LastSensor(const std::vector<Entry>& traffic, uint8_t device,
                                   uint16_t reg) {
  const std::vector<uint32_t> values = SensorValues(traffic, device, reg);
  // No write at all is kept apart from a write of 0, which several limit tests expect.
  if (values.empty()) return std::nullopt;
  return values.back();
}

// What a mode record carries for the calculators.
struct Mode {
  // Not the pixel clock itself: with clock mode 0 the MT9P031 runs 64 at 56 MHz, while the MT9J003
  // runs 32 at 64 MHz.
  uint32_t frequency = 64;
  uint32_t bin_x = 1, bin_y = 1, skip_x = 1, skip_y = 1;
  uint32_t window[4] = {16, 640, 24, 480};  // x, width, y, height
  double exposure = 0.05;
  double gain_db = 0;
  uint32_t trigger = 0;
  uint32_t negative = 0;
  uint8_t ring_slot = 5;
  uint32_t keep = 0;
  uint32_t limit_reset = 0;
};

std::unique_ptr<TGModeDescriptor> RecordOf(const Mode& mode) {
  auto record = std::make_unique<TGModeDescriptor>();
  // Fields that Mode does not cover must read as 0, so the whole record is cleared before the
  // known ones are filled in.
  std::memset(record.get(), 0, sizeof(TGModeDescriptor));
  ztSetRowWord(tgRowBytes(record.get()), ztrow::dwBinX, mode.bin_x);
  ztSetRowWord(tgRowBytes(record.get()), ztrow::dwBinY, mode.bin_y);
  ztSetRowWord(tgRowBytes(record.get()), ztrow::dwSkpX, mode.skip_x);
  ztSetRowWord(tgRowBytes(record.get()), ztrow::dwSkpY, mode.skip_y);
  ztSetRowWord(tgRowBytes(record.get()), ztrow::Frequency, mode.frequency);
  std::memcpy(record->sensor_window, mode.window, sizeof(mode.window));
  record->exposure_seconds = mode.exposure;
  record->gain_db = mode.gain_db;
  record->trigger_mode = mode.trigger;
  record->trigger_negative = mode.negative;
  record->ring_slot = mode.ring_slot;
  record->keep_geometry = mode.keep;
  record->limit_reset = mode.limit_reset;
  return record;
}

class CalculatorSet : public Usb20Camera {
 protected:
  void SetUp() override {
    Usb20Camera::SetUp();
    LegacyUsb20TransportInstall();
    // Both tables go in before any open, because the open looks up the model and its calculator
    // set in them. The previous pointers are kept for TearDown.
    previous_tables_ = ztSetProductTables(&tables_);
    previous_calculators_ = ztSetUsb20Calculators(&calculators_);
  }
  void TearDown() override {
    // Closing comes first, while the test's tables and the kit camera still exist. A test that
    // closes the device itself must set the handle to null, or it would be closed twice here.
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    ztSetUsb20Calculators(previous_calculators_);
    ztSetProductTables(previous_tables_);
    Usb20Camera::TearDown();
  }

  // Opens the kit camera through the core with the model-code row naming
  // `set`, and gives its context the defaults of the mode-timing tests.
  void OpenWith(uint32_t set) {
    // The installed table points at this row, so changing the value is enough for the next open to
    // choose another set.
    calculator_rows_[0].value = set;
    if (hw_ == nullptr) {
      // One camera for the whole test (a test may open it once per set).
      const unsigned pid = static_cast<unsigned>(getpid());
      Camera::Options options;
      // The process id picks the bus (100 to 249) and the address (1 to 120), so processes whose
      // ids differ by less than 18000 get different pairs. Id 12345 gives bus 145 and address 83.
      options.bus = static_cast<uint8_t>(100 + pid % 150);
      options.address = static_cast<uint8_t>(1 + (pid / 150) % 120);
      options.eeprom_size = 16384;
      options.fpga_configured = true;
      options.clock = &clock_;
      WriteProfile(options.bcd_device, "//NOTHING\r\n");
      hw_ = AddCamera(options);
      // The serial number, low byte first: 45 23 31 00 is 0x00312345, the value the open below
      // asks for.
      hw_->SetEeprom(8, {0x45, 0x23, 0x31, 0x00});
    }
    // These ASSERTs leave OpenWith alone. When it is called from a test body the body still goes
    // on, whereas a fatal failure during SetUp keeps the body from running.
    ASSERT_EQ(KV_OK, ztOpenDeviceById("", kSerial, &handle_));
    ASSERT_NE(kZtInvalidHandle, handle_);
    camera_ = handle_->camera;
    ASSERT_NE(nullptr, camera_);
    settings_ = ztSettingsStateOf(camera_);
    *ztctx::output_bit_depth(camera_) = 8;
    // High enough that the bus does not limit the frame; the bandwidth tests lower it.
    ztAcquisitionStateOf(camera_)->bus_speed_setting = 10000;
    *ztctx::HorizontalFlip(camera_) = 0;
    *ztctx::VerticalFlip(camera_) = 0;
    settings_->shutter_type = 0;
    // With no stored rate the timing starts from the fastest frame the mode allows.
    settings_->requested_fps = 0;
  }

  void* PlaceOf(uint32_t place) const { return handle_->device->device_functions[place]; }
  // The places are stored as plain pointers, so the index must match the function type it is cast
  // to. Mode timing and black level have their own types and are cast separately.
  Usb20SensorHookFn Hook(uint32_t place) const {
    return reinterpret_cast<Usb20SensorHookFn>(PlaceOf(place));
  }

  // Runs the mode-timing place and answers the register traffic it sent.
  std::vector<Entry> ModeTiming(TGModeDescriptor* record, int32_t* answer = nullptr) {
    // The mark is the number of requests so far, so the traffic returned below excludes what the
    // open and earlier calls sent.
    const size_t mark = hw_->request_count();
    auto place = reinterpret_cast<Usb20ModeTimingFn>(PlaceOf(kUsb20ModeTimingPlace));
    const int32_t result = place(handle_, camera_, record);
    if (answer != nullptr) *answer = result;
    // A non-zero answer fails the test here, which is why the argument checks call the place
    // directly.
    EXPECT_EQ(0, result);
    return hw_->Traffic(mark);
  }
  // The record is gone when this returns. To look at what the place writes back into it, build it
  // with RecordOf and use the other overload.
  std::vector<Entry> ModeTiming(const Mode& mode) {
    auto record = RecordOf(mode);
    return ModeTiming(record.get());
  }
  int32_t BlackLevel(ZtFrameRecord* frame, _CAMERA* camera) {
    return reinterpret_cast<Usb20BlackLevelFn>(PlaceOf(kUsb20BlackLevelPlace))(handle_, camera,
                                                                               frame);
  }

  // A zero exposure or rate could lead to a division by zero; an infinity or NaN would show up in
  // these words.
  void ExpectModeTimingFinite() const {
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(std::isfinite(AsFloat(settings_->mode_timing[i]))) << "mode timing " << i;
      EXPECT_TRUE(std::isfinite(AsFloat(settings_->mode_timing_max[i]))) << "maximum " << i;
    }
    EXPECT_TRUE(std::isfinite(settings_->requested_fps));
  }

  // The product code is the serial masked with 0xF00FF: 0x00312345 gives 0x10045. The row must
  // match it for the open to find model 117.
  const ZTPRODUCTINFO rows_[1] = {{kSerial & 0xF00FF, "", 117, "USB2-A", 1, 0, 0, "active", 0}};
  const ZtProductTables tables_ = {rows_, 1, nullptr, 0};
  // The value is a placeholder until OpenWith sets it. The array is not const because the table
  // below refers to it while it changes.
  ZtModelCodeRow calculator_rows_[1] = {{Usb20ModelCode("KVU1"), 0}};
  const ZtModelCodeTable calculators_ = {calculator_rows_, 1};
  const ZtProductTables* previous_tables_ = nullptr;
  const ZtModelCodeTable* previous_calculators_ = nullptr;

  Camera* hw_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  ZtSettingsState* settings_ = nullptr;
};

// ---- installation ------------------------------------------------------------

class Usb20CalculatorInstall : public CalculatorSet {};

TEST_F(Usb20CalculatorInstall, TheOpenFillsTheSixPlacesWithTheModelsSet) {
  struct Case {
    uint32_t set;
    // Listed by place index: start, stop, mode timing, initialise, stop at close, black level.
    std::vector<void*> places;
  };
  const Case cases[] = {
      {kUsb20SetMt9p031,
       {reinterpret_cast<void*>(MT9P031_Start), reinterpret_cast<void*>(MT9P031_Stop),
        reinterpret_cast<void*>(MT9P031_ModeTiming), reinterpret_cast<void*>(MT9P031_Initialise),
        reinterpret_cast<void*>(MT9P031_StopAtClose), reinterpret_cast<void*>(MT9P031_BlackLevel)}},
      {kUsb20SetMt9j003,
       {reinterpret_cast<void*>(MT9J003_Start), reinterpret_cast<void*>(MT9J003_Stop),
        reinterpret_cast<void*>(MT9J003_ModeTiming), reinterpret_cast<void*>(MT9J003_Initialise),
        reinterpret_cast<void*>(MT9J003_StopAtClose), reinterpret_cast<void*>(MT9J003_BlackLevel)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    OpenWith(c.set);
    for (uint32_t place = 0; place < kUsb20CalculatorPlaces; ++place) {
      EXPECT_EQ(c.places[place], PlaceOf(place)) << "place " << place;
    }
    // Places beyond the calculators' own must stay null, so an install that writes too far is
    // caught.
    for (uint32_t place = kUsb20CalculatorPlaces; place < kZtUsbDeviceFunctionCount; ++place) {
      EXPECT_EQ(nullptr, PlaceOf(place)) << "place " << place;
    }
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    handle_ = nullptr;
  }
}

TEST(Usb20CalculatorInstallDirect, OtherSetsAndHandlesWithoutARecordChangeNothing) {
  ZTUSBDEVICE record{};
  ZTDEVICEHANDLE handle{};
  handle.device = &record;
  // Set 2 is neither of the two known sets, so all places must stay null.
  Usb20InstallSensorCalculators(&handle, 2);
  for (void* place : record.device_functions) EXPECT_EQ(nullptr, place);
  ZTDEVICEHANDLE empty{};
  Usb20InstallSensorCalculators(&empty, kUsb20SetMt9p031);
  // This marker is a non-null device pointer with no record behind it; the install has to
  // recognise it and must not write through it.
  empty.device = kUsb20OpenFailed;
  Usb20InstallSensorCalculators(&empty, kUsb20SetMt9p031);
  Usb20InstallSensorCalculators(nullptr, kUsb20SetMt9p031);
  // The same record takes a set once the set is known.
  Usb20InstallSensorCalculators(&handle, kUsb20SetMt9j003);
  EXPECT_EQ(reinterpret_cast<void*>(MT9J003_BlackLevel), record.device_functions[5]);
}

// ---- fixed register lists -----------------------------------------------------

class Usb20CalculatorTraffic : public CalculatorSet {};

TEST_F(Usb20CalculatorTraffic, StartStopInitialiseAndCloseSendTheirListsInOrder) {
  struct Case {
    uint32_t set;
    // The expected lists include waits and sensor reads as entries of their own, so a missing
    // pause or a moved read fails just like a wrong value.
    std::vector<Entry> start;  // the place, then the transport's own writes
    std::vector<Entry> stop;   // the transport's own writes, then the place
    std::vector<Entry> initialise;
    std::vector<Entry> close;
  };
  const Case cases[] = {
      {kUsb20SetMt9p031,
       {P(10, 0x8000), P(32, 8256), P(7, 8066), P(16, 81), Entry::Wait(2), P(16, 83), Cam(21, 1),
        P(11, 1), Cam(3, 0), Cam(14, 0)},
       {Cam(14, 1), Cam(3, 1), P(13, 1), P(13, 0), P(7, 0), Cam(21, 0)},
       {Cam(15, 40000), Cam(1, 5), Cam(1, 1), P(7, 8066)},
       {P(7, 8064)}},
      {kUsb20SetMt9j003,
       {J(0x301A, 4572), Cam(3, 0), Cam(14, 0)},
       {Cam(14, 1), Cam(3, 1), J(0x301A, 4552)},
       {Cam(15, 10000), Cam(1, 7), Cam(1, 3), Entry::Wait(1), Entry::SensorRead(kJ, 0x3ED8),
        J(0x301A, 0x11D9), J(0x301A, 0x11D8), J(0x3026, 0x23F0), J(0x300, 6), J(0x302, 2),
        J(0x304, 2), J(0x30A, 2), J(0x308, 12), J(0x306, 64), J(0x3016, 0x111), J(0x3064, 0x805),
        J(0x301E, 0xA8), J(0x31AE, 0x301), Entry::Wait(1), J(0x316C, 0x429), J(0x3174, 0x8000),
        J(0x3E40, 0xDC05), J(0x3E42, 0x6E22), J(0x3E44, 0xDC22), J(0x3E46, 0xFF00),
        J(0x3ED4, 0xF998), J(0x3ED6, 0x9789), J(0x3EDE, 0xE438), J(0x3EE0, 0xA43F),
        J(0x3EE2, 0xA4B7), J(0x3EEC, 0x1C2C)},
       {J(0x301A, 4112)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    OpenWith(c.set);
    size_t mark = hw_->request_count();
    // Goes through the transport, so the traffic joins the sensor's list and the camera writes: on
    // start the sensor comes first, on stop it comes last.
    EXPECT_EQ(0u, handle_->transport.StartVideoStream(handle_, camera_));
    EXPECT_EQ(c.start, hw_->Traffic(mark));

    mark = hw_->request_count();
    EXPECT_EQ(0u, handle_->transport.StopVideoStream(handle_));
    EXPECT_EQ(c.stop, hw_->Traffic(mark));

    mark = hw_->request_count();
    // Called directly at its place, so the list holds the initialise traffic alone, without the
    // rest of an open.
    EXPECT_EQ(0, Hook(kUsb20InitialisePlace)(handle_, camera_));
    EXPECT_EQ(c.initialise, hw_->Traffic(mark));

    // The last close sends the stop-at-close list (and not the stop list).
    mark = hw_->request_count();
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    handle_ = nullptr;
    EXPECT_EQ(c.close, hw_->Traffic(mark));
  }
}

TEST_F(Usb20CalculatorTraffic, AnswersOfThePlacesAndTheirArgumentChecks) {
  for (uint32_t set : {kUsb20SetMt9p031, kUsb20SetMt9j003}) {
    SCOPED_TRACE(set);
    OpenWith(set);
    auto record = RecordOf(Mode{});
    ZtFrameRecord frame{};
    auto mode_timing = reinterpret_cast<Usb20ModeTimingFn>(PlaceOf(kUsb20ModeTimingPlace));
    const size_t mark = hw_->request_count();
    // For these places a missing handle or camera answers 1. A missing record or frame answers
    // KV_INVALID_ARG instead, as the calls below show.
    for (uint32_t place : {kUsb20SensorStartPlace, kUsb20SensorStopPlace, kUsb20InitialisePlace}) {
      EXPECT_EQ(1, Hook(place)(nullptr, camera_)) << place;
      EXPECT_EQ(1, Hook(place)(handle_, nullptr)) << place;
    }
    EXPECT_EQ(1, mode_timing(nullptr, camera_, record.get()));
    EXPECT_EQ(1, mode_timing(handle_, nullptr, record.get()));
    EXPECT_EQ(KV_INVALID_ARG, mode_timing(handle_, camera_, nullptr));
    EXPECT_EQ(1, BlackLevel(&frame, nullptr));
    EXPECT_EQ(KV_INVALID_ARG, BlackLevel(nullptr, camera_));
    // Stop at close answers 1 whatever it is given.
    EXPECT_EQ(1, Hook(kUsb20StopAtClosePlace)(handle_, nullptr));
    EXPECT_TRUE(hw_->Traffic(mark).empty()) << "rejected calls sent requests";
    // Answers 1 here too although the arguments are good, so its result cannot tell success from
    // rejection.
    EXPECT_EQ(1, Hook(kUsb20StopAtClosePlace)(handle_, camera_));
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    handle_ = nullptr;
  }
}

// ---- MT9P031 mode timing ------------------------------------------------------

class Usb20CalculatorMt9p031 : public CalculatorSet {
 protected:
  void SetUp() override {
    CalculatorSet::SetUp();
    // The device is open before each body starts, so these tests can set context fields straight
    // away.
    OpenWith(kUsb20SetMt9p031);
  }
};

// 640 x 480 at "Frequency" 64 (a 56 MHz pixel clock: pair period 2 / 56 MHz),
// exposure 50 ms, no bus limit. Fastest line 770 pairs (27.5 us), 488 lines:
// 13.42 ms, slower than the exposure allows: 20 frames/s. Blank
// (56e6 / 20 / 488 = 5737 - 640) / 2 = 2548, row 2869 pairs = 102.464 us,
// camera 18 = 2869 * 96 / 56 = 4918; 488 lines of it make 50.0 ms: v = 8.
// Shutter: o = 426 / 56 MHz, S = 488 rows, T100 = 10246, m from 4999288 until
// e = 49995 us.
TEST_F(Usb20CalculatorMt9p031, ModeTimingOfAWindowWritesItsRegistersInOrder) {
  // A recognisable old value: the timing reads the register first, writes 1 while it works and
  // must put 0x0302 back as its last write.
  hw_->SetRegister(kSensorRegister, 0x0302);
  *ztctx::output_bit_depth(camera_) = 10;
  *ztctx::HorizontalFlip(camera_) = 1;
  *ztctx::descriptor_ring_index(camera_) = 255;
  Mode mode;
  // The reset request is consumed by the timing, which sets it back to 0 in the record; the record
  // is therefore kept to be checked.
  mode.limit_reset = 1;
  auto record = RecordOf(mode);
  // The order counts as much as the values. Window sizes go out less one (639 and 479), the 10-bit
  // output gives camera 4 the code 1, and the saved register is restored last.
  const std::vector<Entry> expected = {
      Entry::CameraRead(kSensorRegister), Cam(14, 1), Cam(1, 1), P(11, 3),
      Cam(8, 1), P(48, 0), P(30, 16387), P(35, 0), P(34, 0), P(2, 16), P(4, 639), P(1, 24),
      P(3, 479),
      P(5, 2548), Cam(18, 4918), P(6, 8), P(8, 0), P(9, 488),
      P(53, 8), Cam(4, 1), Cam(15, 30231), P(17, 0x1C02), P(18, 3), P(17, 0x1C02), P(18, 3),
      P(32, 0x6040), Cam(7, 5), P(11, 1), P(30, 16387), Cam(17, 0), Cam(14, 0x0302)};
  EXPECT_EQ(expected, ModeTiming(record.get()));

  EXPECT_EQ(56u, settings_->pixel_clock_mhz);
  // 488 rows take 50002.57 us; less the 7.61 us offset that leaves 49994.96, so 49995 is the first
  // whole microsecond that yields all 488 rows.
  EXPECT_EQ(49995u, settings_->exposure);
  // The row time of 102.464 us, cut to whole microseconds.
  EXPECT_EQ(102u, settings_->exposure_step_us);
  EXPECT_EQ(10000000u, settings_->max_exposure);
  // The mode timing restarts the ring index, which was set to 255 above.
  EXPECT_EQ(0u, *ztctx::descriptor_ring_index(camera_));
  EXPECT_EQ(0u, record->limit_reset);
  EXPECT_FLOAT_EQ(20.0f, settings_->requested_fps);
  // Word 0 is the fastest frame, 488 x 770 pairs at 28 million pairs a second. Word 3 is the frame
  // time in use, here stretched to the 50 ms exposure, and its inverse is the rate above.
  EXPECT_FLOAT_EQ(0.01342f, AsFloat(settings_->mode_timing[0]));
  EXPECT_FLOAT_EQ(0.05f, AsFloat(settings_->mode_timing[1]));
  EXPECT_FLOAT_EQ(0.01342f, AsFloat(settings_->mode_timing[2]));
  EXPECT_FLOAT_EQ(0.05f, AsFloat(settings_->mode_timing[3]));
  // Longest frame: (480 + 2047) lines of 4416 pairs.
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(0.398544f, AsFloat(settings_->mode_timing_max[i]));
}

TEST_F(Usb20CalculatorMt9p031, TheFrequencyAndClockModeChooseClockAndPllPairs) {
  struct Case {
    uint32_t clock_mode;
    uint32_t frequency;
    uint32_t clock;
    uint16_t pll1, pll2;
    // Cut, not rounded: the constants multiply to 1692979.2, which over 56 gives 30231.77 and is
    // written as 30231.
    uint16_t line_clock;  // 2 / clock * 2004 * 16 * 1.1 * 24 * 10^6
  };
  // In clock mode 0 the listed frequencies from 40 to 96 run 8 MHz slower, except 50, which is
  // used as it is; 0 falls back to 40 MHz. In mode 1 the frequency is the clock, and 0 means 48
  // MHz.
  const Case cases[] = {
      {0, 40, 32, 0x4007, 5, 52905}, {0, 48, 40, 0x5007, 5, 42324}, {0, 0, 40, 0x5007, 5, 42324},
      {0, 56, 48, 0x1001, 3, 35270}, {0, 64, 56, 0x1C02, 3, 30231}, {0, 96, 88, 0x2C02, 3, 19238},
      {0, 50, 50, 0x1001, 3, 33859}, {1, 0, 48, 0x1001, 3, 35270},  {1, 64, 64, 0x2002, 3, 26452},
      {1, 72, 72, 0x1801, 3, 23513}, {1, 80, 80, 0x2802, 3, 21162}, {1, 96, 96, 0x2003, 1, 17635},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.clock_mode << " f " << c.frequency);
    // The clock mode belongs to the open device and not to the mode record, so it is set again for
    // each row.
    handle_->device->usb20_clock_mode = c.clock_mode;
    Mode mode;
    mode.frequency = c.frequency;
    const std::vector<Entry> traffic = ModeTiming(mode);
    EXPECT_EQ(c.clock, settings_->pixel_clock_mhz);
    const std::vector<Entry> pll = Only(traffic, [](const Entry& e) {
      return e.kind == Entry::kSensorWrite && (e.reg == 17 || e.reg == 18);
    });
    // The pair is written twice, and the filter keeps both rounds in order.
    EXPECT_EQ((std::vector<Entry>{P(17, c.pll1), P(18, c.pll2), P(17, c.pll1), P(18, c.pll2)}),
              pll);
    EXPECT_EQ(std::vector<uint32_t>{c.line_clock}, CameraValues(traffic, 15));
  }
}

TEST_F(Usb20CalculatorMt9p031, TriggerModesSetTriggerInputAndOutput) {
  struct Case {
    uint32_t trigger;
    uint32_t negative;
    int32_t shutter_type;
    std::vector<Entry> writes;  // camera 8, 17, 19, 20 and sensor 30, 48, in order
  };
  // Trigger 3 begins with the same three writes as trigger 0 but then sets camera 20 and 17 and
  // skips camera 19. The polarity of trigger 1 shows in camera 8, 0 or 8.
  const Case cases[] = {
      {0, 0, 0, {Cam(8, 1), P(48, 0), P(30, 16387), P(30, 16387), Cam(17, 0)}},
      {1, 0, 0, {Cam(8, 0), P(48, 1), P(30, 16790), P(30, 0x41B2), Cam(20, 8), Cam(19, 0),
                 Cam(17, 2)}},
      {1, 1, 1, {Cam(8, 8), P(48, 1), P(30, 16658), P(30, 0x4132), Cam(20, 472), Cam(19, 0),
                 Cam(17, 0x8B)}},
      {4, 1, 1, {Cam(8, 2), P(48, 1), P(30, 16658), P(30, 0x4132), Cam(20, 472), Cam(19, 0),
                 Cam(17, 0x8B)}},
      {3, 0, 1, {Cam(8, 1), P(48, 0), P(30, 16387), P(30, 0x4032), Cam(20, 480), Cam(17, 0x89)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "trigger " << c.trigger << " shutter " << c.shutter_type);
    settings_->shutter_type = c.shutter_type;
    Mode mode;
    mode.trigger = c.trigger;
    mode.negative = c.negative;
    const std::vector<Entry> traffic = ModeTiming(mode);
    // Sensor register 30 is written twice in a pass, early and again near the end, so both values
    // appear in each row.
    EXPECT_EQ(c.writes, Only(traffic, [](const Entry& e) {
                if (e.kind == Entry::kCameraWrite) {
                  return e.reg == 8 || e.reg == 17 || e.reg == 19 || e.reg == 20;
                }
                return e.kind == Entry::kSensorWrite && (e.reg == 30 || e.reg == 48);
              }));
  }
}

TEST_F(Usb20CalculatorMt9p031, GainCodesOfTheLinearGain) {
  struct Case {
    double linear;
    std::vector<uint32_t> code;  // none: no gain write
  };
  // The codes agree with eighths of the gain, cut down: 2.3 x 8 = 18.4 gives 0x12. For 6.3, bit
  // 0x40 stands for a factor of 2 and the rest is 3.15 x 8 = 25.2, so 0x59. Gains of 0.5 and 200
  // are out of range and leave the register alone. New values should stay clear of the steps,
  // since the trip through decibels rounds.
  const Case cases[] = {
      {2.3, {0x12}}, {6.3, {0x59}}, {16.7, {0x860}}, {1, {8}},
      {4.1, {32}},   {8.5, {96}},   {0.5, {}},       {200, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linear);
    Mode mode;
    mode.gain_db = DbOf(c.linear);
    EXPECT_EQ(c.code, SensorValues(ModeTiming(mode), kP, 53));
  }
}

TEST_F(Usb20CalculatorMt9p031, KeepGeometryWritesOnlyTimingShutterGainAndRing) {
  hw_->SetRegister(kSensorRegister, 7);
  Mode mode;
  mode.keep = 1;
  // Compared with a full pass, the window, clock and trigger writes are gone and register 30 ends
  // at 0 instead of 16387. Register 14 is still saved and restored.
  const std::vector<Entry> expected = {
      Entry::CameraRead(kSensorRegister), Cam(14, 1), Cam(1, 1), P(11, 3),
      P(5, 2548), Cam(18, 4918), P(6, 8), P(8, 0), P(9, 488),
      P(53, 8), Cam(4, 0), Cam(7, 5), P(11, 1), P(30, 0), Cam(14, 7)};
  EXPECT_EQ(expected, ModeTiming(mode));
}

TEST_F(Usb20CalculatorMt9p031, BusBandwidthLimitsTheFastestFrame) {
  struct Case {
    uint32_t bandwidth;
    uint32_t depth;
    float fastest;  // seconds
  };
  // 56 MHz, 640 x 480: (Rw + 8) x C = 488 x 640 samples a frame.
  const Case cases[] = {
      {10000, 8, 0.01342f},  // no limit: 770 pairs a line
      {100, 8, 0.0249926f},  // (2867.2 - 640) / 2 = 1113: 1434 pairs
      {20, 8, 0.0769646f},   // blank beyond 4095: 4416 pairs
      {110, 14, 0.0340729f},  // 14 bits count as 12: (3909.8 - 640) / 2 = 1634: 1955 pairs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bandwidth << " Mbit/s, " << c.depth << " bits");
    ztAcquisitionStateOf(camera_)->bus_speed_setting = c.bandwidth;
    *ztctx::output_bit_depth(camera_) = c.depth;
    Mode mode;
    mode.exposure = 0.001;
    ModeTiming(mode);
    EXPECT_NEAR(c.fastest, AsFloat(settings_->mode_timing[0]), 1e-6);
  }
}

// A rate stored by the caller does not survive this sensor's mode timing.
TEST_F(Usb20CalculatorMt9p031, ModeTimingReplacesAStoredFrameRate) {
  camera_->model_family = 2;  // za: the family whose rate ztSetFPS stores
  Mode mode;
  // Shorter than the 13.42 ms frame, so the exposure does not set the rate.
  mode.exposure = 0.005;
  ModeTiming(mode);
  ASSERT_EQ(KV_OK, ztSetFPS(handle_, 10.0f));
  ASSERT_FLOAT_EQ(10.0f, settings_->requested_fps);
  const std::vector<Entry> traffic = ModeTiming(mode);
  // The stored 10 frames/s is overwritten by the inverse of the frame time, 1 / 13.42 ms = 74.5.
  // The vertical blank stays at 8, so the frame was not stretched either.
  EXPECT_FLOAT_EQ(1 / AsFloat(settings_->mode_timing[3]), settings_->requested_fps);
  EXPECT_NEAR(74.5156, settings_->requested_fps, 1e-3);
  EXPECT_EQ(std::optional<uint32_t>(8), LastSensor(traffic, kP, 6));
}

// ---- MT9J003 mode timing ------------------------------------------------------

class Usb20CalculatorMt9j003 : public CalculatorSet {
 protected:
  void SetUp() override {
    CalculatorSet::SetUp();
    OpenWith(kUsb20SetMt9j003);
  }
  // The shared starting mode. Its 10 ms exposure fits well inside the 44.856 ms frame, so frame
  // time and exposure can be tested apart.
  static Mode Window() {
    Mode mode;
    mode.frequency = 32;  // 64 MHz
    mode.window[0] = 8;
    mode.window[2] = 8;
    mode.exposure = 0.01;
    return mode;
  }
};

// 640 x 480 unbinned at 64 MHz, no bus limit: line 3968 + 640 = 4608 clocks
// (72 us), 623 lines: 44.856 ms. Integration of x us: 138 or 139 rows and
// (x mod 72) * 64 clocks, within 1010 .. 4608 - 638.
TEST_F(Usb20CalculatorMt9j003, ModeTimingOfAWindowWritesItsRegistersInOrder) {
  struct Case {
    double exposure;
    uint16_t coarse, fine;
  };
  // 9999.99 us is 138 rows of 72 us and 63.99 us more, 4095 clocks, held down to 3970. 10010.5 us
  // leaves 2.5 us after 139 rows, 160 clocks, raised to 1010. 10050.3 us leaves 42.3 us, which is
  // 2707 and fits.
  const Case cases[] = {{9999.99e-6, 138, 3970}, {10010.5e-6, 139, 1010}, {10050.3e-6, 139, 2707}};
  // The timing reads this word and later writes it back with bit 1 added: 0x10D8 becomes 0x10DA.
  hw_->SetI2cWord(kJ, 0x301A, 0x10D8);
  *ztctx::VerticalFlip(camera_) = 1;
  // Arbitrary marks that must come through unchanged, since this sensor's timing does not report
  // its clock or exposure here, unlike the MT9P031.
  settings_->pixel_clock_mhz = 77;
  settings_->exposure = 123;
  settings_->exposure_step_us = 4;
  settings_->max_exposure = 999;
  *ztctx::descriptor_ring_index(camera_) = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exposure);
    Mode mode = Window();
    mode.exposure = c.exposure;
    // 0x3022 is set to 1 before the first register change and back to 0 after the last. The window
    // ends are inclusive: 8 + 640 - 1 = 647 and 8 + 480 - 1 = 487.
    const std::vector<Entry> expected = {
        Cam(14, 1), Cam(1, 3), Entry::SensorRead(kJ, 0x301A), J(0x3022, 1),
        J(0x3010, 156), J(0x3040, 0x8041), J(0x344, 8), J(0x348, 647), J(0x34C, 640),
        J(0x346, 8), J(0x34A, 487), J(0x34E, 480),
        Cam(8, 1), J(0x3046, 0x600), J(0x3026, 0x23F0),
        J(0x300A, 623), J(0x300C, 4608), J(0x1148, 3968), J(0x114A, 143),
        J(0x3012, c.coarse), J(0x3014, c.fine), J(0x305E, 0x1040),
        Cam(4, 0), Cam(7, 5), J(0x301A, 0x10DA), J(0x3022, 0), Cam(1, 3), Cam(14, 0)};
    EXPECT_EQ(expected, ModeTiming(mode));
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(0.044856f, AsFloat(settings_->mode_timing[i]));
    // Longest: (480 + 65535) lines of 640 + 65535 clocks.
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(68.258478f, AsFloat(settings_->mode_timing_max[i]));
    EXPECT_FLOAT_EQ(1 / 0.044856f, settings_->requested_fps);
  }
  // The context's clock, exposure values and ring index are not this place's.
  EXPECT_EQ(77u, settings_->pixel_clock_mhz);
  EXPECT_EQ(123u, settings_->exposure);
  EXPECT_EQ(4u, settings_->exposure_step_us);
  EXPECT_EQ(999u, settings_->max_exposure);
  EXPECT_EQ(9u, *ztctx::descriptor_ring_index(camera_));
}

TEST_F(Usb20CalculatorMt9j003, BinnedReadModeAndStrobeOfTriggerModes) {
  // The base of the count q; the exposure part is added to what the sensor reports here.
  hw_->SetI2cWord(kJ, 0x3160, 100);
  *ztctx::HorizontalFlip(camera_) = 1;
  struct Case {
    uint32_t trigger, negative;
    std::vector<Entry> strobe;  // from camera 8 to 0x3026
  };
  // E = 64 MHz x 10 ms = 640000 clocks: q = 100 + 5000, 0x3048 = 1250.
  const Case cases[] = {
      {0, 0, {Cam(8, 1), J(0x3046, 0x600), J(0x3026, 0x23F0)}},
      {1, 0, {Entry::SensorRead(kJ, 0x3160), J(0x315E, 0x20), J(0x3166, 5100), J(0x3168, 0),
              J(0x3046, 0x600), Cam(8, 0), J(0x3048, 1250), J(0x3026, 0x2170)}},
      {1, 1, {Entry::SensorRead(kJ, 0x3160), J(0x315E, 0x20), J(0x3166, 5100), J(0x3168, 0),
              J(0x3046, 0x600), Cam(8, 8), J(0x3048, 1250), J(0x3026, 0x2170)}},
      {4, 0, {Entry::SensorRead(kJ, 0x3160), J(0x315E, 0x20), J(0x3166, 5100), J(0x3168, 0),
              J(0x3046, 0x600), Cam(8, 2), J(0x3048, 1250), J(0x3026, 0x2170)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "trigger " << c.trigger << " negative " << c.negative);
    Mode mode = Window();
    mode.bin_x = 2;
    mode.bin_y = 2;
    mode.skip_x = 2;
    mode.trigger = c.trigger;
    mode.negative = c.negative;
    const std::vector<Entry> traffic = ModeTiming(mode);
    // Binned: 0x3010 = 308, read mode (3 * 64) | 3 | 0x400 with the
    // horizontal flip; end columns and output width by "dwSkpX".
    const std::vector<Entry> geometry = {J(0x3010, 308), J(0x3040, 0x44C3), J(0x344, 8),
                                         J(0x348, 8 + 640 - 4 + 1), J(0x34C, 320), J(0x346, 8),
                                         J(0x34A, 487), J(0x34E, 480)};
    // Guards the iterator ranges below; a shorter list would make them run past the end.
    ASSERT_GE(traffic.size(), 4 + geometry.size() + c.strobe.size());
    EXPECT_EQ(geometry, std::vector<Entry>(traffic.begin() + 4, traffic.begin() + 4 + 8));
    EXPECT_EQ(c.strobe, std::vector<Entry>(traffic.begin() + 12,
                                           traffic.begin() + 12 + c.strobe.size()));
    // Binned constants: line 3264 clocks.
    EXPECT_EQ(std::optional<uint32_t>(3264), LastSensor(traffic, kJ, 0x300C));
  }
}

TEST_F(Usb20CalculatorMt9j003, GainCodesOfTheLinearGain) {
  struct Case {
    double linear;
    uint16_t code;
  };
  // The low seven bits match 64 times what is left after a stage of 1, 2, 4, 8 or 16: 1.3 gives 83
  // (0x53), 2.3 / 2 gives 73 (0x49) and 10.3 / 8 gives 82 (0x52). Gains below 1 use the code of 1,
  // and unlike on the MT9P031 the register is written for each value.
  const Case cases[] = {
      {1, 0x1040},   {40, 0x2DFF},  {0.5, 0x1040}, {1.3, 0x1053},  {2.3, 0x1849},
      {5.3, 0x1C54}, {10.3, 0x1CD2}, {20.3, 0x1DD1}, {64.5, 0x3DFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linear);
    Mode mode = Window();
    mode.gain_db = DbOf(c.linear);
    EXPECT_EQ(std::vector<uint32_t>{c.code}, SensorValues(ModeTiming(mode), kJ, 0x305E));
  }
}

TEST_F(Usb20CalculatorMt9j003, BusBandwidthLimitsTheFastestFrame) {
  struct Case {
    uint32_t bandwidth;
    uint32_t depth;
    float fastest;
  };
  // 64 MHz, 640 x 480: (R + 143) x C = 623 x 640 samples a frame.
  const Case cases[] = {
      {10000, 8, 0.044856f},    // minimum blank 3968: 4608 clocks a line
      {45, 8, 0.070875984f},    // Lb = 4536547 / 623 = 7281 clocks
      {45, 14, 0.106318844f},   // counted as 12 bits: 10922 clocks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bandwidth << " Mbit/s, " << c.depth << " bits");
    ztAcquisitionStateOf(camera_)->bus_speed_setting = c.bandwidth;
    *ztctx::output_bit_depth(camera_) = c.depth;
    ModeTiming(Window());
    EXPECT_NEAR(c.fastest, AsFloat(settings_->mode_timing[0]), 1e-6);
  }
}

TEST_F(Usb20CalculatorMt9j003, AStoredRateCapsTheFrameUntilARecordResetsTheLimit) {
  // Puts the camera in the family whose rate ztSetFPS stores; without the stored rate there would
  // be nothing for the timing to keep.
  camera_->model_family = 2;
  ModeTiming(Window());
  ASSERT_EQ(KV_OK, ztSetFPS(handle_, 0.5f));

  // Half a frame a second: the longest line (65535 + 640 clocks, written
  // as the register's largest value) and 1 / (0.5 x 1.034 ms) - 480 = 1454
  // blank lines.
  std::vector<Entry> traffic = ModeTiming(Window());
  EXPECT_FLOAT_EQ(0.5f, settings_->requested_fps);
  EXPECT_EQ(std::optional<uint32_t>(0xFFFF), LastSensor(traffic, kJ, 0x1148));
  // The real line is 66175 clocks, more than 16 bits hold, so the register shows its largest value
  // while the frame length is still computed from the full line: 2 s / 1.034 ms = 1934 lines.
  EXPECT_EQ(std::optional<uint32_t>(0xFFFF), LastSensor(traffic, kJ, 0x300C));
  EXPECT_EQ(std::optional<uint32_t>(1454), LastSensor(traffic, kJ, 0x114A));
  EXPECT_EQ(std::optional<uint32_t>(1934), LastSensor(traffic, kJ, 0x300A));

  // Applied again, the stored rate still holds.
  traffic = ModeTiming(Window());
  EXPECT_FLOAT_EQ(0.5f, settings_->requested_fps);
  EXPECT_EQ(std::optional<uint32_t>(1934), LastSensor(traffic, kJ, 0x300A));

  Mode reset = Window();
  // Asks the timing to drop the stored rate, which returns the frame to 480 + 143 = 623 lines.
  reset.limit_reset = 1;
  auto record = RecordOf(reset);
  traffic = ModeTiming(record.get());
  EXPECT_EQ(0u, record->limit_reset);
  EXPECT_FLOAT_EQ(1 / 0.044856f, settings_->requested_fps);
  EXPECT_EQ(std::optional<uint32_t>(143), LastSensor(traffic, kJ, 0x114A));
  EXPECT_EQ(std::optional<uint32_t>(623), LastSensor(traffic, kJ, 0x300A));
}

TEST_F(Usb20CalculatorMt9j003, AnExposureLongerThanTheFastestFrameSetsTheFrameTime) {
  Mode mode = Window();
  mode.exposure = 0.1;
  ModeTiming(mode);
  // The frame time follows the exposure while word 0 still reports the fastest frame, so a caller
  // can see both.
  EXPECT_FLOAT_EQ(0.1f, AsFloat(settings_->mode_timing[3]));
  EXPECT_FLOAT_EQ(0.1f, AsFloat(settings_->mode_timing[1]));
  EXPECT_FLOAT_EQ(0.044856f, AsFloat(settings_->mode_timing[0]));
  EXPECT_FLOAT_EQ(10.0f, settings_->requested_fps);
}

TEST_F(Usb20CalculatorMt9j003, KeepGeometryWritesNoWindowButTheRest) {
  struct Case {
    uint32_t keep;
    uint32_t line_length;  // unbinned constants with keep: 3968 + 640
  };
  // Both rows ask for binning. With keep the sensor's binning registers are not written, so the
  // timing has to use the unbinned line as well.
  const Case cases[] = {{0, 3264}, {1, 4608}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    Mode mode = Window();
    mode.bin_x = 2;
    mode.skip_x = 2;
    mode.keep = c.keep;
    const std::vector<Entry> traffic = ModeTiming(mode);
    const std::vector<Entry> geometry = Only(traffic, [](const Entry& e) {
      return e.kind == Entry::kSensorWrite &&
             (e.reg == 0x3010 || e.reg == 0x3040 || (e.reg >= 0x344 && e.reg <= 0x34E));
    });
    // 0x3010, 0x3040 and the six even addresses from 0x344 to 0x34E make eight.
    EXPECT_EQ(c.keep != 0 ? 0u : 8u, geometry.size());
    // These must each go out exactly once whether or not the geometry is kept.
    for (uint16_t reg : {0x3046, 0x3026, 0x300A, 0x1148, 0x114A, 0x3012, 0x3014, 0x305E}) {
      EXPECT_EQ(1u, SensorValues(traffic, kJ, reg).size()) << std::hex << reg;
    }
    EXPECT_EQ(std::vector<uint32_t>{c.line_length}, SensorValues(traffic, kJ, 0x300C));
  }
}

// ---- rate and exposure 0, registers in range ---------------------------------

class Usb20CalculatorLimits : public CalculatorSet {};

TEST_F(Usb20CalculatorLimits, ExposureAndRateZeroRunTheFastestFrame) {
  // MT9P031: no exposure limit; the shutter's 0 rows, the reported exposure
  // one row (27.5 us: 27).
  OpenWith(kUsb20SetMt9p031);
  Mode p;
  p.exposure = 0;
  std::vector<Entry> traffic = ModeTiming(p);
  ExpectModeTimingFinite();
  EXPECT_FLOAT_EQ(0.01342f, AsFloat(settings_->mode_timing[3]));
  // Registers 8 and 9 hold the high and low half of the row count, so both are checked.
  EXPECT_EQ(std::optional<uint32_t>(0), LastSensor(traffic, kP, 8));
  EXPECT_EQ(std::optional<uint32_t>(0), LastSensor(traffic, kP, 9));
  EXPECT_EQ(std::optional<uint32_t>(8), LastSensor(traffic, kP, 6));
  EXPECT_EQ(27u, settings_->exposure);
  // The kit camera stays; just the device is closed, so that the next OpenWith can install the
  // other set.
  EXPECT_EQ(KV_OK, ztUninitialize(handle_));
  handle_ = nullptr;

  // MT9J003: requested rate 0 with the limit kept, exposure 0, a strobe.
  OpenWith(kUsb20SetMt9j003);
  hw_->SetI2cWord(kJ, 0x3160, 100);
  Mode j;
  j.frequency = 32;
  j.exposure = 0;
  j.trigger = 1;
  settings_->requested_fps = 0;
  traffic = ModeTiming(j);
  ExpectModeTimingFinite();
  EXPECT_FLOAT_EQ(0.044856f, AsFloat(settings_->mode_timing[3]));
  EXPECT_FLOAT_EQ(1 / 0.044856f, settings_->requested_fps);
  EXPECT_EQ(std::optional<uint32_t>(623), LastSensor(traffic, kJ, 0x300A));
  EXPECT_EQ(std::optional<uint32_t>(143), LastSensor(traffic, kJ, 0x114A));
  EXPECT_EQ(std::optional<uint32_t>(0), LastSensor(traffic, kJ, 0x3012));
  // No exposure still leaves the smallest allowed fine integration, 1010 clocks, with 0 whole
  // rows.
  EXPECT_EQ(std::optional<uint32_t>(1010), LastSensor(traffic, kJ, 0x3014));
  // With an exposure of 0 only the base read from 0x3160 remains.
  EXPECT_EQ(std::optional<uint32_t>(100), LastSensor(traffic, kJ, 0x3166));
  EXPECT_EQ(std::optional<uint32_t>(0), LastSensor(traffic, kJ, 0x3168));
  EXPECT_EQ(std::optional<uint32_t>(0), LastSensor(traffic, kJ, 0x3048));
}

TEST_F(Usb20CalculatorLimits, HugeExposuresSaturateRegistersInsteadOfWrapping) {
  // MT9P031, 10^6 s: 6.3e9 rows saturate at 32 bits; the longest blanks.
  OpenWith(kUsb20SetMt9p031);
  Mode p;
  p.exposure = 1e6;
  std::vector<Entry> traffic = ModeTiming(p);
  ExpectModeTimingFinite();
  // Wrapping would give a short, plausible exposure; saturation fills both halves of the 32-bit
  // count.
  EXPECT_EQ(std::optional<uint32_t>(0xFFFF), LastSensor(traffic, kP, 8));
  EXPECT_EQ(std::optional<uint32_t>(0xFFFF), LastSensor(traffic, kP, 9));
  EXPECT_EQ(std::optional<uint32_t>(4095), LastSensor(traffic, kP, 5));
  EXPECT_EQ(std::optional<uint32_t>(2047), LastSensor(traffic, kP, 6));
  // 4416 x 96 / 56 = 7570.3, cut to 7570.
  EXPECT_EQ(std::vector<uint32_t>{7570}, CameraValues(traffic, 18));  // 4416 pairs
  // 10^12 microseconds do not fit in 32 bits, so the reported exposure stops at the largest value.
  EXPECT_EQ(0xFFFFFFFFu, settings_->exposure);
  EXPECT_EQ(KV_OK, ztUninitialize(handle_));
  handle_ = nullptr;

  // MT9J003, 1000 s with a strobe: q = 100 + 5 * 10^8 keeps its 32 bits;
  // rows, flash count, frame length and vertical blank saturate.
  OpenWith(kUsb20SetMt9j003);
  hw_->SetI2cWord(kJ, 0x3160, 100);
  Mode j;
  j.frequency = 32;
  j.exposure = 1000;
  j.trigger = 1;
  traffic = ModeTiming(j);
  ExpectModeTimingFinite();
  // q is 500000100, or 0x1DCD6564: the low half 0x6564 is 25956 and the high half 0x1DCD is 7629.
  EXPECT_EQ(std::optional<uint32_t>(25956), LastSensor(traffic, kJ, 0x3166));
  EXPECT_EQ(std::optional<uint32_t>(7629), LastSensor(traffic, kJ, 0x3168));
  EXPECT_EQ(std::optional<uint32_t>(0xFFFF), LastSensor(traffic, kJ, 0x3048));
  EXPECT_EQ(std::optional<uint32_t>(0xFFFF), LastSensor(traffic, kJ, 0x3012));
  EXPECT_EQ(std::optional<uint32_t>(0xFFFF), LastSensor(traffic, kJ, 0x114A));
  EXPECT_EQ(std::optional<uint32_t>(0xFFFF), LastSensor(traffic, kJ, 0x300A));
  EXPECT_EQ(std::optional<uint32_t>(0xFFFF), LastSensor(traffic, kJ, 0x1148));
}

TEST(Usb20CalculatorShutterSearch, EndsWithinItsBound) {
  struct Case {
    // The start m counts hundredths of a microsecond, e whole ones: 49000 starts at 490 us, and
    // ten steps later 500 us makes 5 rows of 100 us.
    int64_t m;
    int64_t rows;
    double o, t;
    // The number of values tried, not the largest e. From m = 0 a limit of 102 tries 0 to 101 and
    // returns 101 when no value fits.
    int64_t limit;
    int64_t e;
  };
  const Case cases[] = {
      {50000, 5, 0, 100e-6, 102, 500},  // met at once
      {49000, 5, 0, 100e-6, 102, 500},  // met after 10 steps
      {0, 5, 0, 100e-6, 102, 101},      // too far: the last e tried
      // A 0.4 us row: e = 1 us gives 2 rows and e = 2 us 5; 3 is never met.
      {100, 3, 0, 0.4e-6, 2, 2},
      // Offset o counts: (499 us + 1 us) / 100 us = 5 rows.
      {49900, 5, 1e-6, 100e-6, 102, 499},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "m " << c.m << " rows " << c.rows << " t " << c.t);
    EXPECT_EQ(c.e, usb20calc::ShutterSearch(c.m, c.rows, c.o, c.t, c.limit));
  }
}

TEST(Usb20CalculatorHelpers, IntegerPartsAndRegistersStayInRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int64_t low, high, expected;
  };
  // The fraction is cut toward zero, so -3.5 gives -3. Infinities and huge values end at the
  // nearer bound, because converting them to an integer directly would be undefined.
  const Case cases[] = {
      {12.9, 0, 100, 12},  {-3.5, -10, 10, -3}, {nan, 0, 100, 0}, {inf, 0, 0xFFFF, 0xFFFF},
      {-inf, 5, 9, 5},     {1e300, 0, 7, 7},    {-1e300, -4, 7, -4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, usb20calc::IntegerPart(c.value, c.low, c.high)) << c.value;
  }
  EXPECT_EQ(0u, usb20calc::Register16(-1));
  // Held at the top; plain truncation to 16 bits would give 0.
  EXPECT_EQ(0xFFFFu, usb20calc::Register16(0x10000));
  EXPECT_EQ(0x1234u, usb20calc::Register16(0x1234));
}

TEST(Usb20CalculatorBlackLevelClamp, StoredLevelsStayInTheThirtyTwoBitRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double level, stored;
  };
  // Fractions survive: 1234.5 is stored as it is, since the level is a double. Out-of-range levels
  // go to the nearer end and NaN becomes 0.
  const Case cases[] = {{-3, 0},          {5e9, 4294967295.0}, {inf, 4294967295.0},
                        {-inf, 0},        {nan, 0},            {1234.5, 1234.5},
                        {4294967295.0, 4294967295.0}};
  for (const Case& c : cases) {
    ZtFrameRecord frame{};
    usb20calc::StoreBlackLevel(&frame, c.level);
    EXPECT_EQ(c.stored, frame.black_level) << c.level;
  }
}

// ---- black level ---------------------------------------------------------------

class Usb20CalculatorBlackLevel : public CalculatorSet {};

TEST_F(Usb20CalculatorBlackLevel, Mt9p031TakesTheSmallerOfFirstRowAndFirstColumnMeans) {
  OpenWith(kUsb20SetMt9p031);
  struct Case {
    std::vector<uint16_t> samples;
    // The pitch is in bytes and the samples have two each, so a pitch of 8 is four samples a line.
    // Stepping by width instead would read the padding values of 99 in the last case.
    uint32_t width, height, pitch;
    double level;
  };
  const Case cases[] = {
      // Row mean 20, column mean (10 + 4) / 2 = 7.
      {{10, 20, 30, 4, 50, 60}, 3, 2, 6, 7},
      // Row mean 3 / 2 = 1, column mean 51 / 2 = 25.
      {{1, 2, 50, 50}, 2, 2, 4, 1},
      // Lines of four samples, two used: the column is 9, 2, 1 (mean 4).
      {{9, 10, 99, 99, 2, 0, 99, 99, 1, 0, 99, 99}, 2, 3, 8, 4},
  };
  for (const Case& c : cases) {
    ZtFrameRecord frame{};
    // A value no case expects, so a call that stores nothing fails the comparison.
    frame.black_level = -1;
    frame.data = c.samples.data();
    frame.width = c.width;
    frame.height = c.height;
    frame.line_pitch = c.pitch;
    EXPECT_EQ(0, BlackLevel(&frame, camera_));
    EXPECT_EQ(c.level, frame.black_level);
  }
  // A frame without samples, width or height.
  const uint16_t one = 5;
  const ZtFrameRecord empty[] = {{0, 0, 0, 0, 0, nullptr, 1, 1, 2},
                                 {0, 0, 0, 0, 0, &one, 0, 1, 2},
                                 {0, 0, 0, 0, 0, &one, 1, 0, 2}};
  // Each frame is copied because the place takes a pointer it may write through.
  for (ZtFrameRecord frame : empty) EXPECT_EQ(KV_INVALID_ARG, BlackLevel(&frame, camera_));
}

TEST_F(Usb20CalculatorBlackLevel, Mt9j003ScalesTheDataPedestalByOutputWidth) {
  OpenWith(kUsb20SetMt9j003);
  hw_->SetI2cWord(kJ, 0x301E, 0x0ABC);
  struct Case {
    uint32_t format;
    double level;
  };
  // The 12-bit value 0xABC is shifted to the output width: right by 4 gives 0xAB for 8 bits, by 2
  // gives 0x2AF for 10. At 14 bits it is not scaled up, and formats 0x18 and 0x1A act like 8 and
  // 10.
  const Case cases[] = {{8, 0xAB},    {10, 0x2AF},  {12, 0xABC},
                        {14, 0xABC},  {0x18, 0xAB}, {0x1A, 0x2AF}};
  for (const Case& c : cases) {
    ZtFrameRecord frame{};
    frame.format = c.format;
    const size_t mark = hw_->request_count();
    EXPECT_EQ(0, BlackLevel(&frame, camera_));
    EXPECT_EQ(c.level, frame.black_level) << "format " << c.format;
    // The pedestal is read from the sensor on each call, with no other traffic.
    EXPECT_EQ(std::vector<Entry>{Entry::SensorRead(kJ, 0x301E)}, hw_->Traffic(mark));
  }
}

// ---- output width ---------------------------------------------------------------

class Usb20CalculatorBitDepth : public CalculatorSet {};

TEST_F(Usb20CalculatorBitDepth, CameraRegister4FromTheOutputWidth) {
  struct Case {
    uint32_t depth;
    std::vector<uint32_t> code;
  };
  // 12 and 14 bits share code 2, and 16 has no code, so the register is not written and keeps its
  // old value.
  const Case cases[] = {{8, {0}}, {10, {1}}, {12, {2}}, {14, {2}}, {16, {}}};
  for (uint32_t set : {kUsb20SetMt9p031, kUsb20SetMt9j003}) {
    SCOPED_TRACE(set);
    OpenWith(set);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.depth);
      *ztctx::output_bit_depth(camera_) = c.depth;
      Mode mode;
      mode.frequency = 32;
      EXPECT_EQ(c.code, CameraValues(ModeTiming(mode), 4));
    }
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    handle_ = nullptr;
  }
}

}  // namespace
}  // namespace calculators
}  // namespace usb20test
