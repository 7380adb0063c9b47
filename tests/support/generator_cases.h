// Runs one of the build's table generators (tools/*.py) on many broken
// inputs in one interpreter: each case gets a folder of its own for its
// files and an argument list; Run() starts tools/run_generator_cases.py
// once and answers, per case, the exit status and the texts the generator
// wrote to its standard error and output, as a run of its own would have.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kvtest {

// What one run of a generator did.
struct GeneratorOutcome {
  int status = -1;      // exit status; -1 when the case did not run
  std::string errors;   // its standard error
  std::string printed;  // its standard output
};

// The lines of a project file (without their line ends), to edit a copy.
inline std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines joined into a file's text, each ended by a line end.
inline std::string JoinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Expects the case refused: exit status 1 and the message in its errors;
// label names the case in a failure.
inline void ExpectRefused(const GeneratorOutcome& outcome, const std::string& message,
                          const std::string& label) {
  EXPECT_EQ(1, outcome.status) << label << ": " << outcome.errors;
  EXPECT_NE(std::string::npos, outcome.errors.find(message)) << label << ": " << outcome.errors;
}

class GeneratorCases {
 public:
  // One case: its own folder and the generator's arguments.
  class Case {
   public:
    explicit Case(std::filesystem::path folder) : folder_(std::move(folder)) {
      std::filesystem::create_directories(folder_);
    }
    const std::filesystem::path& folder() const { return folder_; }
    // Full path of a file in the case's folder (the file need not exist).
    std::string Path(const std::string& name) const { return (folder_ / name).string(); }
    // Writes a file into the case's folder and returns its full path.
    std::string File(const std::string& name, const std::string& content) const {
      const std::string file = Path(name);
      std::ofstream out(file, std::ios::binary);
      out << content;
      if (!out) throw std::runtime_error("cannot write " + file);
      return file;
    }
    Case& Arguments(std::vector<std::string> arguments) {
      arguments_ = std::move(arguments);
      return *this;
    }
    const std::vector<std::string>& arguments() const { return arguments_; }

   private:
    std::filesystem::path folder_;
    std::vector<std::string> arguments_;
  };

  // python: the interpreter the build runs the generators with;
  // generator: the generator's script in the project's tools folder.
  GeneratorCases(std::string python, std::string generator,
                 const std::string& prefix = "generator_cases")
      : python_(std::move(python)), generator_(std::move(generator)), folder_(prefix) {}

  // A new case with an empty folder; the reference stays valid.
  Case& Add(std::vector<std::string> arguments = {}) {
    cases_.emplace_back(folder_.path() / ("case" + std::to_string(cases_.size())));
    return cases_.back().Arguments(std::move(arguments));
  }
  size_t size() const { return cases_.size(); }
  Case& operator[](size_t index) { return cases_.at(index); }

  // Runs every case in one interpreter, in the order they were added. A
  // case without an answer (the driver failed) keeps status -1 and carries
  // the driver's own error output.
  std::vector<GeneratorOutcome> Run() const {
    const std::string cases = folder_.Path("cases.jsonl");
    const std::string results = folder_.Path("results.jsonl");
    const std::string driver_errors = folder_.Path("driver.err");
    {
      std::ofstream out(cases, std::ios::binary);
      for (const Case& c : cases_) {
        out << "[";
        for (size_t i = 0; i < c.arguments().size(); ++i) {
          out << (i != 0 ? ", " : "") << JsonText(c.arguments()[i]);
        }
        out << "]\n";
      }
    }
    std::filesystem::remove(results);
    const std::string command = Quoted(python_) + " " + Quoted(DriverOf(generator_)) + " " +
                                Quoted(generator_) + " " + Quoted(cases) + " " +
                                Quoted(results) + " 2>" + Quoted(driver_errors);
    const int status = std::system(command.c_str());
    std::vector<GeneratorOutcome> outcomes(cases_.size());
    std::ifstream in(results, std::ios::binary);
    size_t answered = 0;
    for (std::string line; std::getline(in, line) && answered < outcomes.size();) {
      if (!ParseResult(line, &outcomes[answered])) break;
      ++answered;
    }
    if (answered < outcomes.size()) {
      std::ifstream err(driver_errors, std::ios::binary);
      std::stringstream text;
      text << err.rdbuf();
      const std::string why = "run_generator_cases.py answered " + std::to_string(answered) +
                              " of " + std::to_string(outcomes.size()) + " cases (status " +
                              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                              "): " + text.str();
      for (size_t i = answered; i < outcomes.size(); ++i) outcomes[i].errors = why;
    }
    return outcomes;
  }

  // The driver beside the generator in the tools folder.
  static std::string DriverOf(const std::string& generator) {
    return (std::filesystem::path(generator).parent_path() / "run_generator_cases.py").string();
  }

 private:
  static std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }

  static std::string JsonText(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string json = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        json += '\\';
        json += static_cast<char>(c);
      } else if (c < 0x20) {
        json += "\\u00";
        json += kHex[c >> 4];
        json += kHex[c & 15];
      } else {
        json += static_cast<char>(c);
      }
    }
    return json + "\"";
  }

  // Reads one result line: a flat object of texts and whole numbers.
  static bool ParseResult(const std::string& line, GeneratorOutcome* outcome) {
    size_t at = 0;
    auto skip = [&] {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    };
    auto expect = [&](char c) {
      skip();
      if (at >= line.size() || line[at] != c) return false;
      ++at;
      return true;
    };
    bool has_status = false;
    if (!expect('{')) return false;
    for (;;) {
      std::string key;
      if (!ReadText(line, &at, &key) || !expect(':')) return false;
      skip();
      if (at < line.size() && line[at] == '"') {
        std::string value;
        if (!ReadText(line, &at, &value)) return false;
        if (key == "stderr") outcome->errors = value;
        if (key == "stdout") outcome->printed = value;
      } else {
        size_t used = 0;
        long value = 0;
        try {
          value = std::stol(line.substr(at), &used);
        } catch (const std::exception&) {
          return false;
        }
        at += used;
        if (key == "status") {
          outcome->status = static_cast<int>(value);
          has_status = true;
        }
      }
      skip();
      if (at < line.size() && line[at] == ',') {
        ++at;
        continue;
      }
      return expect('}') && has_status;
    }
  }

  // Reads a JSON text at *at (after blanks) into UTF-8.
  static bool ReadText(const std::string& line, size_t* at, std::string* text) {
    while (*at < line.size() && line[*at] == ' ') ++*at;
    if (*at >= line.size() || line[*at] != '"') return false;
    ++*at;
    auto hex4 = [&](uint32_t* value) {
      if (*at + 4 > line.size()) return false;
      *value = 0;
      for (int i = 0; i < 4; ++i) {
        const char c = line[(*at)++];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return false;
        *value = *value * 16 + static_cast<uint32_t>(digit);
      }
      return true;
    };
    while (*at < line.size()) {
      const char c = line[(*at)++];
      if (c == '"') return true;
      if (c != '\\') {
        *text += c;
        continue;
      }
      if (*at >= line.size()) return false;
      const char escaped = line[(*at)++];
      switch (escaped) {
        case 'n': *text += '\n'; break;
        case 't': *text += '\t'; break;
        case 'r': *text += '\r'; break;
        case 'b': *text += '\b'; break;
        case 'f': *text += '\f'; break;
        case 'u': {
          uint32_t code = 0;
          if (!hex4(&code)) return false;
          // A surrogate pair makes one character; a lone half is kept as is.
          if (code >= 0xD800 && code < 0xDC00 && *at + 6 <= line.size() && line[*at] == '\\' &&
              line[*at + 1] == 'u') {
            const size_t back = *at;
            *at += 2;
            uint32_t low = 0;
            if (hex4(&low) && low >= 0xDC00 && low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              *at = back;
            }
          }
          AppendUtf8(code, text);
          break;
        }
        default: *text += escaped; break;  // \" \\ \/
      }
    }
    return false;
  }

  static void AppendUtf8(uint32_t code, std::string* text) {
    if (code < 0x80) {
      *text += static_cast<char>(code);
    } else if (code < 0x800) {
      *text += static_cast<char>(0xC0 | (code >> 6));
      *text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *text += static_cast<char>(0xE0 | (code >> 12));
      *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *text += static_cast<char>(0xF0 | (code >> 18));
      *text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string python_;
  std::string generator_;
  TempDir folder_;
  std::deque<Case> cases_;
};

}  // namespace kvtest
