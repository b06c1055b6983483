#!/usr/bin/env bash
# shellcheck disable=SC2054 # the compilers' flags hold commas
# The installed package as an application sees it. For each preset (the
# arguments, or linux, linux-release and win32):
#   - configure the library with tests off (win32 then needs no wine),
#     build it and install it into a scratch prefix;
#   - build the consumer project of tests/consumer (the demo's source,
#     examples/demo.cpp, and helpers.cpp, with the helpers of the public
#     headers) against that prefix alone, as C++11, and run both (the
#     win32 build under wine, from its own folder, where
#     qorvmail_copy_runtime_dlls put the DLLs);
#   - build the example between processes (examples/exchange, a symbol
#     table and a source) against the prefix alone, with find_package and
#     with pkg-config, and run the pair (examples/exchange/run.sh);
#   - run the installed inspector (--help, and one block), and the
#     installed programs of the main job (scripts/job.sh);
#   - for the release presets, check that the installed binaries carry no
#     debug sections (linux-release: and that hardening-check passes each,
#     library and program), and make the packages with cpack: linux-release
#     a .tar.gz, from which the consumer is built and run again, and three
#     .deb (runtime, development, tools), each clean under lintian
#     --pedantic, the runtime's symbols file matching its libraries; win32 a .zip
#     with the runtime DLLs beside the library and their notices; every
#     package with the licence and a copyright file;
#   - build the consumer from pkg-config as well (win32: with mingw, run
#     under wine), and (for linux-release) check find_package's components
#     on an installation of some of them.
#
# The library builds stay in build/consumer-<preset> for the next run; the
# prefixes and the consumer builds are made afresh each time.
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
  fail() {
    echo "  [$preset] failed: $*" >&2
    return 1
  }
  quiet() {
    if ! "$@" >"$log" 2>&1; then
      tail -n 40 "$log" >&2
      fail "$*"
    fi
  }

  step "library: configure with tests off, build, install into a scratch prefix"
  quiet cmake --preset "$preset" -B "$libbuild" \
    -DQORVMAIL_BUILD_TESTS=OFF -DQORVMAIL_BUILD_EXAMPLES=OFF
  if grep -q '^QORV_WINE' "$libbuild/CMakeCache.txt"; then
    fail "configuring without tests looked for wine"
  fi
  quiet cmake --build "$libbuild" -j8
  quiet cmake --install "$libbuild" --prefix "$prefix"
  # Where the libraries went: lib, or lib/<multiarch> on Debian.
  local libdir
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$libbuild/CMakeCache.txt")
  [[ -n $libdir && -d $prefix/$libdir ]] || fail "no library folder ($libdir)"

  # Runs a Windows program under wine in the library build's prefix, made
  # here (the build itself never starts wine). No search path is set.
  wineprefix=$libbuild/wineprefix
  wine_run() {
    sh "$root/cmake/wine-env.sh" run "$wineprefix" "$@" </dev/null
  }
  if [[ $preset == win32 ]]; then
    quiet sh "$root/cmake/wine-env.sh" start "$wineprefix"
    trap 'sh "$root/cmake/wine-env.sh" stop "$wineprefix"; rm -rf "$scratch"' EXIT
  fi

  # build_consumer PREFIX DIR [SOURCE]: the consumer project (or the
  # project in SOURCE) against PREFIX, in DIR.
  build_consumer() {
    local args=(-S "${3:-$root/tests/consumer}" -B "$2"
      -DCMAKE_BUILD_TYPE=Release)
    case "$preset" in
      win32)
        # The toolchain confines package searches to the mingw root: name
        # the package's folder instead of a prefix; and use
        # the toolchain file that the package installs beside itself.
        args+=(-DCMAKE_TOOLCHAIN_FILE="$1/lib/cmake/QORVMail/mingw-i686.cmake"
          -DQORVMail_DIR="$1/lib/cmake/QORVMail")
        ;;
      *) args+=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_PREFIX_PATH="$1") ;;
    esac
    quiet cmake "${args[@]}"
    quiet cmake --build "$2"
  }
  # run_consumer DIR: the consumer and the helpers' program built in DIR.
  run_consumer() {
    local program
    for program in consumer helpers; do
      if [[ $preset == win32 ]]; then
        wine_run "$1/$program.exe" || return 1
      else
        # The linux preset's libraries carry the sanitizers.
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$1/$program" ||
          return 1
      fi
    done
  }
  # inspect ARGS...: the installed inspector.
  inspect() {
    if [[ $preset == win32 ]]; then
      wine_run "$prefix/bin/qorvmail-inspect.exe" "$@"
    else
      "$prefix/bin/qorvmail-inspect" "$@"
    fi
  }

  step "consumer: find_package(QORVMail CONFIG), build, run"
  build_consumer "$prefix" "$scratch/consumer"
  run_consumer "$scratch/consumer" >"$log" 2>&1 || {
    cat "$log"
    fail "the consumer"
  }

  # run_example DIR: the example between processes, built in DIR.
  run_example() {
    if [[ $preset == win32 ]]; then
      quiet bash "$root/examples/exchange/run.sh" win32 "$1" "$wineprefix"
    else
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        quiet bash "$root/examples/exchange/run.sh" linux "$1"
    fi
  }

  step "example between processes: find_package(QORVMail CONFIG), build, run"
  build_consumer "$prefix" "$scratch/example" "$root/examples/exchange"
  run_example "$scratch/example"

  step "inspector: --help, and a block, from the prefix"
  inspect --help >"$log" || fail "qorvmail-inspect --help exits $?"
  grep -q '^usage: qorvmail-inspect' "$log" || fail "qorvmail-inspect --help"
  inspect --reg "$root/tests/blockinfo/data/reg-example.hex" |
    grep -q '^accepted' || fail "qorvmail-inspect on a block"

  step "main job: the installed programs, from the prefix"
  if [[ $preset == win32 ]]; then
    quiet bash "$root/scripts/job.sh" win32 "$prefix/bin" "$wineprefix" ||
      fail "the main job over a named pipe"
  else
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      quiet bash "$root/scripts/job.sh" linux "$prefix/bin" ||
      fail "the main job over a socket"
  fi

  if [[ $preset != linux ]]; then
    step "release binaries: no debug sections"
    # Each binary by name: a search that found none would pass.
    local objdump=objdump binaries headers binary
    if [[ $preset == win32 ]]; then
      objdump=i686-w64-mingw32-objdump
      binaries=(bin/QORVMail.dll bin/ZKUtil.dll bin/qorvmail-inspect.exe
        bin/qorvmail-symtab.exe bin/qorvmail-source.exe bin/qorvmail-load.exe
        bin/qorvmail-monitor.exe bin/qorvmail-call.exe)
    else
      binaries=("$libdir/libQORVMail.so.1" "$libdir/libZKUtil.so.1"
        bin/qorvmail-inspect bin/qorvmail-symtab bin/qorvmail-source
        bin/qorvmail-load bin/qorvmail-monitor bin/qorvmail-call)
    fi
    for binary in "${binaries[@]}"; do
      headers=$("$objdump" -h "$prefix/$binary") ||
        fail "cannot read the sections of $binary"
      if grep -q '\.debug_' <<<"$headers"; then
        fail "$binary carries debug sections"
      fi
    done

    if [[ $preset == linux-release ]]; then
      step "release binaries: hardening-check (PIE, stack protector, fortify, relro, bind now)"
      command -v hardening-check >/dev/null ||
        fail "no hardening-check: scripts/install-deps.sh installs devscripts"
      # Not control-flow protection: Debian 12's C runtime start files
      # (Scrt1.o, crti.o, crtn.o) carry no IBT or SHSTK note, so the linker
      # drops the note from every program and library linked on it, ours
      # with -fcf-protection included; Debian 12's dpkg-buildflags does not
      # ask for it either.
      hardening-check --nocfprotection "${binaries[@]/#/$prefix/}" >"$log" 2>&1 || {
        cat "$log" >&2
        fail "hardening-check"
      }
    fi

    step "packages: cpack"
    quiet cpack --config "$libbuild/CPackConfig.cmake" -B "$scratch/packages"
    local listing=$scratch/listing file
    # The paths in a package, one a line, from its root: "/bin/X.dll".
    list_deb() { dpkg-deb -c "$1" | sed -E 's/^.* \.(\/[^ ]*)( -> .*)?$/\1/' >"$listing"; }
    list_archive() { cmake -E tar tf "$1" | sed 's|^[^/]*||' >"$listing"; }
    # has WHAT PATH...: each PATH is in the listing.
    has() {
      local what=$1
      shift
      for file in "$@"; do
        grep -qxF -- "$file" "$listing" || fail "$what lacks $file"
      done
    }
    if [[ $preset == win32 ]]; then
      list_archive "$scratch/packages/QORVMail-"*-win32.zip
      has "the .zip" /bin/{QORVMail,ZKUtil,libstdc++-6,libgcc_s_dw2-1}.dll \
        /bin/libwinpthread-1.dll /bin/qorvmail-{inspect,symtab,source,load,monitor,call}.exe \
        /lib/wireshark/plugins/qorvmail.lua \
        /lib/pkgconfig/{qorvmail,zkutil}.pc /lib/cmake/QORVMail/mingw-i686.cmake \
        /share/doc/QORVMail/{LICENSE,copyright,THIRD-PARTY-NOTICES.txt}
      # The notices name each runtime DLL and carry the texts it needs.
      mkdir "$scratch/unzipped"
      (cd "$scratch/unzipped" && cmake -E tar xf "$scratch/packages/QORVMail-"*-win32.zip)
      local notices
      notices=$(echo "$scratch/unzipped/QORVMail-"*/share/doc/QORVMail/THIRD-PARTY-NOTICES.txt)
      for file in "bin/libstdc++-6.dll: GPL-3+ with GCC-exception-3.1" \
        "bin/libgcc_s_dw2-1.dll: GPL-3+ with GCC-exception-3.1" \
        "bin/libwinpthread-1.dll: Expat" "GCC RUNTIME LIBRARY EXCEPTION" \
        "GNU GENERAL PUBLIC LICENSE" "Files: mingw-w64-libraries/winpthreads/"; do
        grep -qF "$file" "$notices" || fail "THIRD-PARTY-NOTICES.txt lacks: $file"
      done
    else
      local debs=("$scratch/packages/"*.deb) deb names=()
      for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
      [[ ${names[*]} == "libqorvmail-dev libqorvmail1 qorvmail-tools" ]] ||
        fail "the .deb packages are ${names[*]}"
      list_deb "$scratch/packages/libqorvmail1_"*.deb
      # The multiarch folder: $libdir is lib/<multiarch> on Debian.
      [[ $libdir == lib/*-linux-gnu ]] || fail "$libdir is no multiarch folder"
      has libqorvmail1 "/usr/$libdir/libQORVMail.so.1" "/usr/$libdir/libZKUtil.so.1" \
        /usr/share/doc/libqorvmail1/{LICENSE,copyright,changelog.gz,changelog.Debian.gz}
      list_deb "$scratch/packages/libqorvmail-dev_"*.deb
      has libqorvmail-dev /usr/include/QORVMail/SymSrcMailClerk.h \
        "/usr/$libdir/libQORVMail.so" \
        "/usr/$libdir/cmake/QORVMail/QORVMailConfig.cmake" \
        "/usr/$libdir/pkgconfig/qorvmail.pc" /usr/share/doc/libqorvmail-dev/copyright
      list_deb "$scratch/packages/qorvmail-tools_"*.deb
      has qorvmail-tools /usr/bin/qorvmail-{inspect,symtab,source,load,monitor,call} \
        /usr/share/man/man1/qorvmail-{inspect,symtab,source,load,monitor,call}.1.gz \
        "/usr/$libdir/wireshark/plugins/qorvmail.lua" \
        /usr/share/doc/qorvmail-tools/copyright
      [[ $(dpkg-deb -f "$scratch/packages/libqorvmail1_"*.deb Depends) == *"libstdc++6 (>= "* ]] ||
        fail "libqorvmail1 does not depend on a version of libstdc++6"
      list_archive "$scratch/packages/QORVMail-"*-Linux.tar.gz
      has "the .tar.gz" /share/doc/libqorvmail1/{LICENSE,copyright}

      step "packages: the symbols file of libqorvmail1 against its libraries"
      local runtime=("$scratch/packages/libqorvmail1_"*.deb) unpacked=$scratch/symbols
      mkdir -p "$unpacked/debian"
      dpkg-deb -e "${runtime[0]}" "$unpacked/control"
      [[ -s $unpacked/control/symbols ]] || fail "libqorvmail1 has no symbols file"
      dpkg-deb -x "${runtime[0]}" "$unpacked/root"
      printf 'Source: qorvmail\n\nPackage: libqorvmail1\nArchitecture: any\n' \
        >"$unpacked/debian/control"
      # -c4: a symbol that the libraries export and the file lacks fails,
      # and so does one that the file lists and they no longer export.
      (cd "$unpacked" && dpkg-gensymbols -plibqorvmail1 \
        -v"$(dpkg-deb -f "${runtime[0]}" Version)" -Proot \
        -I"$unpacked/control/symbols" -O/dev/null -c4) >"$log" 2>&1 || {
        cat "$log" >&2
        fail "the symbols file (cmake/debian/libqorvmail1.symbols)"
      }

      step "packages: lintian --pedantic on each .deb"
      # Every tag fails, info and pedantic ones too, and so does an
      # override that no tag uses any more; each tag that remains is
      # overridden, with its reason, in the package (cmake/Package.cmake).
      lintian --pedantic --fail-on error,warning,info,pedantic "${debs[@]}" \
        >"$log" 2>&1 || {
        cat "$log" >&2
        fail "lintian"
      }

      step "consumer: build against the unpacked .tar.gz, run"
      mkdir "$scratch/unpacked"
      tar -xzf "$scratch/packages/QORVMail-"*-Linux.tar.gz -C "$scratch/unpacked"
      build_consumer "$(echo "$scratch/unpacked/QORVMail-"*)" \
        "$scratch/consumer-tgz"
      run_consumer "$scratch/consumer-tgz" >"$log" 2>&1 || {
        cat "$log"
        fail "the consumer of the .tar.gz"
      }
    fi
  fi

  step "consumer: build from pkg-config (C++11), run"
  local pc=$prefix/$libdir/pkgconfig
  grep -q '^Requires: zkutil' "$pc/qorvmail.pc" ||
    fail "qorvmail.pc does not require zkutil.pc"
  local flags version major minor patch compiler=(g++) extra=()
  # PKG_CONFIG_LIBDIR: this prefix's files only, never the system's.
  flags=$(PKG_CONFIG_LIBDIR="$pc" pkg-config --cflags --libs qorvmail)
  version=$(PKG_CONFIG_LIBDIR="$pc" pkg-config --modversion qorvmail)
  IFS=. read -r major minor patch <<<"$version"
  case $preset in
    linux) extra=(-fsanitize=address,undefined -Wl,-rpath,"$prefix/$libdir") ;;
    win32) compiler=(i686-w64-mingw32-g++-posix) ;;
    *) extra=(-Wl,-rpath,"$prefix/$libdir") ;;
  esac
  mkdir "$scratch/consumer-pc"
  # shellcheck disable=SC2086 # the flags are words
  quiet "${compiler[@]}" -std=c++11 "$root/examples/demo.cpp" \
    -DPACKAGE_VERSION_MAJOR="$major" -DPACKAGE_VERSION_MINOR="$minor" \
    -DPACKAGE_VERSION_PATCH="$patch" \
    -o "$scratch/consumer-pc/consumer" $flags "${extra[@]}"
  if [[ $preset == win32 ]]; then
    # The DLLs beside it, as qorvmail_copy_runtime_dlls puts them.
    cp "$prefix"/bin/*.dll "$scratch/consumer-pc/"
    quiet wine_run "$scratch/consumer-pc/consumer.exe"
  else
    quiet "$scratch/consumer-pc/consumer"
  fi

  # The example from pkg-config, as C++11: natively on Linux, with mingw
  # for Windows (its DLLs copied beside the programs).
  step "example between processes: pkg-config, build (C++11), run"
  local cxx=(g++) link=(-Wl,-rpath,"$prefix/$libdir") program
  [[ $preset == linux ]] && cxx+=(-fsanitize=address,undefined)
  if [[ $preset == win32 ]]; then
    cxx=(i686-w64-mingw32-g++-posix) link=(-shared-libgcc)
  fi
  mkdir "$scratch/example-pc"
  for program in table source; do
    # shellcheck disable=SC2086 # the flags are words
    quiet "${cxx[@]}" -std=c++11 -Wall -Wextra -Wpedantic -Werror \
      "$root/examples/exchange/$program.cpp" \
      -o "$scratch/example-pc/qorvmail-example-$program" $flags "${link[@]}"
  done
  [[ $preset == win32 ]] && cp "$prefix"/bin/*.dll "$scratch/example-pc/"
  run_example "$scratch/example-pc"

  if [[ $preset == linux-release ]]; then
    step "find_package components: all, then runtime and development alone"
    quiet cmake -S "$root/tests/consumer/components" -B "$scratch/components" \
      -DCMAKE_PREFIX_PATH="$prefix" -DEXPECT_TOOLS=ON
    local partial=$scratch/partial
    quiet cmake --install "$libbuild" --prefix "$partial" --component runtime
    quiet cmake --install "$libbuild" --prefix "$partial" --component development
    [[ ! -e $partial/bin/qorvmail-inspect ]] || fail "runtime or development holds the tools"
    quiet cmake -S "$root/tests/consumer/components" -B "$scratch/components2" \
      -DCMAKE_PREFIX_PATH="$partial" -DEXPECT_TOOLS=OFF
  fi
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
