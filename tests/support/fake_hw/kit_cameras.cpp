// What the kit's whole cameras share.
#include "tests/support/fake_hw/kit_cameras.h"

namespace fakehw {

// Writes one camera's "dev-alt.xml" and merges the working files of several cameras into one set.
// The merge cuts the models out by the exact text of the opening and closing product_alternatives
// tags, so the text written here and the markers there must change together. Only the name is
// escaped for XML; the prefix goes in as it is.
std::map<std::string, std::string> DevAltFile(const std::string& prefix, const std::string& name,
                                              uint32_t model_id, uint32_t sensor_id) {
  std::string escaped;
  for (char c : name) {
    if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else if (c == '&') {
      escaped += "&amp;";
    } else {
      escaped += c;
    }
  }
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<product_alternatives>\n  <model>\n"
      "    <sne>" + prefix.substr(0, 5) + "</sne>\n    <name>" + escaped + "</name>\n"
      "    <pdb_prod_id>" + std::to_string(model_id) + "</pdb_prod_id>\n"
      "    <sensor_id>" + std::to_string(sensor_id) + "</sensor_id>\n  </model>\n"
      "</product_alternatives>\n";
  return {{"dev-alt.xml", text}};
}

std::map<std::string, std::string> InstallationWorkingFiles(
    const std::vector<const KitCamera*>& cameras) {
  constexpr char kDevAlt[] = "dev-alt.xml";
  constexpr char kOpen[] = "<product_alternatives>\n";
  constexpr char kClose[] = "</product_alternatives>";
  std::map<std::string, std::string> files;
  std::string models;
  for (const KitCamera* camera : cameras) {
    if (camera == nullptr) continue;
    for (const auto& [name, content] : camera->working_files()) {
      if (name != kDevAlt) {
        files[name] = content;
        continue;
      }
      const size_t open = content.find(kOpen);
      const size_t close = content.rfind(kClose);
      // A file without both markers in order adds no models; the opening one includes its line
      // break.
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      // sizeof counts the terminating null, hence the less 1.
      models += content.substr(open + sizeof(kOpen) - 1, close - open - (sizeof(kOpen) - 1));
    }
  }
  // Without any models the result has no "dev-alt.xml" at all, not an empty one.
  if (!models.empty()) {
    files[kDevAlt] = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") + kOpen +
                     models + kClose + "\n";
  }
  return files;
}

}  // namespace fakehw
