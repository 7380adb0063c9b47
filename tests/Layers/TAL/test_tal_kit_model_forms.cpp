// The temperature configuration each camera model takes, checked against
// what the product does with the model: the die source listed where the
// model's own sensor select reads the die (or the camera packs it into
// register 78), and every PCIe model of the device table opened on a kit
// camera with the handler set its row chooses: Initialize completes and
// every selector of the model's table is accepted and reads a temperature
// from the camera's registers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "Layers/TAL/TAL_Common.h"
#include "Layers/TAL/TAL_Cooling_Type_A.h"
#include "Layers/TAL/TAL_PCIE_ZL_TOF.h"
#include "Layers/TAL/TAL_Scientific_on_PCIe.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "tests/Layers/TAL/tal_kit_camera.h"
#include "tests/support/fake_hw/zls_window.h"

namespace test_tal_kit_model_forms_test {
namespace {

// The camera's registers the temperature sources read (unit 4 of the
// product is the board's unit 0).
constexpr uint32_t kBoardUnit = 0;
constexpr uint32_t kRegBoardTemperature = 8;
constexpr uint32_t kRegPackedTemperatures = 78;
constexpr uint32_t kRegVcselTemperature = 88;
// 0x190: 25.0 degrees in the 12-bit form.
constexpr uint32_t kBoardRaw = 0x190;
// Board 25.25 (0x19 and 4/16) in bits 8-15 and 4-7, die 27.5 (0x1B and
// 8/16) in bits 24-31 and 20-23.
constexpr uint32_t kPackedRaw = (0x1Bu << 24) | (0x8u << 20) | (0x19u << 8) | (0x4u << 4);
// 0xFF0: -1.0 degrees in the 12-bit form.
constexpr uint32_t kVcselRaw = 0xFF0;

struct Quiet {
  Quiet() : saved(TraceLevel) { TraceLevel = KV_DL_DISABLED; }
  ~Quiet() { TraceLevel = saved; }
  uint8_t saved;
};

bool Lists(const TAL_TemperatureForm& form, int32_t selector) {
  for (uint32_t i = 0; i < form.selector_count; ++i) {
    if (form.selector_table[i] == selector) return true;
  }
  return false;
}

const TAL_TemperatureForm* FormOf(uint32_t model_id) {
  uint32_t count = 0;
  const TAL_ModelFormRow* rows = TAL_ModelFormRows(&count);
  return TAL_FindModelForm(rows, count, model_id);
}

// Whether the model's own select installs a die reading of the sensor.
bool SelectReadsTheDie(const CameraDeviceDefinition& row) {
  auto* defaults = static_cast<SAL_Context*>(std::calloc(1, sizeof(SAL_Context)));
  auto* built = static_cast<SAL_Context*>(std::calloc(1, sizeof(SAL_Context)));
  SAL_Default_Fill_Handlers(defaults);
  row.FillSalHandlers(built);
  const bool die = built->handlers.GetTemperatureImageSensorDieRaw !=
                   defaults->handlers.GetTemperatureImageSensorDieRaw;
  std::free(built);
  std::free(defaults);
  return die;
}

TEST(TalModelForms, TheDieIsListedWhereTheModelsSensorReportsIt) {
  Quiet quiet;
  uint32_t configured = 0;
  for (size_t i = 0; i < CAMERA_DEVICE_SEARCHED_ROWS; ++i) {
    const CameraDeviceDefinition& row = CameraDeviceDefinitionTable[i];
    const TAL_TemperatureForm* form = FormOf(row.attributes.model_id);
    if (form == nullptr) continue;
    ++configured;
    DAL_Context dal{};
    dal.attributes = row.attributes;
    const bool die = SelectReadsTheDie(row) || TAL_HasPackedTemperatureRegister(&dal);
    EXPECT_EQ(Lists(*form, 4), die) << "model " << row.attributes.model_id << " form "
                                    << form->name;
  }
  // Every row but the one whose temperature type chooses no handler set.
  EXPECT_EQ(configured, CAMERA_DEVICE_SEARCHED_ROWS - 1);
}

// The handler set the PCIe enumerator fills for a row's temperature type.
using FillTal = int32_t (*)(TAL_Context*);
FillTal SetOf(const CameraDeviceDefinition& row) {
  switch (CameraDeviceDefinition_TalType(row)) {
    case 0: return TAL_Common_Fill_Handlers;
    case 2: return TAL_Type_A_Fill_Handlers;
    case 4: return TAL_Scientific_PCIe_Fill_Handlers;
    case 5: return TAL_PCIE_ZL_TOF_Fill_Handlers;
    default: return nullptr;
  }
}

// The scientific cameras' auxiliary flags: no cooling running.
GC_ERROR AuxFlags(DAL_Context*, uint32_t unit, uint32_t* value) {
  if (unit != 512) return GC_ERR_INVALID_PARAMETER;
  *value = 0;
  return GC_ERR_SUCCESS;
}
constexpr TAL_ExternalOps kScientificOps = {AuxFlags, SAL_ZLS_SetCmdRegister,
                                            SAL_ZLS_GetCamStatusRegister};

// What a selector reads on the kit camera, from the registers and status
// words the test put there; NAN where the value is not fixed here.
float Expected(int32_t selector, bool scientific, bool packed) {
  if (scientific) {
    switch (selector) {
      case 0: return -3.5f;   // status word 3
      case 1: return 21.25f;  // status word 1
      case 2: return 18.5f;   // status word 0
      case 3: return 30.0f;   // status word 2
      default: return NAN;
    }
  }
  switch (selector) {
    case 2: return packed ? 25.25f : 25.0f;
    case 4: return packed ? 27.5f : NAN;
    case 9: return -1.0f;
    default: return NAN;
  }
}

// Opens the model's row on the kit camera with the set its temperature
// type chooses and reads every selector of its form's table.
void CheckRow(taltest::KitCamera& cam, fakehw::ZlsWindow* window,
              const CameraDeviceDefinition& row, const TAL_TemperatureForm& form) {
  const uint32_t model = row.attributes.model_id;
  DAL_Context probe{};
  probe.attributes = row.attributes;
  const bool scientific = DAL_IsScientificPCIeModel(&probe) != 0;
  const bool packed = TAL_HasPackedTemperatureRegister(&probe);
  const size_t commands_before = window != nullptr ? window->commands().size() : 0;

  taltest::KitOptions options;
  options.attributes = row.attributes;
  options.fill_tal = SetOf(row);
  ASSERT_EQ(cam.Open(options), GC_ERR_SUCCESS) << model;
  EXPECT_EQ(cam.init_result(), GC_ERR_SUCCESS) << "model " << model << " form " << form.name;
  TAL_Context* tal = cam.tal();
  EXPECT_EQ(tal->temperature_selector, 2u) << model;
  if (scientific) {
    // The configured target reached the camera: command 1 with 2500.
    const std::vector<fakehw::ZlsWindow::Command> commands = window->commands();
    ASSERT_GT(commands.size(), commands_before) << model;
    EXPECT_EQ(commands[commands_before].command, 1u) << model;
    EXPECT_EQ(commands[commands_before].argument, 2500u) << model;
  }
  for (uint32_t s = 0; s < form.selector_count; ++s) {
    const int32_t selector = form.selector_table[s];
    // A die reading of the sensor itself needs the sensor, which this
    // camera does not carry; the test above ties it to the select.
    if (selector == 4 && !packed) continue;
    EXPECT_EQ(tal->handlers.SetDeviceTemperatureSelector(tal, static_cast<uint32_t>(selector)),
              GC_ERR_SUCCESS)
        << "model " << model << " selector " << selector;
    float t = NAN;
    EXPECT_EQ(tal->handlers.GetDeviceTemperature(tal, &t), GC_ERR_SUCCESS)
        << "model " << model << " selector " << selector;
    const float expected = Expected(selector, scientific, packed);
    if (!std::isnan(expected)) {
      EXPECT_FLOAT_EQ(t, expected) << "model " << model << " selector " << selector;
    }
  }
  cam.Close();
}

// One kit camera opens the models in turn (the scientific ones on a second
// camera whose board carries the camera CPU's window), with the registers
// the sources read.
TEST(TalModelForms, EveryPcieModelInitializesAndReadsEachSelectorOfItsTable) {
  Quiet quiet;
  TAL_SetExternalOps(&kScientificOps);
  uint32_t opened = 0;
  for (const bool scientific_pass : {false, true}) {
    taltest::KitCamera cam;
    fakehw::Board& board = cam.board();
    board.Set(kBoardUnit, kRegBoardTemperature, kBoardRaw);
    board.Set(kBoardUnit, kRegPackedTemperatures, kPackedRaw);
    board.Set(kBoardUnit, kRegVcselTemperature, kVcselRaw);
    std::shared_ptr<fakehw::ZlsWindow> window;
    if (scientific_pass) {
      window = fakehw::InstallZlsWindow(board, kBoardUnit, {});
      window->SetStatusTemperature(0, 18.5);
      window->SetStatusTemperature(1, 21.25);
      window->SetStatusTemperature(2, 30.0);
      window->SetStatusTemperature(3, -3.5);
    }
    for (size_t i = 0; i < CAMERA_DEVICE_SEARCHED_ROWS; ++i) {
      const CameraDeviceDefinition& row = CameraDeviceDefinitionTable[i];
      DAL_Context probe{};
      probe.attributes = row.attributes;
      if ((DAL_IsScientificPCIeModel(&probe) != 0) != scientific_pass) continue;
      const TAL_TemperatureForm* form = FormOf(row.attributes.model_id);
      if (SetOf(row) == nullptr) {
        EXPECT_EQ(form, nullptr) << "model " << row.attributes.model_id
                                 << ": no handler set reads its form";
        continue;
      }
      ASSERT_NE(form, nullptr) << "model " << row.attributes.model_id
                               << " has a temperature set but no form";
      CheckRow(cam, window.get(), row, *form);
      ++opened;
    }
  }
  TAL_SetExternalOps(nullptr);
  EXPECT_EQ(opened, CAMERA_DEVICE_SEARCHED_ROWS - 1);
}

}  // namespace
}  // namespace test_tal_kit_model_forms_test
