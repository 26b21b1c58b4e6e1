#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine (run as root).
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ pkg-config
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libpcre2-dev libsodium-dev
  libarchive-dev libicu-dev libfmt-dev libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  python3 git ca-certificates
  clang-16 libclang-rt-16-dev  # the fuzz targets (libFuzzer)
  mold  # the linker of every build (much faster than ld on the sanitizer test programs)
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
command -v go >/dev/null 2>&1 || [ -x /usr/local/go/bin/go ] || missing+=(golang-go)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}" >&2
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
