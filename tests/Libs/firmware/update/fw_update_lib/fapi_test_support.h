// Helpers of the operation log and GenTL-style updater tests: fake flash-file
// cameras installed as the library's cameras, calibration model rules of the
// test's own, the log text of a camera and the printed output of a call.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_update_settings.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "tests/Libs/firmware/update/fw_update_lib/fw_test_support.h"
#include "tests/support/fake_hw/fake_flash_file_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/temp_dir.h"

namespace fwtest {

// Model rules that know the models the test names, and none else.
class TestModelRules : public FwCalibModelRules {
 public:
  struct Rule {
    uint32_t fw_type;
    uint32_t kv_fw_type;
    uint32_t unit;
    std::string ffs_file;
  };
  std::map<std::string, Rule> rules;

  bool IsCameraModelSupported(const char* name) override { return rules.count(name) != 0; }
  uint32_t GetAssociatedFwType(const char* name) override { return Find(name).fw_type; }
  uint32_t GetAssocKvFwType(const char* name) override { return Find(name).kv_fw_type; }
  uint32_t GetAccocDevUnitSelector(const char* name) override { return Find(name).unit; }
  std::string GetAssocFfsFileName(const char* name) override { return Find(name).ffs_file; }

 private:
  const Rule& Find(const char* name) {
    auto it = rules.find(name);
    if (it == rules.end()) throw "TestModelRules - Unknown camera model";
    return it->second;
  }
};

// Fake cameras as the library's cameras, the test's model rules and a
// virtual clock for the waits, for the lifetime of the fixture.
class FakeCameraTest : public ::testing::Test {
 protected:
  FakeCameraTest() {
    FwUpdateSettings settings;
    settings.camera_factory = bus_.Factory();
    settings.model_rules = rules_;
    settings_ = std::make_unique<ScopedFwUpdateSettings>(std::move(settings));
  }

  fakehw::FakeFlashFileCamera& AddCamera(const std::string& name, const std::string& serial) {
    fakehw::FakeFlashFileCamera& camera = bus_.Add();
    camera.name = name;
    camera.serial = serial;
    camera.location = "fake/loc/" + serial;
    camera.instance_path = "fake/path/" + serial;
    camera.PutFile(FW_Updater::kLogFlashFile, {});
    return camera;
  }

  fakehw::FakeFlashFileCameraBus bus_;
  std::shared_ptr<TestModelRules> rules_ = std::make_shared<TestModelRules>();
  std::unique_ptr<ScopedFwUpdateSettings> settings_;
  fakehw::VirtualClock clock_;
  kvtest::TempDir dir_{"fw_fapi"};
};

// The text of the log archive's member up to its NUL ("" when it does not
// unpack).
inline std::string UnpackedLog(const Bytes& archive) {
  char* text = nullptr;
  size_t size = 0;
  testing::internal::CaptureStdout();
  FW_Updater::UnpackFwLog(archive.data(), archive.size(), &text, &size);
  testing::internal::GetCapturedStdout();
  if (text == nullptr) return "";
  std::string result(text, strnlen(text, size));
  std::free(text);
  return result;
}

inline std::string LogOf(const fakehw::FakeFlashFileCamera& camera) {
  return UnpackedLog(camera.FileBytes(FW_Updater::kLogFlashFile));
}

// Whether a call finished, the text of the library error it threw and what
// it printed.
struct Outcome {
  bool ok = false;
  std::string error;
  std::string printed;
};

inline Outcome Capture(const std::function<void()>& call) {
  Outcome outcome;
  testing::internal::CaptureStdout();
  try {
    call();
    outcome.ok = true;
  } catch (const FW_Exception& error) {
    outcome.error = error.Text();
  }
  outcome.printed = testing::internal::GetCapturedStdout();
  return outcome;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The message of a log line after its "[YYYY-MM-DD HHMMSS] " stamp; "<bad
// line>" when the stamp is not there.
inline std::string MessageOf(const std::string& line) {
  static const std::regex kStamp(R"(^\[\d{4}-\d{2}-\d{2} \d{6}\] )");
  std::smatch match;
  if (!std::regex_search(line, match, kStamp)) return "<bad line>";
  return line.substr(match.length(0));
}

inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace fwtest
