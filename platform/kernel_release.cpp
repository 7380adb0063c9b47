// The kernel release and the zero-copy rules (see the header).
#include "platform/kernel_release.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr long kZeroCopyBase[3] = {4, 9, 139};

}  // namespace

int KvKernelReleaseNumbers(const char* release, long numbers[3]) {
  if (release == nullptr) return 0;
  const char* p = release;
  int count = 0;
  while (count < 3) {
    char* end = nullptr;
    const long value = std::strtol(p, &end, 10);
    // strtol consumed nothing, so no number starts here; an empty text therefore gives a count of
    // 0.
    if (end == p) break;
    numbers[count++] = value;
    if (*end != '.' && *end != '-') break;
    p = end + 1;
  }
  return count;
}

bool USB_KernelAllowsZeroCopy(const char* release) {
  long numbers[3] = {};
  const int count = KvKernelReleaseNumbers(release, numbers);
  for (int i = 0; i < count; ++i) {
    // One larger number is enough, whatever stands before it: 5.4.0 passes because 5 > 4, and
    // 4.4.200 passes because 200 > 139.
    if (numbers[i] > kZeroCopyBase[i]) return true;
  }
  return false;
}

bool KvKernelReleaseNewerThan4_9_139(const char* release) {
  long numbers[3] = {};
  if (KvKernelReleaseNumbers(release, numbers) == 0) return false;
  for (int i = 0; i < 3; ++i) {
    // The first number that differs decides: 4.14.0 is newer since 14 > 9, while 4.4.200 is not
    // since 4 < 9.
    if (numbers[i] != kZeroCopyBase[i]) return numbers[i] > kZeroCopyBase[i];
  }
  return false;
}

bool KvReadKernelRelease(char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  struct utsname name;
  if (uname(&name) != 0) return false;
  // A release longer than the buffer is cut and terminated, and the answer is still true.
  std::snprintf(out, capacity, "%s", name.release);
  return true;
}
