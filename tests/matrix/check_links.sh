#!/usr/bin/env bash
# The camera matrix reaches the product only through libkvapi.so: the
# program loads the library, and no entry point, enumerator or layer of the
# product is defined in the program itself (a copy linked in from a static
# library would be).
set -euo pipefail
program="$1"
# Read ldd's whole answer first: grep -q stops reading at the first match,
# and under pipefail the SIGPIPE that ldd may then get would fail the check.
libraries=$(ldd "$program")
if ! grep -q 'libkvapi\.so' <<<"$libraries"; then
  echo "$program does not load libkvapi.so"
  exit 1
fi
copies=$(nm --defined-only --demangle "$program" |
  grep -E ' [TtWw] (kvOpenDevice|kvGetImage|kv3API_OpenDevice|EAL_IF_PCIe::|EAL_IF_USB::|EAL_IF_U3V::|DAL_PCIe_Fill_Handlers|SAL_Common_Fill_Handlers|CAL_InitContext|ztOpenCamera|GetModelIDFromAnySn)' || true)
if [ -n "$copies" ]; then
  echo "product code linked into $program:"
  echo "$copies"
  exit 1
fi
echo "$program links the product only through libkvapi.so"
