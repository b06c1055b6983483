#!/usr/bin/env bash
# Installs what the builds need on a Debian 12 machine, as root, by need:
#
#   scripts/install-deps.sh demo   what scripts/demo.sh needs: the Linux
#                                  toolchain, Asio, nlohmann-json and
#                                  OpenSSL's libcrypto, and mingw-w64
#                                  (i686) with wine32 for the Windows build
#   scripts/install-deps.sh [all]  that, and what the test command needs:
#                                  GoogleTest, clang with its sanitizer and
#                                  fuzzer runtimes, 32-bit libcrypto for
#                                  the -m32 builds, the hygiene tools,
#                                  valgrind, gcovr, lintian, hardening-check
#                                  (devscripts) and the packaging tools,
#                                  Google Benchmark and
#                                  the benchmarks' peers (FlatBuffers,
#                                  Protocol Buffers, Cap'n Proto, ZeroMQ,
#                                  nng, gRPC),
#                                  doxygen for the API reference, tshark
#                                  for the monitor's dissector, and a
#                                  Shift_JIS locale for the code-page tests
#
# Does nothing that is already done.
set -euo pipefail

what=${1:-all}
demo=(g++ cmake make libasio-dev nlohmann-json3-dev libssl-dev
  g++-mingw-w64-i686 wine wine32:i386)
tests=(git googletest libgtest-dev python3 locales pkgconf clang-format
  clang-tidy clang libclang-rt-14-dev g++-multilib libssl-dev:i386 gcovr valgrind
  groff-base man-db lintian devscripts dpkg-dev file
  libbenchmark-dev libflatbuffers-dev flatbuffers-compiler libprotobuf-dev
  protobuf-compiler libcapnp-dev capnproto libzmq3-dev libnng-dev libgrpc++-dev
  protobuf-compiler-grpc doxygen tshark)
case $what in
  demo) wanted=("${demo[@]}") ;;
  all) wanted=("${demo[@]}" "${tests[@]}") ;;
  *)
    echo "usage: install-deps.sh [demo|all]" >&2
    exit 2
    ;;
esac

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

for pkg in "${wanted[@]}"; do
  have "$pkg" || need+=("$pkg")
done

if ((${#need[@]})); then
  if [[ " ${need[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# A double-byte locale, generated system-wide (LOCPATH makes newlocale leak).
if [[ $what == all ]] && ! locale -a 2>/dev/null | grep -qix 'ja_JP.sjis'; then
  localedef -i ja_JP -f SHIFT_JIS ja_JP.SJIS --no-warnings=ascii
fi
