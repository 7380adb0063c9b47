// The diagnostic report: one XML document with the tool's version, every
// camera with its parameters, flash file listing and firmware operation log,
// every recorded issue, a copy of the hardware description and the hardware
// summary tree. Built and saved with TinyXML.
#pragma once

#include <string>

#include <tinyxml.h>

#include "app/hw_summary.h"

class kvCam_Controller;

class DiagReport {
 public:
  DiagReport(kvCam_Controller& controller, const HardwareSummaryTree& summary);
  ~DiagReport() = default;

  // Adds the declaration, builds the body and saves; true when written.
  [[nodiscard]] bool Save(const std::string& file_name);
  void BuildBody();
  TiXmlElement* AddTextElement(const char* name, const char* text, TiXmlNode* parent);
  TiXmlElement* AddIntElement(const char* name, int value, TiXmlNode* parent);
  TiXmlElement* AddHwItem(const nodeInfo& entry, TiXmlNode* parent);

  // Section switches, all on after construction.
  bool cameras = true;
  bool issues = true;
  bool hwarch = true;
  bool hw_items = true;

 private:
  TiXmlDocument document_;
  kvCam_Controller& controller_;
  HardwareSummaryTree summary_;
};

// A text made safe for an XML document: invalid UTF-8 bytes and control
// characters other than tab, line feed and carriage return become '?'.
std::string XmlSafeText(const char* text);
