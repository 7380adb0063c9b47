#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing kvADM need.
# Quick when everything is present: apt-get runs only for missing packages.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpugixml-dev libtinyxml-dev zlib1g-dev libzip-dev liblcms2-dev liblcms2-utils colord-data
  libiniparser-dev libusb-1.0-0-dev libcurl4-openssl-dev libtiff-dev libtiff-tools
  libopencv-core-dev libopencv-imgproc-dev
  lshw pciutils python3 file libxml2-utils zip unzip binutils srecord diffutils
  clang libclang-rt-dev lld
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
