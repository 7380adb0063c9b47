// The built-in texts of every issue kvADM can report: 60 issue definitions
// (title, description, up to ten solution ids) and 6 solutions, kept as data
// in issue_definitions.def and issue_solutions.def.
#pragma once

#include <cstddef>
#include <cstdint>

struct IssueDefinition {
  int32_t id;
  const char* title;
  const char* description;
  int32_t solution_ids[10];
};

struct IssueSolution {
  int32_t id;
  const char* text;
  int32_t flags;
};

extern const IssueDefinition IssueDefinitions[];
extern const size_t kIssueDefinitionCount;  // 60
extern const IssueSolution IssueSolutions[];
extern const size_t kIssueSolutionCount;  // 6

// A cursor over the definitions.
class IssueTable {
 public:
  void Reset() {
    index_ = 0;
    found_ = 0;
  }
  // Selects the first row with that id; false (nothing selected) when none.
  [[nodiscard]] bool FindById(int32_t id);
  // Bounded copies (strncpy: no terminator added when the text fills the
  // length) of the selected row's title and description; false when no row
  // is selected.
  [[nodiscard]] bool GetTitle(char* destination, size_t length) const;
  [[nodiscard]] bool GetText(char* destination, size_t length) const;
  // The text of the n-th (0 to 9) solution of the selected row; false when
  // n >= 10, the slot is 0 or no solution has that id.
  [[nodiscard]] bool GetSolution(int32_t n, char* destination, size_t length) const;

 private:
  int32_t index_ = 0;
  int32_t found_ = 0;
};
