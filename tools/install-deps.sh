#!/usr/bin/env bash
# Installs the build's tools and libraries from Debian's packages when they are missing; does nothing otherwise.
# With the argument `fuzz`, also clang and its fuzzer runtime for the fuzz build.
set -euo pipefail
need=()
if [ "${1:-}" = fuzz ]; then
  command -v clang++ >/dev/null || need+=(clang)
  compgen -G '/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null || need+=(clang libclang-rt-14-dev)
fi
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v python3 >/dev/null || need+=(python3)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The rig reads and writes WAV files through libsndfile (found with pkg-config); sox is for a
# person who wants to listen to or measure them, no build or test needs it.
command -v pkg-config >/dev/null || need+=(pkg-config)
[ -f /usr/include/sndfile.h ] || need+=(libsndfile1-dev)
command -v sox >/dev/null || need+=(sox)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${need[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi
