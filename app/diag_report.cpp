// The diagnostic report written with "-save_diag": the tool's version, the
// cameras with their parameters, flash file listing and firmware operation
// log, the recorded issues, a copy of the hardware description and the
// hardware summary tree, as one XML document.
#include "app/diag_report.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "app/cam_item.h"
#include "app/controller.h"
#include "app/issue_record.h"
#include "app/issue_table.h"

namespace {

constexpr char kKvAdmVersion[] = "V4.33.28.00";
constexpr char kHwArchMissing[] = "ERROR : hw_arch.XML was not found...";
// Longest serial number written into an issue's "sn".
constexpr size_t kIssueSerialLength = 18;
// Size of the buffers for a parameter value and an issue title.
constexpr size_t kValueBufferSize = 4096;
constexpr size_t kTitleBufferSize = 500;

// A fixed-size text field that may lack its terminator.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Length of the well-formed UTF-8 sequence that starts at text[0], 0 when
// the bytes there do not form one. *allowed tells whether XML can hold the
// character: no control characters but tab, line feed and carriage return,
// no U+FFFE or U+FFFF.
[[nodiscard]] size_t SequenceLength(const unsigned char* text, size_t available, bool* allowed) {
  const unsigned char lead = text[0];
  *allowed = true;
  if (lead < 0x80) {
    if (lead != '\t' && lead != '\n' && lead != '\r') *allowed = lead >= 0x20 && lead != 0x7F;
    return 1;
  }
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (available < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = text[i];
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // C1 control characters and the two non-characters XML excludes.
  *allowed = !(code >= 0x80 && code <= 0x9F) && code != 0xFFFE && code != 0xFFFF;
  return length;
}

// Makes every text and attribute value of a copied element tree safe.
void MakeTreeSafe(TiXmlNode* node) {
  std::vector<TiXmlNode*> pending{node};
  while (!pending.empty()) {
    TiXmlNode* current = pending.back();
    pending.pop_back();
    if (TiXmlText* text = current->ToText()) {
      // Written as ordinary escaped text: a CDATA section would carry the
      // value unescaped.
      text->SetCDATA(false);
      text->SetValue(XmlSafeText(text->Value()));
    } else if (TiXmlElement* element = current->ToElement()) {
      for (TiXmlAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
           attribute = attribute->Next()) {
        attribute->SetValue(XmlSafeText(attribute->Value()));
      }
    } else if (TiXmlComment* comment = current->ToComment()) {
      comment->SetValue(XmlSafeText(comment->Value()));
    }
    for (TiXmlNode* child = current->FirstChild(); child != nullptr; child = child->NextSibling()) {
      pending.push_back(child);
    }
  }
}

// Reads the hardware description for the copy. Bytes that do not form valid
// UTF-8 would make the parser read past quotes and tags, so the whole text
// is made safe first; line ends are normalised as an XML parser does.
[[nodiscard]] bool ReadDescription(const std::string& file_name, std::string* content) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return false;
  std::ostringstream raw;
  raw << in.rdbuf();
  if (in.bad()) return false;
  const std::string safe = XmlSafeText(raw.str().c_str());
  content->clear();
  content->reserve(safe.size());
  for (size_t i = 0; i < safe.size(); ++i) {
    if (safe[i] != '\r') {
      content->push_back(safe[i]);
    } else {
      content->push_back('\n');
      if (i + 1 < safe.size() && safe[i + 1] == '\n') ++i;
    }
  }
  return true;
}

void SetAttributeIfAny(TiXmlElement* element, const char* name, const std::string& value) {
  if (!value.empty()) element->SetAttribute(name, XmlSafeText(value.c_str()));
}

}  // namespace

std::string XmlSafeText(const char* text) {
  std::string result;
  if (text == nullptr) return result;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const size_t size = std::strlen(text);
  result.reserve(size);
  size_t position = 0;
  while (position < size) {
    bool allowed = false;
    const size_t length = SequenceLength(bytes + position, size - position, &allowed);
    if (length == 0) {
      // Every byte of a broken sequence becomes one mark.
      result.push_back('?');
      ++position;
    } else {
      if (allowed) {
        result.append(text + position, length);
      } else {
        result.push_back('?');
      }
      position += length;
    }
  }
  return result;
}

DiagReport::DiagReport(kvCam_Controller& controller, const HardwareSummaryTree& summary)
    : controller_(controller), summary_(summary) {}

bool DiagReport::Save(const std::string& file_name) {
  document_.Clear();
  document_.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
  BuildBody();
  // What the stream still holds is written at the close: a close that fails
  // leaves the report short, so it counts as a failed save.
  std::FILE* file = std::fopen(file_name.c_str(), "w");
  if (file == nullptr) return false;
  const bool printed = document_.SaveFile(file);
  const bool closed = std::fclose(file) == 0;
  return printed && closed;
}

TiXmlElement* DiagReport::AddTextElement(const char* name, const char* text, TiXmlNode* parent) {
  auto* element = new TiXmlElement(name);
  element->LinkEndChild(new TiXmlText(XmlSafeText(text)));
  parent->LinkEndChild(element);
  return element;
}

TiXmlElement* DiagReport::AddIntElement(const char* name, int value, TiXmlNode* parent) {
  char text[16];
  std::snprintf(text, sizeof(text), "%d", value);
  return AddTextElement(name, text, parent);
}

TiXmlElement* DiagReport::AddHwItem(const nodeInfo& entry, TiXmlNode* parent) {
  const bool camera = entry.is_camera != 0;
  auto* element = new TiXmlElement(camera ? "camera" : "hw_item");
  SetAttributeIfAny(element, "spd", FieldText(entry.speed));
  SetAttributeIfAny(element, "spd_max", FieldText(entry.max_speed));
  SetAttributeIfAny(element, "w", FieldText(entry.width));
  SetAttributeIfAny(element, "w_max", FieldText(entry.max_width));
  SetAttributeIfAny(element, "ver", FieldText(entry.version));
  SetAttributeIfAny(element, "tlp", FieldText(entry.payload));
  SetAttributeIfAny(element, "tlp_max", FieldText(entry.max_payload));
  SetAttributeIfAny(element, "device", FieldText(entry.device));
  if (camera) {
    SetAttributeIfAny(element, "sn", FieldText(entry.identifier));
    SetAttributeIfAny(element, "uid", FieldText(entry.user_id));
    SetAttributeIfAny(element, "loc_path", FieldText(entry.location_path));
  }
  std::string warning;
  const auto add_word = [&warning](const char* word) {
    if (!warning.empty()) warning += ",";
    warning += word;
  };
  if (entry.low_version != 0) add_word("low-version");
  if (entry.low_width != 0) add_word("low-width");
  if (entry.low_speed != 0) add_word("low-speed");
  SetAttributeIfAny(element, "warning", warning);
  parent->LinkEndChild(element);
  return element;
}

void DiagReport::BuildBody() {
  auto* root = new TiXmlElement("kvadm_diag_data");
  AddTextElement("kvadm_version", kKvAdmVersion, root);

  if (cameras) {
    auto* section = new TiXmlElement("cameras");
    root->LinkEndChild(section);
    // Every item in use, in slot order: placeholders may sit beyond the
    // enumerated count and removed cameras leave free slots between.
    for (int index = 0; index < kvCam_Controller::kMaxCameras; ++index) {
      kvCam* item = controller_.GetCameraByID(index);
      if (item == nullptr || !item->IsUsed()) continue;
      auto* camera = new TiXmlElement("camera");
      section->LinkEndChild(camera);

      for (int slot = 0; slot < MAX_PARAMS; ++slot) {
        const char* name = item->GetParamName(slot);
        if (name == nullptr || name[0] == '\0') continue;
        std::vector<char> value(kValueBufferSize, '\0');
        if (!item->GetParamValue(name, value.data(), value.size() - 1)) continue;
        auto* param = new TiXmlElement("param");
        camera->LinkEndChild(param);
        AddTextElement("name", name, param);
        AddTextElement("value", value.data(), param);
        AddIntElement("is_verified", item->IsParamVerified(name) ? 1 : 0, param);
      }

      const size_t file_count = item->GetFlashFileCount();
      if (file_count != 0) {
        auto* param = new TiXmlElement("param");
        camera->LinkEndChild(param);
        AddTextElement("name", "ffs_file_list", param);
        for (size_t file = 0; file < file_count; ++file) {
          std::string file_name;
          int32_t size = 0;
          item->GetFlashFile(file, &file_name, &size);
          auto* entry = new TiXmlElement("ffs_file");
          param->LinkEndChild(entry);
          AddTextElement("file_name", file_name.c_str(), entry);
          AddIntElement("file_size_bytes", size, entry);
        }
      }

      const size_t line_count = item->GetOperationLogLineCount();
      if (line_count != 0) {
        auto* log = new TiXmlElement("fw_oper_log");
        camera->LinkEndChild(log);
        for (size_t line = 0; line < line_count; ++line) {
          AddTextElement("fw_oper_line", item->GetOperationLogLine(line).c_str(), log);
        }
      }
    }
  }

  if (issues) {
    auto* section = new TiXmlElement("issues");
    root->LinkEndChild(section);
    IssueTable table;
    for (uint32_t index = 0; index < controller_.GetIssueCount(); ++index) {
      const IssueRecord& record = controller_.GetIssue(index);
      if (record.in_use == 0) continue;
      auto* issue = new TiXmlElement("issue");
      section->LinkEndChild(issue);
      AddIntElement("status", static_cast<int>(record.level), issue);
      AddIntElement("id", static_cast<int>(record.id), issue);
      const std::string serial = FieldText(record.serial_number).substr(0, kIssueSerialLength);
      AddTextElement("sn", serial.c_str(), issue);
      AddTextElement("param_handle", FieldText(record.parameter_name).c_str(), issue);
      AddIntElement("is_internal", record.internal != 0 ? 1 : 0, issue);
      AddTextElement("details", FieldText(record.details).c_str(), issue);
      table.Reset();
      if (table.FindById(static_cast<int32_t>(record.id))) {
        char title[kTitleBufferSize] = {};
        if (table.GetTitle(title, sizeof(title) - 1)) AddTextElement("cause", title, issue);
      }
    }
  }

  if (hwarch) {
    auto* section = new TiXmlElement("hwarch");
    root->LinkEndChild(section);
    TiXmlDocument description;
    std::string content;
    bool loaded = ReadDescription(Settings().HwArchFile(), &content);
    if (loaded) {
      description.Parse(content.c_str(), nullptr, TIXML_ENCODING_UTF8);
      loaded = !description.Error();
    }
    if (loaded) {
      if (const TiXmlElement* description_root = description.RootElement()) {
        TiXmlNode* copy = description_root->Clone();
        MakeTreeSafe(copy);
        section->LinkEndChild(copy);
      }
    } else {
      section->LinkEndChild(new TiXmlText(kHwArchMissing));
    }
  }

  if (hw_items) {
    auto* section = new TiXmlElement("hw_items");
    root->LinkEndChild(section);
    // Pre-order: the element of the last node seen at each depth is the
    // parent of the next node one level deeper.
    std::vector<TiXmlElement*> open;
    summary_.ForEachPreOrder([&](const HardwareSummaryTree::Node& node, int depth) {
      open.resize(static_cast<size_t>(depth));
      TiXmlNode* parent = depth == 0 ? static_cast<TiXmlNode*>(section) : open.back();
      open.push_back(AddHwItem(node.info, parent));
    });
  }

  document_.LinkEndChild(root);
}
