// Length of the long test loops: campaigns, mutation loops, every-cut runs.
//
// Under CTest these loops run a short deterministic form that still reaches
// every kind of case once. KV_SOAK=<n> (project-wide) asks every such loop
// for its full form, repeated n times where it has repetitions; a folder's own
// option (for example KV_FFS_SOAK) asks the same of that folder's loops only.
// Neither is ever set by CTest.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace kvtest {

// The number an environment variable holds, fallback when unset or empty.
inline uint64_t SoakEnvNumber(const char* name, uint64_t fallback = 0) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

// Soak rounds asked for: KV_SOAK, or the folder's own option when that asks
// for more. 0 means the short CTest form.
inline uint64_t SoakRounds(const char* folder_option = nullptr) {
  const uint64_t all = SoakEnvNumber("KV_SOAK");
  const uint64_t own = folder_option != nullptr ? SoakEnvNumber(folder_option) : 0;
  return all > own ? all : own;
}

inline bool Soaking(const char* folder_option = nullptr) {
  return SoakRounds(folder_option) != 0;
}

// `short_form` under CTest, `full_form` times the soak rounds when soaking.
inline uint64_t SoakCount(uint64_t short_form, uint64_t full_form,
                          const char* folder_option = nullptr) {
  const uint64_t rounds = SoakRounds(folder_option);
  return rounds == 0 ? short_form : full_form * rounds;
}

}  // namespace kvtest
