// The built-in issue texts and the cursor that reads them.
#include "app/issue_table.h"

#include <cstring>
#include <iterator>

// Expands each KV_ISSUE row of the .def file into one IssueDefinition. The arguments after the
// description fill solution_ids from the front, and slots a row leaves out become 0, which
// GetSolution takes as no solution.
const IssueDefinition IssueDefinitions[] = {
#define KV_ISSUE(id, title, description, ...) {id, title, description, {__VA_ARGS__}},
#include "app/issue_definitions.def"
#undef KV_ISSUE
};
const size_t kIssueDefinitionCount = std::size(IssueDefinitions);
// Adding or removing a row stops the build until this count is changed too.
static_assert(std::size(IssueDefinitions) == 60, "issue_definitions.def must hold 60 rows");

const IssueSolution IssueSolutions[] = {
#define KV_SOLUTION(id, text, flags) {id, text, flags},
#include "app/issue_solutions.def"
#undef KV_SOLUTION
};
const size_t kIssueSolutionCount = std::size(IssueSolutions);
static_assert(std::size(IssueSolutions) == 6, "issue_solutions.def must hold 6 rows");

namespace {

// Must match the length of IssueDefinition::solution_ids, since GetSolution indexes that array
// with any n below it.
constexpr int32_t kSolutionSlots = 10;

// Shorter text is padded with zeros: "abc" with length 8 writes three characters and five zeros.
// True says only that destination was not null.
[[nodiscard]] bool CopyBounded(char* destination, size_t length, const char* text) {
  if (destination == nullptr) return false;
  strncpy(destination, text, length);
  return true;
}

}  // namespace

bool IssueTable::FindById(int32_t id) {
  // Cleared before the search, so after a miss GetTitle and GetText refuse.
  found_ = 0;
  for (size_t i = 0; i < kIssueDefinitionCount; ++i) {
    if (IssueDefinitions[i].id == id) {
      index_ = static_cast<int32_t>(i);
      found_ = 1;
      return true;
    }
  }
  return false;
}

bool IssueTable::GetTitle(char* destination, size_t length) const {
  if (found_ == 0) return false;
  return CopyBounded(destination, length, IssueDefinitions[index_].title);
}

bool IssueTable::GetText(char* destination, size_t length) const {
  if (found_ == 0) return false;
  return CopyBounded(destination, length, IssueDefinitions[index_].description);
}

bool IssueTable::GetSolution(int32_t n, char* destination, size_t length) const {
  if (n < 0 || n >= kSolutionSlots) return false;
  int32_t solution_id = IssueDefinitions[index_].solution_ids[n];
  if (solution_id == 0) return false;
  // Solutions are matched by id, not by position in the table.
  for (size_t i = 0; i < kIssueSolutionCount; ++i) {
    if (IssueSolutions[i].id == solution_id) {
      return CopyBounded(destination, length, IssueSolutions[i].text);
    }
  }
  return false;
}
