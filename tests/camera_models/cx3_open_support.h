// A kit camera behind the CX3 bridge opened the way the product opens it:
// listed by the USB enumerator and opened by it with sensor initialisation
// on, on virtual time. The bridge's request log reads as words, one per
// request: "83:0" a parameter request with its data word, "192?" a read of
// a bridge value, "W(0x3018,0x4)" an I2C write of the sensor, "R(0x323E)"
// an I2C read; "!" before a word marks a request the bridge refused. Also:
// a USB entry run by hand on a camera context, and the checks of an open
// that a refused request stops.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "platform/kv_log.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/camera_models/usb_listed_camera_support.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/mipi_imx_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace cx3_open_test {

using pcie_harness_test::Hex;

// The trace word of a sensor register write.
inline std::string WriteWord(uint32_t address, uint8_t value) {
  return "W(" + Hex(address) + "," + Hex(value) + ")";
}

// The camera of a CX3 model with its sensor chip (the kit's options).
class Cx3UsbCamera {
 public:
  explicit Cx3UsbCamera(uint32_t model_id, const fakehw::UsbKitOptions& options = {})
      : kit_(fakehw::PresentUsbKitCamera(model_id, options)) {
    if (kit_ == nullptr || kit_->cx3() == nullptr || kit_->mipi_imx_chip() == nullptr) return;
    folder_ = std::make_unique<kvtest::WorkingFolder>(kit_->working_files());
    device_ = usb_listed_camera_test::ListAndFind(usb_, kit_->serial());
  }
  ~Cx3UsbCamera() {
    if (ctx_ != nullptr) {
      EXPECT_EQ(usb_.CloseDeviceHandler(ctx_), GC_ERR_SUCCESS);
    }
  }
  Cx3UsbCamera(const Cx3UsbCamera&) = delete;
  Cx3UsbCamera& operator=(const Cx3UsbCamera&) = delete;

  // Listed by the enumerator, with the bridge and the sensor chip.
  bool ready() const { return device_ != nullptr; }
  // The enumerator's open; answers its code. Quiet: with the log silenced.
  int32_t Open(bool quiet = true) {
    fakehw::VirtualClock clock;
    std::optional<KvLogQuietScope> silence;
    if (quiet) silence.emplace();
    const int32_t r = usb_.OpenDeviceHandler(device_, reinterpret_cast<void**>(&ctx_));
    if (r != GC_ERR_SUCCESS) ctx_ = nullptr;
    return r;
  }
  CAL_Context* cal() { return ctx_; }
  SAL_Context* sal() { return ctx_ != nullptr ? &ctx_->SAL_ctx : nullptr; }
  fakehw::Cx3Personality& bridge() { return *kit_->cx3(); }
  fakehw::MipiImxChip& chip() { return *kit_->mipi_imx_chip(); }

  // The bridge's request log as words.
  std::vector<std::string> Trace() const {
    std::vector<std::string> words;
    for (const fakehw::Cx3Personality::Request& r : kit_->cx3()->Log()) {
      std::string word = r.refused ? "!" : "";
      if (r.request == CX3_REQUEST_I2C_WRITE && !r.data.empty()) {
        word += WriteWord(r.index, r.data[0]);
      } else if (r.request == CX3_REQUEST_I2C_READ) {
        word += "R(" + Hex(r.index) + ")";
      } else if (r.read) {
        word += std::to_string(r.request) + "?";
      } else {
        word += std::to_string(r.request) + ":" + std::to_string(r.Word());
      }
      words.push_back(std::move(word));
    }
    return words;
  }

 private:
  std::unique_ptr<fakehw::UsbKitCamera> kit_;
  std::unique_ptr<kvtest::WorkingFolder> folder_;
  EAL_IF_USB usb_;
  EAL_Device* device_ = nullptr;
  CAL_Context* ctx_ = nullptr;
};

// A camera context as the enumerator makes it (zero-filled) with the model
// id and sensor type in its device attributes, for a USB entry run by hand.
class EntryContext {
 public:
  EntryContext(uint32_t model_id, uint32_t sensor_type)
      : cal_(static_cast<CAL_Context*>(std::calloc(1, sizeof(CAL_Context)))) {
    cal_->DAL_ctx.attributes.model_id = model_id;
    cal_->DAL_ctx.attributes.sensor_type = sensor_type;
    cal_->SAL_ctx.DAL_context = &cal_->DAL_ctx;
  }
  ~EntryContext() { std::free(cal_); }
  EntryContext(const EntryContext&) = delete;
  EntryContext& operator=(const EntryContext&) = delete;

  SAL_Context* sal() { return &cal_->SAL_ctx; }
  // Runs the entry; answers what it logged at trace level 4.
  std::string Fill(void (*entry)(SAL_Context*)) {
    return kvtest::LoggedAt(4, [&] { entry(sal()); });
  }
  // Whether the handler table is the same as `other`'s, slot for slot.
  bool SameHandlers(EntryContext& other) {
    return std::memcmp(&sal()->handlers, &other.sal()->handlers, sizeof(SAL_Handlers)) == 0;
  }

 private:
  CAL_Context* cal_;
};

// A USB entry run for a model it knows and for one it does not: the unknown
// one gets the same handler table, the sensor file's `initialize` among it,
// but no definition (colour filter and sensor size unset), which the known
// one has. Answers what each run logged at trace level 4.
struct EntryLogs {
  std::string known;
  std::string unknown;
};
inline EntryLogs ExpectHandlersWithoutDefinition(void (*entry)(SAL_Context*),
                                                 uint32_t sensor_type, uint32_t known_model,
                                                 uint32_t unknown_model,
                                                 decltype(SAL_Handlers::Initialize) initialize) {
  EntryContext known(known_model, sensor_type);
  EntryContext unknown(unknown_model, sensor_type);
  EntryLogs logs{known.Fill(entry), unknown.Fill(entry)};
  EXPECT_EQ(unknown.sal()->handlers.Initialize, initialize);
  EXPECT_TRUE(unknown.SameHandlers(known)) << "the handler tables differ";
  EXPECT_NE(known.sal()->definition.PixelColorFilter.value, 0u);
  EXPECT_NE(known.sal()->definition.WidthMax.max, 0u);
  EXPECT_EQ(unknown.sal()->definition.PixelColorFilter.value, 0u);
  EXPECT_EQ(unknown.sal()->definition.WidthMax.max, 0u);
  return logs;
}

// A refusal an open is to stop at: a bridge request (the nth of its code
// from the open on) or the first write of a sensor register.
struct Refusal {
  const char* what;
  uint16_t request;       // the refused bridge request (0: none)
  uint32_t nth;           // which of its requests
  uint16_t sensor_write;  // the register whose write is refused (0: none)
  std::string refused;    // its trace word
  std::string never;      // a later step that must not happen ("": none)
};

// Opens the model with the refusal set: the sensor file's Initialize
// (`initialize`, its function name) reports the failure and stops there,
// and the enumerator's open answers "not initialised" with no context
// handed out.
inline void ExpectOpenStopsAt(uint32_t model_id, const std::string& initialize,
                              const Refusal& refusal) {
  SCOPED_TRACE(refusal.what);
  Cx3UsbCamera camera(model_id);
  ASSERT_TRUE(camera.ready());
  if (refusal.request != 0) camera.bridge().FailRequest(refusal.request, refusal.nth);
  if (refusal.sensor_write != 0) camera.chip().FailWrite(refusal.sensor_write);
  int32_t result = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(4, [&] { result = camera.Open(false); });
  EXPECT_EQ(result, GC_ERR_NOT_INITIALIZED);
  EXPECT_EQ(camera.cal(), nullptr);
  EXPECT_NE(log.find(initialize + "/Line:"), std::string::npos) << log;
  EXPECT_NE(log.find("EAL_IF_USB::InitializeContexts - Error: SAL Initialize\n"),
            std::string::npos)
      << log;
  const std::vector<std::string> trace = camera.Trace();
  const size_t refused = pcie_harness_test::FindWord(trace, refusal.refused);
  EXPECT_LT(refused, trace.size()) << "not refused";
  if (refused < trace.size() && !refusal.never.empty()) {
    EXPECT_EQ(pcie_harness_test::FindWord(trace, refusal.never, refused), trace.size())
        << refusal.never << " after the failure";
  }
}

// A run of sensor register writes of a register program: consecutive
// addresses from `start`, `step` apart, one value each.
struct RegisterRun {
  uint16_t start;
  uint16_t step;
  std::vector<uint8_t> values;
};

// The trace words of the runs' writes, in order.
inline std::vector<std::string> ProgramWords(const std::vector<RegisterRun>& runs) {
  std::vector<std::string> words;
  for (const RegisterRun& run : runs) {
    uint32_t address = run.start;
    for (uint8_t value : run.values) {
      words.push_back(WriteWord(address, value));
      address += run.step;
    }
  }
  return words;
}

// Whether `expected` lies in `words` as one unbroken stretch starting at
// `at`; on a miss the first differing position is named.
inline ::testing::AssertionResult StretchAt(const std::vector<std::string>& words, size_t at,
                                            const std::vector<std::string>& expected) {
  for (size_t i = 0; i < expected.size(); ++i) {
    if (at + i >= words.size()) {
      return ::testing::AssertionFailure() << "the log ends before \"" << expected[i] << "\"";
    }
    if (words[at + i] != expected[i]) {
      return ::testing::AssertionFailure() << "word " << i << " of the stretch is \""
                                           << words[at + i] << "\", not \"" << expected[i]
                                           << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace cx3_open_test
