// The column and row FPN correctors on a kit camera: a PCIe camera of the
// kit's driver model built in the CAL harness, whose column and row
// correction units are the common sensor handlers over the camera's
// registers (the board's write log shows every coefficient), and whose
// calibration files live in a flash-file-system partition behind the
// universal file context.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/FAL/FAL_Common.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_sensor_CMV.h"
#include "Layers/SCM/correctors/SCMC_black_level.h"
#include "Layers/SCM/correctors/SCMC_column_fpn.h"
#include "Layers/SCM/correctors/SCMC_row_fpn.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/Layers/CAL/simulated_cal_camera.h"
#include "tests/Layers/FAL/fal_ffs_support.h"
#include "tests/Layers/SCM/scm_kit_sensor.h"
#include "tests/Layers/SCM/scm_test_support.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace test_scm_kit_fpn_test {
namespace {

using scmkit::KitSetHeaderBlackLevel;

constexpr uint32_t kModel = 700;
// 16 and 4096 divide this width and 3000 does not, which the column cases use to provoke the size
// warning.
constexpr uint32_t kWidth = 4096;
constexpr uint32_t kHeightMax = 3072;

// Camera registers of the correction units (board unit 0 behind the driver).
constexpr uint32_t kBoardUnit = 0;
constexpr uint32_t kRegColumnAddress = 49;
constexpr uint32_t kRegColumnCoefficient = 50;
constexpr uint32_t kRegColumnReload = 51;
constexpr uint32_t kRegRowAddress = 98;
constexpr uint32_t kRegRowCoefficient = 99;
constexpr uint32_t kRegRowConfig = 100;

// Gains 1 + k / 2^19 land in the gain field (bits 31..12) as 0x80000 + k,
// so a coefficient word names the list entry k it came from.
constexpr double kGainStep = 1.0 / 524288.0;
// Gain 1 is the field value 0x80000, so the word 0x80003000 gives 0x80003 - 0x80000 = entry 3. The
// low 12 bits hold the offset and are shifted out.
int64_t EntryOf(uint32_t word) { return static_cast<int64_t>(word >> 12) - 0x80000; }

// Entries first to first + n - 1 as gains, and offsets of 0.
std::string Gains(size_t n, size_t first = 0) {
  std::string text;
  char number[32];
  for (size_t i = 0; i < n; ++i) {
    // Nine significant digits keep neighbouring entries apart, since one step is about 0.0000019:
    // entry 100 is written as 1.00019073 and entry 101 as 1.00019264.
    std::snprintf(number, sizeof(number), "%s%.9g", i ? "," : "", 1.0 + (first + i) * kGainStep);
    text += number;
  }
  return text;
}
std::string Repeat(const char* value, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::string(value);
  return text;
}

// The document with the lists given (an empty text leaves a list out).
std::string FpnDocument(const std::string& kind, const std::string& gain_even,
                        const std::string& offset_even, const std::string& gain_odd = "",
                        const std::string& offset_odd = "") {
  std::string values;
  auto add = [&](const char* what, const char* line, const std::string& list) {
    // Builds names such as column_gain_coeficients_line_even. The spelling is part of the name
    // that the document is searched for. An empty list is left out altogether, which is how the
    // tests make a missing set.
    if (!list.empty()) values += scmtest::List(kind + "_" + what + "_coeficients_line_" + line, list);
  };
  add("gain", "even", gain_even);
  add("offset", "even", offset_even);
  add("gain", "odd", gain_odd);
  add("offset", "odd", offset_odd);
  return scmtest::Doc(scmtest::Mode("", values), "fpn_correction");
}

// One coefficient as the unit received it: the column (or row entry) and
// the coefficient word.
struct Loaded {
  // For columns, the odd-line set follows the even-line set; for rows, it is twice the row plus 0
  // for the even or 1 for the odd pair.
  uint32_t index;
  uint32_t word;
};

// The column writes of the log: register 50 (word), then register 49
// (address: bits 10..0 column / 8, bits 18..11 one-hot column mod 8).
std::vector<Loaded> ColumnsLoaded(const fakehw::Board& board) {
  std::vector<Loaded> loaded;
  // Remembers the latest coefficient, because the address write that follows it is what completes
  // an entry.
  uint32_t word = 0;
  for (const fakehw::Board::Write& w : board.write_log()) {
    if (w.unit != kBoardUnit) continue;
    if (w.address == kRegColumnCoefficient) word = w.value;
    if (w.address == kRegColumnAddress) {
      const uint32_t one_hot = (w.value >> 11) & 0xFF;
      uint32_t position = 0;
      while (position < 8 && one_hot != (1u << position)) ++position;
      // With no bit or more than one bit set, the search runs to 8 and this check fails.
      EXPECT_LT(position, 8u) << "address word " << std::hex << w.value;
      // Undoes the address packing. Column 19 is 2 * 8 + 3, so its word is 2 with bit 11 + 3 set,
      // or 0x4002, and decodes to 2 * 8 + 3 = 19. The bits from 19 up count blocks of 2048 * 8 =
      // 16384 columns.
      loaded.push_back({(w.value & 0x7FF) * 8 + position + (w.value >> 19) * 16384, word});
    }
  }
  return loaded;
}

// The row writes of the log: register 99 (word), then register 98 (bit 31
// and the entry, 2 x row for the even pair, 2 x row + 1 for the odd pair).
std::vector<Loaded> RowEntriesLoaded(const fakehw::Board& board) {
  std::vector<Loaded> loaded;
  uint32_t word = 0;
  for (const fakehw::Board::Write& w : board.write_log()) {
    if (w.unit != kBoardUnit) continue;
    if (w.address == kRegRowCoefficient) word = w.value;
    if (w.address == kRegRowAddress) {
      // Bit 31 must accompany each row address; it is stripped below to leave the entry number.
      EXPECT_NE(w.value & 0x80000000u, 0u);
      loaded.push_back({w.value & 0x7FFFFFFF, word});
    }
  }
  return loaded;
}

// The sensor layer: the defaults, the common column and row correction
// handlers, the header black level kept in the definition and gains of 0 dB.
int32_t KitSetGainSelector(SAL_Context* sal, uint32_t value) {
  sal->definition.GainSelector.value = value;
  return GC_ERR_SUCCESS;
}
int32_t KitGetGain(SAL_Context*, float* gain_db) {
  *gain_db = 0.0f;  // every gain at 0 dB
  return GC_ERR_SUCCESS;
}
void KitSensorFill(SAL_Context* sal) {
  // The defaults go in first, because the assignments below replace single entries of the same
  // table.
  SAL_Default_Fill_Handlers(sal);
  SAL_Handlers& h = sal->handlers;
  h.SetColumnCorrection_ColumnCoef = SAL_Common_ColCor_SetColCoef;
  h.SetColumnCorrection_Config = SAL_Common_ColCor_Cfg;
  h.SetRowCorrection_RowCoef = SAL_Common_RowCor_SetRowCoef;
  h.SetRowCorrection_Config = SAL_Common_RowCor_Cfg;
  // Keeps the computed level in the definition, where the black level test reads it back.
  h.SetHeaderBlackLevelOffset = KitSetHeaderBlackLevel;
  h.SetGainSelector = KitSetGainSelector;
  h.GetGain = KitGetGain;
  SAL_CameraDefinition& d = sal->definition;
  d.PixelFormat.value = SAL_PFNC_Mono12;
  d.SensorBitDepth.value = 12;
  d.WidthMax.value = kWidth;
  d.HeightMax.value = kHeightMax;
  // The default region is rows 0 to 199, so a row document needs at least 200 entries unless a
  // test changes the region.
  d.Height.value = 200;
  d.OffsetY.value = 0;
}

class ScmKitFpn : public ::testing::Test {
 protected:
  void TearDown() override { Close(); }

  // The order matters. Closing the harness runs the release step, which still needs the
  // descriptor, the driver model and the file context; only then may these go. It can be called
  // again: a test may close the camera between cases, and TearDown calls it once more.
  void Close() {
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
    fd_ = -1;
    model_.reset();
    flash_.reset();
    cal_ = nullptr;
  }

  // The calibration files of the next camera, written through file ids.
  void StoreFiles(const std::vector<std::pair<uint32_t, std::string>>& files) {
    // Starts from a freshly formatted file system, so no file of an earlier camera is left over.
    flash_ = std::make_unique<kvtest::FfsCamera>();
    flash_->OpenFormatted();
    // The access level is raised before the calibration files are written.
    ASSERT_EQ(flash_->Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
    for (const auto& [id, text] : files) {
      ASSERT_EQ(flash_->SelectAndWrite(id, std::vector<uint8_t>(text.begin(), text.end())),
                GC_ERR_SUCCESS)
          << id;
    }
  }

  // Opens the camera as the PCIe enumerator does for a CMV sensor: the CMV
  // set filled, Open after the sensor layer is up, the files reached through
  // the universal file context.
  void Build(uint32_t sensor_type, const std::vector<std::pair<uint32_t, std::string>>& files) {
    // The files must be in place before the camera opens, because the correctors load their
    // documents during Open.
    StoreFiles(files);
    model_ = std::make_unique<fakehw::PcieDriverModel>();
    camera_ = model_->AddCamera(0x2301);
    fd_ = DAL_PCIe_GetDriver()->open(camera_->node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    fakehw::CalSetup setup;
    setup.attributes = {kModel, sensor_type, 3, 1, 0, 0};
    setup.fill_sal = KitSensorFill;
    setup.fill_dal = DAL_PCIe_Fill_Handlers;
    setup.fill_tal = TAL_Default_Fill_Handlers;
    // The handle carries the descriptor number itself in a pointer-sized value; it is not an
    // address to follow.
    setup.driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd_));
    setup.device_record_size = sizeof(DAL_PCIe_Device);
    setup.before_check = [](CAL_Context* cal) -> int32_t {
      ScmSensorCMV_Fill_Handlers(&cal->SCM_ctx);
      return GC_ERR_SUCCESS;
    };
    // A plain pointer into flash_, so flash_ has to stay alive until the camera is closed.
    FAL_Context* files_ctx = &flash_->universal;
    setup.after_check = [files_ctx](CAL_Context* cal) -> int32_t {
      // Must come before Open, which reads the calibration files through this context.
      cal->SCM_ctx.fal = files_ctx;
      return cal->SCM_ctx.handlers.Open(&cal->SCM_ctx);
    };
    setup.at_release = [](CAL_Context* cal, bool) {
      // The handler is null if opening stopped before the CMV set was filled. The correctors go
      // first, while the layers below them still exist.
      if (cal->SCM_ctx.handlers.Close != nullptr) cal->SCM_ctx.handlers.Close(&cal->SCM_ctx);
      cal->DAL_ctx.handlers.DataStreamClose(&cal->DAL_ctx);
      PCIe_ReleaseDevice(&cal->DAL_ctx);
    };
    // A failure ends only Build, not the calling test, and leaves cal_ null.
    ASSERT_EQ(harness_.Open(setup), GC_ERR_SUCCESS) << static_cast<int>(harness_.failed_step());
    cal_ = harness_.cal();
    // Drops the writes made while opening, so the log holds only what happens after Build.
    board().ClearLog();
  }

  fakehw::Board& board() { return camera_->board; }
  SAL_CameraDefinition& def() { return cal_->SAL_ctx.definition; }
  ScmCorrector* Corrector(int32_t type) {
    // Gives null for a type that is not listed. The list keeps ownership, so the pointer is good
    // only until the camera is closed.
    ScmCorrector* corrector = nullptr;
    return SCM_GetCorrectorByType(&cal_->SCM_ctx, type, &corrector) == GC_ERR_SUCCESS ? corrector
                                                                                      : nullptr;
  }
  ScmCorrectorBlackLevel* BlackLevel() {
    // The cast relies on this type number being used for the black level class only; a null result
    // passes through unchanged.
    return static_cast<ScmCorrectorBlackLevel*>(Corrector(SCM_CORRECTOR_BLACK_LEVEL));
  }

  int32_t Write(uint64_t address, uint32_t value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(harness_.handle(), address, &value, &size);
  }
  // A separate function, since the port copies raw bytes: an integer 1 and a float 1.0 have
  // different bit patterns.
  int32_t WriteFloat(uint64_t address, float value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(harness_.handle(), address, &value, &size);
  }
  int32_t ReadFloat(uint64_t address, float* value) {
    size_t size = sizeof(*value);
    return FGTL_ReadPort(harness_.handle(), address, value, &size);
  }
  // Switches a correction type (1 column, 2 offset, 3 row) through the
  // image-correction features.
  void Switch(uint32_t correction_type, bool on) {
    // The order is fixed: selector 0 opens the slot for the correction type, and selector 12 then
    // makes the value the enable flag of that type. The last write also runs the corrector's
    // update, so Switch(3, true) loads the row coefficients at once. The selector stays at 12.
    ASSERT_EQ(Write(SCM_FID_ImageCorrectionSelector, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteFloat(SCM_FID_ImageCorrectionValue, static_cast<float>(correction_type)), GC_ERR_SUCCESS);
    ASSERT_EQ(Write(SCM_FID_ImageCorrectionSelector, 12), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteFloat(SCM_FID_ImageCorrectionValue, on ? 1.0f : 0.0f), GC_ERR_SUCCESS);
  }
  float Enabled(uint32_t correction_type) {
    // Selects the type again before reading, so it changes the selector state but writes no enable
    // value and therefore loads nothing. It uses EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    float value = -1;
    EXPECT_EQ(Write(SCM_FID_ImageCorrectionSelector, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(WriteFloat(SCM_FID_ImageCorrectionValue, static_cast<float>(correction_type)), GC_ERR_SUCCESS);
    EXPECT_EQ(Write(SCM_FID_ImageCorrectionSelector, 12), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadFloat(SCM_FID_ImageCorrectionValue, &value), GC_ERR_SUCCESS);
    return value;
  }
  // Gives the corrector another document, as a new file would.
  void Give(int32_t type, const std::string& document) {
    // Only replaces the parsed document. The board keeps its coefficients until the corrector's
    // next update.
    ScmCorrector* corrector = Corrector(type);
    ASSERT_NE(corrector, nullptr);
    ASSERT_EQ(corrector->ParseConfigurationData(document.data(), static_cast<uint32_t>(document.size())),
              GC_ERR_SUCCESS);
  }

  std::unique_ptr<kvtest::FfsCamera> flash_;
  std::unique_ptr<fakehw::PcieDriverModel> model_;
  // Belongs to model_ and is invalid once Close has reset it.
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;
  // -1 means that no descriptor is open, which Close checks.
  int fd_ = -1;
  fakehw::CalHarness harness_;
  CAL_Context* cal_ = nullptr;
};

// ---- opening ----

TEST_F(ScmKitFpn, OpenListsTheCorrectorsOfTheSensorType) {
  // A minimal calibration with two constants, for the cases that supply a file.
  const std::string calibration =
      scmtest::Doc(scmtest::Mode("", scmtest::Const("adc_gain", "10") + scmtest::Const("bl_offset", "1300")));
  // The offset corrector is enabled when it has a document, whether from a file or built in. The
  // black level follows a model only with a file, so the built-in documents of sensors 7 and 9 do
  // not switch that on.
  const struct {
    uint32_t sensor_type;
    bool with_sens_calib;
    bool offset_listed;
    bool offset_enabled;
    bool level_follows_model;
  } kCases[] = {
      {6, false, true, false, false},  // no file, no built-in document
      {7, false, true, true, false},   // built-in document A
      {9, false, true, true, false},   // built-in document B
      {6, true, true, true, true},
      {5, true, false, false, false},  // no offset corrector for this sensor
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "sensor " << c.sensor_type << " file " << c.with_sens_calib);
    std::vector<std::pair<uint32_t, std::string>> files = {
        {FAL_FILE_SENS_FPN_CORRECTIONS, FpnDocument("column", Gains(16), Repeat("0", 16))}};
    if (c.with_sens_calib) files.push_back({FAL_FILE_SENS_CALIB, calibration});
    // The camera is built inside the capture, because the messages of interest are logged while it
    // opens.
    const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] { Build(c.sensor_type, files); });
    // Build cannot stop this test by itself, so the camera is checked here before it is used.
    ASSERT_NE(cal_, nullptr);
    ScmCorrectorBlackLevel* level = BlackLevel();
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->enabled, 1);
    EXPECT_EQ(level->model_enabled, c.level_follows_model ? 1 : 0);
    ScmCorrector* offset = Corrector(SCM_CORRECTOR_BL_OFFSET_ADC_GAIN);
    EXPECT_EQ(offset != nullptr, c.offset_listed);
    if (offset != nullptr) {
      EXPECT_EQ(offset->enabled, c.offset_enabled ? 1 : 0);
    }
    auto* column = static_cast<ScmCorrectorColumnFpn*>(Corrector(SCM_CORRECTOR_COLUMN_FPN));
    auto* row = static_cast<ScmCorrectorRowFpn*>(Corrector(SCM_CORRECTOR_ROW_FPN));
    ASSERT_NE(column, nullptr);
    ASSERT_NE(row, nullptr);
    // Having a document is not enough: the column and row corrections stay off until they are
    // switched on.
    EXPECT_EQ(column->enabled, 0);
    EXPECT_EQ(row->enabled, 0);
    // Both share the one listed black level corrector, to which they hand their mean gain and
    // offset.
    EXPECT_EQ(column->black_level, level);
    EXPECT_EQ(row->black_level, level);
    EXPECT_EQ(cal_->SCM_ctx.corrector_count, c.offset_listed ? 4u : 3u);
    EXPECT_EQ(log.find("FPN correction file is not available"), std::string::npos);
    // The two spaces are part of the logged text. Sensor 5 has no file either but does not warn,
    // as it has no offset corrector that would need one.
    EXPECT_EQ(log.find("SensCalib  file is not available") != std::string::npos,
              c.offset_listed && !c.with_sens_calib);
    EXPECT_EQ(log.find("Camera default correction not implemented for sensor:6") != std::string::npos,
              c.sensor_type == 6 && !c.with_sens_calib);
    EXPECT_EQ(board().write_log().size(), 0u) << "nothing is loaded until a client enables it";
    // The next case builds another camera, so this one has to be gone first.
    Close();
  }
}

TEST_F(ScmKitFpn, FileRowsReachTheBoardWhenTheRowCorrectionIsSwitchedOn) {
  // 400 entries cover the region at both offsets used here: rows 100 to 299 first, then 0 to 199.
  Build(6, {{FAL_FILE_SENS_FPN_CORRECTIONS, FpnDocument("row", Gains(400), Repeat("0.5", 400))}});
  def().OffsetY.value = 100;
  EXPECT_EQ(Enabled(3), 0.0f);

  Switch(3, true);
  EXPECT_EQ(Corrector(SCM_CORRECTOR_ROW_FPN)->enabled, 1);
  // This check selects the type again but must not load the rows twice, which the exact count
  // below would reveal.
  EXPECT_EQ(Enabled(3), 1.0f);
  const std::vector<Loaded> rows = RowEntriesLoaded(board());
  // Each of the 200 rows is written once for the even pair and once for the odd pair.
  ASSERT_EQ(rows.size(), 2u * 200);
  for (uint32_t i = 0; i < 200; ++i) {
    // Row i carries entry 100 + i in both pairs (no odd set: the even
    // values serve the odd lines too); offset 0.5 at 12 bits is 4.
    for (uint32_t pair = 0; pair < 2; ++pair) {
      const Loaded& entry = rows[2 * i + pair];
      ASSERT_EQ(entry.index, 2 * i + pair);
      EXPECT_EQ(EntryOf(entry.word), 100 + i) << "row " << i;
      EXPECT_EQ(entry.word & 0xFFF, 4u);
    }
  }
  // The sum packs three parts: bit 30, the height minus 1 from bit 11 up, and the width in eighths
  // minus 1 in the low bits. For 200 rows and 4096 columns that is 0x40000000 + (199 << 11) + 511
  // = 0x400639FF.
  EXPECT_EQ(board().WritesTo(kBoardUnit, kRegRowConfig),
            std::vector<uint32_t>{kWidth / 8 + 200 * 2048 + 0x3FFFF7FFu});
  // A geometry write runs the update again.
  board().ClearLog();
  def().OffsetY.value = 0;
  // The event is raised by hand, because the offset was changed directly in the definition and not
  // through the port.
  ASSERT_EQ(cal_->SCM_ctx.handlers.UpdatedParameterEvent(&cal_->SCM_ctx, SCM_FID_OffsetY), GC_ERR_SUCCESS);
  const std::vector<Loaded> moved = RowEntriesLoaded(board());
  ASSERT_EQ(moved.size(), 400u);
  EXPECT_EQ(EntryOf(moved[0].word), 0);
  // Index 399 is 2 * 199 + 1, the odd pair of the last row.
  EXPECT_EQ(EntryOf(moved[399].word), 199);
}

// ---- coefficients on the board ----

TEST_F(ScmKitFpn, InterleavedClassesLoadTheOddSetFirst) {
  Build(6, {});
  // The even set holds entries 0 to 15 and the odd set 100 to 115, so a word shows which set it
  // came from.
  Give(SCM_CORRECTOR_COLUMN_FPN,
       FpnDocument("column", Gains(16), Repeat("0", 16), Gains(16, 100), Repeat("0", 16)));
  // The first two formats make the corrector exchange the sets, while Mono12 keeps them in place
  // and serves as the reference.
  for (uint32_t pixel_format : {0x01350001u, 0x01360001u, SAL_PFNC_Mono12}) {
    SCOPED_TRACE(testing::Message() << std::hex << pixel_format);
    def().PixelFormat.value = pixel_format;
    board().ClearLog();
    // The correction is already on after the first pass, yet writing the flag again still reloads
    // the coefficients for the new format.
    Switch(1, true);
    const bool swapped = pixel_format != SAL_PFNC_Mono12;
    const std::vector<Loaded> loaded = ColumnsLoaded(board());
    ASSERT_EQ(loaded.size(), 32u);
    for (uint32_t i = 0; i < 16; ++i) {
      // Columns i (even lines) and 16 + i (odd lines).
      ASSERT_EQ(loaded[2 * i].index, i);
      ASSERT_EQ(loaded[2 * i + 1].index, 16 + i);
      // For i = 3, column 3 carries entry 103 in the swapped formats and entry 3 in Mono12; column
      // 19 carries the other one.
      EXPECT_EQ(EntryOf(loaded[2 * i].word), swapped ? 100 + i : i);
      EXPECT_EQ(EntryOf(loaded[2 * i + 1].word), swapped ? i : 100 + i);
    }
    // The reload count covers both sets, 32 columns, and is given in units of eight, so the
    // register receives 4.
    EXPECT_EQ(board().WritesTo(kBoardUnit, kRegColumnReload), std::vector<uint32_t>{32 / 8});
  }
}

TEST_F(ScmKitFpn, ColumnCoefficientsAndReloadCounts) {
  Build(6, {});
  const struct {
    const char* name;
    // The disabled case comes last, so it really switches off a correction that the earlier cases
    // switched on.
    std::string document;  // empty: the corrector is switched off
    size_t loaded;         // coefficients written
    // Normally the number of coefficients. With 3000 values, which do not divide the width of
    // 4096, the full width is configured instead and a warning is logged.
    uint32_t reload;       // reload count configured
    bool warns;
  } kCases[] = {
      {"even only", FpnDocument("column", Gains(4096), Repeat("0", 4096)), 4096, 4096, false},
      {"even and odd", FpnDocument("column", Gains(4096), Repeat("0", 4096), Gains(4096, 4096), Repeat("0", 4096)),
       8192, 8192, false},
      {"16 values", FpnDocument("column", Gains(16), Repeat("0", 16)), 16, 16, false},
      {"3000 values", FpnDocument("column", Gains(3000), Repeat("0", 3000)), 3000, 4096, true},
      {"disabled", "", 8192, 8192, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool on = !c.document.empty();
    if (on) Give(SCM_CORRECTOR_COLUMN_FPN, c.document);
    board().ClearLog();
    const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] { Switch(1, on); });
    EXPECT_EQ(log.find("is not multiple of gains coeficients size") != std::string::npos, c.warns) << log;
    if (c.warns) {
      EXPECT_NE(log.find("sensor width.max (4096) is not multiple of gains coeficients size (3000)"),
                std::string::npos);
    }
    const std::vector<Loaded> loaded = ColumnsLoaded(board());
    ASSERT_EQ(loaded.size(), c.loaded);
    // Values per set. Counts above the sensor width mean that an even and an odd set were written,
    // so 8192 gives 4096 each.
    const size_t n = c.loaded > 4096 ? c.loaded / 2 : c.loaded;
    for (size_t k = 0; k < loaded.size(); ++k) {
      // Even i and odd n + i are written in turn.
      const size_t expected_index = k % 2 == 0 || c.loaded == n ? (c.loaded == n ? k : k / 2) : n + k / 2;
      ASSERT_EQ(loaded[k].index, expected_index) << k;
      if (on) {
        // The odd list starts at entry 4096, right where the even list ends, so in both halves the
        // entry number equals the column index.
        EXPECT_EQ(EntryOf(loaded[k].word), static_cast<int64_t>(expected_index)) << k;
      } else {
        // Switching off does not leave old values behind: the columns of both sets are overwritten
        // with the neutral word.
        EXPECT_EQ(loaded[k].word, 0x80000000u) << "gain 1, offset 0";
      }
    }
    // The register takes eighths, so 4096 columns are written as 512 and 16 columns as 2.
    EXPECT_EQ(board().WritesTo(kBoardUnit, kRegColumnReload), std::vector<uint32_t>{c.reload / 8});
  }
}

TEST_F(ScmKitFpn, RowCoefficientsOfTheRegionAndTheReadoutOrder) {
  Build(6, {});
  const struct {
    const char* name;
    uint32_t pixel_format;
    uint32_t offset_y, height;
    std::string document;  // empty: switched off
    // Left empty when the rows are read in plain order, starting at offset_y.
    std::vector<int64_t> entries;  // entry of each row, even pair (odd pair: + odd_shift)
    // Distance from the even to the odd set in the list; 0 means that the document has no odd set
    // and the even values serve both pairs.
    int64_t odd_shift;
    // Packed from height and width while the correction is on, for example 0x40000000 + (5 << 11)
    // + 511 for six rows, and 0 when it is off.
    uint32_t config;
  } kCases[] = {
      {"region", SAL_PFNC_Mono12, 100, 200, FpnDocument("row", Gains(300), Repeat("0", 300)), {}, 0,
       kWidth / 8 + 200 * 2048 + 0x3FFFF7FFu},
      {"mirrored class", 0x01370001, 0, 6,
       FpnDocument("row", Gains(6), Repeat("0", 6), Gains(6, 6), Repeat("0", 6)),
       {0, 5, 1, 4, 2, 3}, 6, kWidth / 8 + 6 * 2048 + 0x3FFFF7FFu},
      {"disabled", SAL_PFNC_Mono12, 0, 200, "", {}, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The geometry and format are set straight in the definition, which raises no event; the
    // switch below is what makes the corrector read them.
    def().PixelFormat.value = c.pixel_format;
    def().OffsetY.value = c.offset_y;
    def().Height.value = c.height;
    const bool on = !c.document.empty();
    if (on) Give(SCM_CORRECTOR_ROW_FPN, c.document);
    board().ClearLog();
    Switch(3, on);
    const std::vector<Loaded> rows = RowEntriesLoaded(board());
    // Also holds for the disabled case, which writes neutral words for the region's rows instead
    // of skipping them.
    ASSERT_EQ(rows.size(), 2u * c.height);
    for (uint32_t i = 0; i < c.height; ++i) {
      ASSERT_EQ(rows[2 * i].index, 2 * i);
      ASSERT_EQ(rows[2 * i + 1].index, 2 * i + 1);
      if (!on) {
        EXPECT_EQ(rows[2 * i].word, 0x80000000u);
        EXPECT_EQ(rows[2 * i + 1].word, 0x80000000u);
        continue;
      }
      // The mirrored case takes rows alternately from the top and the bottom: 0, 5, 1, 4, 2, 3.
      // The region case starts at entry 100 for row 0.
      const int64_t entry = c.entries.empty() ? c.offset_y + i : c.entries[i];
      EXPECT_EQ(EntryOf(rows[2 * i].word), entry) << "row " << i;
      EXPECT_EQ(EntryOf(rows[2 * i + 1].word), entry + (c.odd_shift ? c.odd_shift : 0)) << "row " << i;
    }
    EXPECT_EQ(board().WritesTo(kBoardUnit, kRegRowConfig), std::vector<uint32_t>{c.config});
  }
}

TEST_F(ScmKitFpn, MeansReachTheBlackLevel) {
  Build(6, {});
  // Column gains 1.00 and 1.04 (even) and 1.02 (odd): mean 1.02; offsets
  // 1, 3 and 2: mean 2. Row gains 0.96 and 1.00: mean 0.98, offsets 4.
  Give(SCM_CORRECTOR_COLUMN_FPN,
       FpnDocument("column", "1.00,1.04", "1,3", "1.02,1.02", "2,2"));
  Give(SCM_CORRECTOR_ROW_FPN, FpnDocument("row", "0.96,1.00", "4,4"));
  // The row lists hold just two entries, so the region is cut to two rows; with more, the update
  // would fail for want of coefficients.
  def().Height.value = 2;
  ScmCorrectorBlackLevel* level = BlackLevel();
  ASSERT_NE(level, nullptr);
  // The column correction is switched on alone first, to show that each corrector changes only its
  // own pair of means.
  Switch(1, true);
  EXPECT_NEAR(level->column_gain, 1.02, 1e-6);
  EXPECT_NEAR(level->column_offset, 2.0, 1e-6);
  EXPECT_DOUBLE_EQ(level->row_gain, 1.0) << "the row corrector has not run";
  // Running the row corrector also brings the header level up to date, with no separate call to
  // the black level corrector.
  Switch(3, true);
  EXPECT_NEAR(level->row_gain, 0.98, 1e-6);
  EXPECT_NEAR(level->row_offset, 4.0, 1e-6);
  // The built-in level of sensor type 6 is 30 at 12 bits: the header shows
  // 0.98 x (1.02 x 30 + 2) + 4 = 35.948, truncated.
  EXPECT_EQ(def().HeaderBlackLevelOffset.value, 35u);
  // Switched off, both hand on neutral means.
  Switch(1, false);
  Switch(3, false);
  EXPECT_DOUBLE_EQ(level->column_gain, 1.0);
  EXPECT_DOUBLE_EQ(level->column_offset, 0.0);
  EXPECT_DOUBLE_EQ(level->row_gain, 1.0);
  EXPECT_DOUBLE_EQ(level->row_offset, 0.0);
  // With neutral means the formula returns the built-in level: 1 x (1 x 30 + 0) + 0 = 30.
  EXPECT_EQ(def().HeaderBlackLevelOffset.value, 30u);
}

// ---- failures ----

TEST_F(ScmKitFpn, BadDocumentsSwitchTheCorrectionOff) {
  Build(6, {});
  // In this class the odd sets are mandatory. In Mono12 a missing odd set is fine, since the even
  // values serve both kinds of line.
  const uint32_t kInterleaved = 0x01350001;
  const struct {
    const char* name;
    int32_t type;
    uint32_t pixel_format;
    std::string document;
    // Message that names the cause. Each failure ends in the same result code, so the log is what
    // tells them apart.
    const char* text;
  } kCases[] = {
      {"missing even gains", SCM_CORRECTOR_COLUMN_FPN, SAL_PFNC_Mono12,
       FpnDocument("column", "", Repeat("0", 16)), "Error:Get gains even failed"},
      {"short offsets", SCM_CORRECTOR_COLUMN_FPN, SAL_PFNC_Mono12, FpnDocument("column", Gains(16), Repeat("0", 8)),
       "offset list is shorter than the gain list"},
      {"odd gain size", SCM_CORRECTOR_COLUMN_FPN, SAL_PFNC_Mono12,
       FpnDocument("column", Gains(16), Repeat("0", 16), Gains(8), Repeat("0", 8)),
       "ScmCorrectorColumnFpn:Update Error: gain sizes are different for odd/even lines"},
      {"odd offset size", SCM_CORRECTOR_COLUMN_FPN, SAL_PFNC_Mono12,
       FpnDocument("column", Gains(16), Repeat("0", 16), Gains(16), Repeat("0", 8)),
       "ScmCorrectorColumnFpn:Update Error: offset sizes are different for odd/even lines"},
      {"odd gains without odd offsets", SCM_CORRECTOR_COLUMN_FPN, SAL_PFNC_Mono12,
       FpnDocument("column", Gains(16), Repeat("0", 16), Gains(16)), "Error:Get Offsets odd failed"},
      {"interleaved class without odd sets", SCM_CORRECTOR_COLUMN_FPN, kInterleaved,
       FpnDocument("column", Gains(16), Repeat("0", 16)), "Error:Get gains odd failed"},
      {"row odd gain size", SCM_CORRECTOR_ROW_FPN, SAL_PFNC_Mono12,
       FpnDocument("row", Gains(300), Repeat("0", 300), Gains(200), Repeat("0", 200)),
       "ScmCorrectorRowFpn:Update Error: gain sizes are different for odd/even lines"},
      {"rows shorter than the region", SCM_CORRECTOR_ROW_FPN, SAL_PFNC_Mono12,
       FpnDocument("row", Gains(299), Repeat("0", 299)), "299 row coeficients do not reach row 300"},
      {"interleaved rows not in blocks", SCM_CORRECTOR_ROW_FPN, kInterleaved,
       FpnDocument("row", Gains(336), Repeat("0", 336)), "336 row coeficients are not a multiple of 32"},
  };
  // The region ends at row 300, so 299 rows are one short. The 336 interleaved rows are long
  // enough and fail only because 336 is 10 * 32 + 16.
  def().OffsetY.value = 100;
  def().Height.value = 200;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    def().PixelFormat.value = c.pixel_format;
    // Parsing accepts these documents; their faults come out only when the corrector is updated.
    Give(c.type, c.document);
    ScmCorrector* corrector = Corrector(c.type);
    // Sets the flag without running an update, so the direct call below is the one that loads the
    // document.
    corrector->SetValue(SCM_VALUE_ENABLE, 1.0);
    board().ClearLog();
    int32_t result = 0;
    // Called directly because the image-correction value handler answers success even when the
    // update behind it fails, which would hide the result code.
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { result = corrector->Update(0); });
    EXPECT_EQ(result, GC_ERR_ERROR);
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
    const bool column = c.type == SCM_CORRECTOR_COLUMN_FPN;
    EXPECT_NE(log.find(column ? "ScmCorrectorColumnFpn::Update corr:ScmCorrectorColumnFpn - Error:"
                              : "ScmCorrectorRowFpn::Update corr:ScmCorrectorRowFpn - Error:"),
              std::string::npos);
    // The failed update must also turn the unit off, so that no partly loaded or outdated
    // correction stays active; the register checks below confirm it.
    EXPECT_NE(log.find(column ? "ScmCorrectorColumnFpn:Update Error: FPN correction is disabled"
                              : "ScmCorrectorRowFpn:Update Error: FPN correction is disabled"),
              std::string::npos);
    if (column) {
      // Configuration (0, 8): register 51 = 4, then 32 neutral columns.
      EXPECT_EQ(board().WritesTo(kBoardUnit, kRegColumnReload), std::vector<uint32_t>{4});
      const std::vector<Loaded> loaded = ColumnsLoaded(board());
      ASSERT_EQ(loaded.size(), 32u);
      // Columns 0 to 31 are written in ascending order, so the last entry shows that the whole
      // block was covered.
      EXPECT_EQ(loaded.back().index, 31u);
      EXPECT_EQ(loaded.back().word, 0x80000000u);
    } else {
      // For rows, a configuration of 0 is enough to switch off, and no coefficients are written.
      EXPECT_EQ(board().WritesTo(kBoardUnit, kRegRowConfig), std::vector<uint32_t>{0});
      EXPECT_TRUE(RowEntriesLoaded(board()).empty());
    }
    // Leaves the corrector off, so the next case begins from the same state.
    corrector->SetValue(SCM_VALUE_ENABLE, 0.0);
  }
}

TEST_F(ScmKitFpn, WritesRefusedDuringAcquisitionSwitchTheCorrectionOff) {
  Build(6, {});
  // Both documents are valid for the format and the region, so the refused writes are the only
  // reason left for the updates to fail.
  Give(SCM_CORRECTOR_COLUMN_FPN, FpnDocument("column", Gains(16), Repeat("0", 16)));
  Give(SCM_CORRECTOR_ROW_FPN, FpnDocument("row", Gains(300), Repeat("0", 300)));
  // While this is set, the column and row correction handlers refuse to write.
  cal_->SAL_ctx.acquisition_running = 1;
  for (int32_t type : {SCM_CORRECTOR_COLUMN_FPN, SCM_CORRECTOR_ROW_FPN}) {
    SCOPED_TRACE(type);
    ScmCorrector* corrector = Corrector(type);
    corrector->SetValue(SCM_VALUE_ENABLE, 1.0);
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { result = corrector->Update(0); });
    EXPECT_EQ(result, GC_ERR_ERROR);
    const bool column = type == SCM_CORRECTOR_COLUMN_FPN;
    // The double space in the row message is part of the logged text.
    const size_t refused = log.find(column ? "Error:Error setting even coeficients" : "Error:Error setting  coeficients");
    const size_t off = log.find("FPN correction is disabled");
    // The switch-off is asked for too, and the unit refuses it as well.
    const size_t config_refused =
        log.find(column ? "SAL_Common_ColCor_Cfg ERROR: acquisition is running"
                        : "SAL_Common_RowCor_Cfg ERROR: acquisition is running");
    ASSERT_NE(refused, std::string::npos) << log;
    ASSERT_NE(off, std::string::npos);
    ASSERT_NE(config_refused, std::string::npos);
    // The order of the messages shows the path taken: the coefficient write is refused, the
    // correction is then declared off, and the attempt to configure the unit as off is refused in
    // turn.
    EXPECT_LT(refused, off);
    EXPECT_LT(off, config_refused);
  }
  // Neither the coefficients nor the switch-off reached the registers, for either corrector.
  EXPECT_TRUE(board().write_log().empty());
}

}  // namespace

// ---- the generic simulated camera ----

class ScmKitSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flash file path is global to the process; the old one is put back in TearDown.
    saved_flash_ = Simul_File_GetPath();
    Simul_File_SetPath(dir_.Path("flash_content.bin"));
  }
  void TearDown() override {
    // Runs even if the test stopped early, and before the path changes back, so the camera does
    // not close against another file.
    camera_.Close();
    Simul_File_SetPath(saved_flash_);
  }
  // Declared ahead of the camera, so the directory is removed only after the camera object is
  // destroyed.
  kvtest::TempDir dir_{"scmsim"};
  std::string saved_flash_;
  caltest::SimulatedCalCamera camera_;
};

TEST_F(ScmKitSimulator, OpensWithItsCorrectorsAtTheirDefaults) {
  ASSERT_EQ(camera_.Open(), GC_ERR_SUCCESS) << static_cast<int>(camera_.failed_step());
  SCM_Context& scm = camera_.cal()->SCM_ctx;
  // Sensor type 6 without calibration files: all four listed, only the
  // black level enabled.
  ASSERT_EQ(scm.corrector_count, 4u);
  for (int32_t type = 1; type <= 4; ++type) {
    ScmCorrector* corrector = nullptr;
    ASSERT_EQ(SCM_GetCorrectorByType(&scm, type, &corrector), GC_ERR_SUCCESS) << type;
    // Type 1 is the black level corrector, the one that works without a calibration file here.
    EXPECT_EQ(corrector->enabled, type == 1 ? 1 : 0) << type;
  }
  fgentl_context_t* h = camera_.handle();
  // Repeats the client's sequence for each correction type: selector 0, the type as a value,
  // selector 12, then the flag.
  for (uint32_t correction_type : {1u, 2u, 3u}) {
    SCOPED_TRACE(correction_type);
    uint32_t selector = 0;
    size_t size = sizeof(selector);
    ASSERT_EQ(FGTL_WritePort(h, SCM_FID_ImageCorrectionSelector, &selector, &size), GC_ERR_SUCCESS);
    float value = static_cast<float>(correction_type);
    // The port takes the size by pointer and may change it, so it is set again before each call.
    size = sizeof(value);
    ASSERT_EQ(FGTL_WritePort(h, SCM_FID_ImageCorrectionValue, &value, &size), GC_ERR_SUCCESS);
    selector = 12;
    size = sizeof(selector);
    ASSERT_EQ(FGTL_WritePort(h, SCM_FID_ImageCorrectionSelector, &selector, &size), GC_ERR_SUCCESS);
    // A start value the flag cannot have, so a read that stores nothing is not mistaken for 0.
    value = -1;
    size = sizeof(value);
    ASSERT_EQ(FGTL_ReadPort(h, SCM_FID_ImageCorrectionValue, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0.0f);
  }
  // A write that updates the black level still succeeds.
  uint32_t format = camera_.cal()->SAL_ctx.definition.PixelFormat.value;
  size_t size = sizeof(format);
  // Writes back the current format, so the camera's settings do not change while the event for the
  // format still runs.
  EXPECT_EQ(FGTL_WritePort(h, SCM_FID_PixelFormat, &format, &size), GC_ERR_SUCCESS);
  // Closed here, and not left to TearDown, so that the result can be checked; TearDown then closes
  // a second time.
  EXPECT_EQ(camera_.Close(), GC_ERR_SUCCESS);
  EXPECT_EQ(camera_.cal(), nullptr);
}

}  // namespace test_scm_kit_fpn_test
