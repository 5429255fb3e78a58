#!/usr/bin/env bash
# Installs every Debian package the build, tests, benchmarks and fuzzers need.
# Non-interactive and idempotent: packages already present are not fetched again.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config clang libclang-rt-14-dev lld
  git ca-certificates
  # test and benchmark frameworks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # namespaces for isolated tests
  util-linux iproute2 procps
  # libraries of the system
  zlib1g-dev libssl-dev libcurl4-openssl-dev libsystemd-dev libudev-dev
  libevdev-dev libevent-dev libgps-dev libasound2-dev libwpa-client-dev
  # stand-ins: encoders and readers of our streams
  libx264-dev libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
  libturbojpeg0-dev ffmpeg
  # XML references
  libxml2-dev libxml2-utils libpugixml-dev libexpat1-dev
  # real peers for tests
  stunnel4 gpsd gpsd-clients python3 python3-pyftpdlib busybox runit zip unzip
  # the access point's configuration parser and wpa_passphrase
  hostapd wpasupplicant
  # reference digests (SD-card password); certificates and the TLS upload
  # server of the tunnel test
  openssl
  # reference of the file-transfer benchmarks
  curl
  # reference of the device-database benchmark
  libsqlite3-dev
  # the PPS kernel module: Debian's 6.1 kernel headers and kbuild, modinfo
  linux-headers-amd64 kmod
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# keep package scripts from starting daemons (gpsd, stunnel) on this machine
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  made_policy=1
fi
trap '[ $made_policy -eq 1 ] && $SUDO rm -f "$policy"' EXIT

echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
