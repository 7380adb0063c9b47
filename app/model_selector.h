// Asks the user for the model of a camera that cannot tell it (a camera in
// its boot loader, or with a damaged flash file system) and turns the model
// into a serial-number code from which the update path derives the model.
//
// The models come from the product file "fw_info.xml" of the working folder
// (fetched from the update server when it is missing or empty). A model's
// code is its "CameraCodeSNE" feature's value followed by "9999000" when it
// has one, else "999" followed by its "CameraCode" feature's value from the
// third character on. Errors go to standard error.
//
// Order of use: SetServerAccess, PromptModelName, GetModelName,
// GetCameraCode.
#pragma once

#include <string>
#include <vector>

#include "app/secret_text.h"

struct ModelCodeRecord {
  std::string name;
  std::string sne_code;
  std::string code;
  std::string gentl_type;
};

class ModelSelector {
 public:
  // Size of the callers' buffers for GetModelName and GetCameraCode.
  static constexpr size_t kTextSize = 4096;

  void SetServerAccess(bool use_proxy, const char* proxy, const char* proxy_user_name,
                       const char* proxy_password);
  // Reads the models, asks for a model name on standard input and resolves
  // it. A line of fewer than 10 characters, its line end included, is
  // ignored.
  void PromptModelName();
  // Reads the models from the product file; false (after printing the
  // reason) when the file cannot be read.
  [[nodiscard]] bool LoadModels();
  // The last model whose name equals the entered name gives the code.
  void ResolveCode();
  // Copy the entered name or the resolved code into the caller's buffer of
  // kTextSize bytes (nothing when it is null).
  void GetModelName(char* buffer) const;
  void GetCameraCode(char* buffer) const;

  const std::vector<ModelCodeRecord>& Models() const { return models_; }

 private:
  std::string model_name_;
  std::string camera_code_;
  std::vector<ModelCodeRecord> models_;
  bool use_proxy_ = false;
  std::string proxy_;
  std::string proxy_user_name_;
  SecretText proxy_password_;
};
