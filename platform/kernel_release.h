// The running kernel's release and the rules that decide from it whether USB
// transfer memory may be taken from the device (zero-copy). Both rules read
// the release's first three numbers, split at '.' and '-'.
#pragma once

#include <cstddef>

// Reads up to three leading numbers of a release ("5.4.0-42" gives 5, 4,
// 0); answers how many were read. Reading stops at the first place that is
// not a number, and after a number not followed by '.' or '-'.
[[nodiscard]] int KvKernelReleaseNumbers(const char* release, long numbers[3]);

// The camera back-end's rule: any of the first three numbers above its
// counterpart in 4.9.139.
[[nodiscard]] bool USB_KernelAllowsZeroCopy(const char* release);

// The legacy cameras' rule: the release is newer than 4.9.139 (the three
// numbers compared in order; missing numbers count as 0).
[[nodiscard]] bool KvKernelReleaseNewerThan4_9_139(const char* release);

// The running kernel's release (uname); false when it cannot be read.
[[nodiscard]] bool KvReadKernelRelease(char* out, size_t capacity);
