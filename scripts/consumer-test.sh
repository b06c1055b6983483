#!/usr/bin/env bash
# The installed package as an application sees it. For each preset (the
# arguments, or linux, linux-release and win32): build the library, install
# it into a scratch prefix, build the consumer project of tests/consumer
# (the demo's source, examples/demo.cpp) against that prefix alone, and run
# it (the win32 build under wine, with the installed DLLs on its path). On
# Linux the consumer is also built from the pkg-config file, and the
# installed inspector is run once.
#
# The library builds stay in build/consumer-<preset> for the next run; the
# prefix and the consumer build are made afresh each time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# One preset, in a process of its own: any failing step ends it.
one_preset() {
  local preset=$1
  local libbuild=$root/build/consumer-$preset
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/qorvmail-consumer.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  local prefix=$scratch/prefix
  local log=$scratch/build.log

  step() { echo "  [$preset] $*"; }
  quiet() {
    if ! "$@" >"$log" 2>&1; then
      tail -n 40 "$log" >&2
      echo "  [$preset] failed: $*" >&2
      return 1
    fi
  }

  step "library: configure, build, install into a scratch prefix"
  quiet cmake --preset "$preset" -B "$libbuild" \
    -DQORVMAIL_BUILD_TESTS=OFF -DQORVMAIL_BUILD_EXAMPLES=OFF
  quiet cmake --build "$libbuild" -j8
  quiet cmake --install "$libbuild" --prefix "$prefix"

  local consumer_args=(-S "$root/tests/consumer" -B "$scratch/consumer"
    -DCMAKE_BUILD_TYPE=Release)
  local sanitize=()
  case "$preset" in
    win32)
      # The toolchain confines package searches to the mingw root: name the
      # package's folder instead of a prefix.
      consumer_args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
        -DQORVMail_DIR="$prefix/lib/cmake/QORVMail")
      ;;
    *)
      consumer_args+=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_PREFIX_PATH="$prefix")
      # The linux preset's libraries carry the sanitizers, whose runtimes
      # every program that loads them needs.
      if [[ $preset == linux ]]; then
        sanitize=(-fsanitize=address,undefined)
      fi
      ;;
  esac

  step "consumer: find_package(QORVMail CONFIG), build"
  quiet cmake "${consumer_args[@]}"
  quiet cmake --build "$scratch/consumer"

  step "consumer: run"
  case "$preset" in
    win32)
      local wineprefix=$libbuild/wineprefix
      quiet sh "$root/cmake/wine-env.sh" start "$wineprefix"
      local status=0
      local wine_env=(sh "$root/cmake/wine-env.sh")
      WINEPATH="$("${wine_env[@]}" winpath "$wineprefix" "$prefix/bin")" \
        quiet "${wine_env[@]}" run "$wineprefix" \
        "$scratch/consumer/consumer.exe" </dev/null || status=$?
      step "inspector: run from the prefix"
      "${wine_env[@]}" run "$wineprefix" "$prefix/bin/qorvmail-inspect.exe" \
        --reg "$root/tests/blockinfo/data/reg-example.hex" </dev/null |
        grep -q '^accepted' || status=1
      sh "$root/cmake/wine-env.sh" stop "$wineprefix"
      return "$status"
      ;;
    *)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        quiet "$scratch/consumer/consumer"

      step "consumer: build from pkg-config, run"
      local flags version major minor patch
      flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" \
        pkg-config --cflags --libs qorvmail)
      version=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" \
        pkg-config --modversion qorvmail)
      IFS=. read -r major minor patch <<<"$version"
      # shellcheck disable=SC2086 # the flags are words
      quiet g++ -std=c++17 "${sanitize[@]}" "$root/examples/demo.cpp" \
        -DPACKAGE_VERSION_MAJOR="$major" -DPACKAGE_VERSION_MINOR="$minor" \
        -DPACKAGE_VERSION_PATCH="$patch" \
        -o "$scratch/consumer-pc" $flags -Wl,-rpath,"$prefix/lib"
      quiet "$scratch/consumer-pc"

      step "inspector: run from the prefix"
      "$prefix/bin/qorvmail-inspect" --reg \
        "$root/tests/blockinfo/data/reg-example.hex" | grep -q '^accepted'
      ;;
  esac
}

if [[ ${1:-} == --one ]]; then
  one_preset "$2"
  exit
fi

presets=("$@")
if ((${#presets[@]} == 0)); then
  presets=(linux linux-release win32)
fi

passed=() failed=()
for preset in "${presets[@]}"; do
  echo "=== consumer test: $preset"
  if bash "$0" --one "$preset"; then
    passed+=("$preset")
    echo "=== consumer test: $preset: PASS"
  else
    failed+=("$preset")
    echo "=== consumer test: $preset: FAIL"
  fi
done

echo "consumer test: passed: ${passed[*]:-none}; failed: ${failed[*]:-none}"
if ((${#failed[@]})); then
  echo "consumer test: FAIL"
  exit 1
fi
echo "consumer test: PASS"
