# Shared by the scripts: the Debian packages the project needs, installed only
# when something is missing, and the build folder.
# shellcheck shell=bash

MORVIX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
MORVIX_BUILD="${MORVIX_BUILD:-$MORVIX_ROOT/build}"

MORVIX_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-translations-l10n libcurl4-openssl-dev libssl-dev libsqlite3-dev libcpp-httplib-dev
  libgtest-dev libbenchmark-dev libboost-dev libcli11-dev nlohmann-json3-dev libcsv-dev
  fonts-noto-cjk xvfb xauth curl
  chromium chromium-driver python3-selenium python3-pytest
  scdoc bash-completion appstream desktop-file-utils
)

# The toolchains the generated programs (codegen/) are run with in the
# tests: scripts/test (and so CI) installs them, scripts/demo does not. The
# shell programs need only bash, curl, coreutils and iconv, there already.
MORVIX_CODEGEN_PACKAGES=(nodejs default-jdk-headless golang-go php-cli php-curl)

# What scripts/fuzz (and so CI) needs on top: clang and libFuzzer.
MORVIX_FUZZ_PACKAGES=(clang libfuzzer-14-dev libclang-rt-14-dev)

morvix_install_missing() {
  local missing=() p
  for p in "${MORVIX_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; return 1; }
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

morvix_build() {
  cmake -S "$MORVIX_ROOT" -B "$MORVIX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$MORVIX_BUILD"
}
