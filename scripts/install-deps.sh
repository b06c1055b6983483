#!/usr/bin/env bash
# Installs what the builds and tests need on a Debian 12 machine, as root:
# the Linux toolchain, GoogleTest and Asio, mingw-w64 (i686) with wine32
# for the Windows build, Google Benchmark and the benchmarks' peers
# (FlatBuffers, Protocol Buffers, Cap'n Proto), ZeroMQ, nng and gRPC for
# the exchange's benchmark, and a Shift_JIS locale for the code-page
# tests. Does nothing that is already done.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

for pkg in g++ cmake make googletest libgtest-dev libasio-dev g++-mingw-w64-i686 \
           wine wine32:i386 locales python3 clang-format clang-tidy pkgconf \
           clang libclang-rt-14-dev g++-multilib gcovr valgrind \
           libbenchmark-dev libflatbuffers-dev flatbuffers-compiler \
           libprotobuf-dev protobuf-compiler libcapnp-dev capnproto libzmq3-dev \
           libnng-dev libgrpc++-dev protobuf-compiler-grpc; do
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
if ! locale -a 2>/dev/null | grep -qix 'ja_JP.sjis'; then
  localedef -i ja_JP -f SHIFT_JIS ja_JP.SJIS --no-warnings=ascii
fi
