#!/usr/bin/env bash
# Installs the Debian packages the build needs, asking apt only for what is missing.
# Usage: scripts/bootstrap.sh [--windows] [--fuzz]
#   --windows adds the mingw-w64 cross toolchain and Wine; --fuzz adds clang 19 with libFuzzer and
#   its symbolizer. (The sanitizer builds need only g++.) simdjson and RapidJSON are the transcript
#   benchmark's baselines only; a build without them leaves that one benchmark out.
set -euo pipefail

packages=(cmake ninja-build g++ nlohmann-json3-dev libtomlplusplus-dev libgtest-dev libgmock-dev
          libbenchmark-dev libsimdjson-dev rapidjson-dev)
for arg in "$@"; do
  case "$arg" in
    --windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64 googletest) ;;
    --fuzz) packages+=(clang-19 libclang-rt-19-dev llvm-19) ;;
    *)
      echo "bootstrap: unknown option '$arg'" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
echo "bootstrap: installing ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
