#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running libkelvane need.
# Idempotent: packages already installed are left alone. Run as root (or with sudo).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libusb-1.0-0-dev qt6-base-dev
  umockdev libumockdev-dev libglib2.0-dev usbutils
  googletest libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev valgrind
  libcli11-dev nlohmann-json3-dev libpng-dev libplplot-dev plplot-driver-cairo
  libhdf5-dev zlib1g-dev libeigen3-dev
  help2man dpkg-dev fakeroot file lintian
  python3 python3-numpy python3-pytest python3-matplotlib python3-h5py python3-silx hdf5-tools gdb
  python3-venv python3-pip python3-setuptools python3-wheel
  chromium chromium-driver python3-selenium python3-websockets openssl
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good python3-gst-1.0 gir1.2-gst-plugins-base-1.0 python3-pil
  python3-tango tango-db mariadb-server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run as root, e.g. sudo $0" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
