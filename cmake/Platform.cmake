# Compiler settings shared by every target of the project, and the Windows
# runtime that the cross build ships beside its binaries.

# qorv_warnings: warnings on and fatal, for the project's own targets.
add_library(qorv_warnings INTERFACE)
target_compile_options(qorv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual)

# qorv_add_tool(TARGET): makes the executable TARGET one of the package's
# tools: installed with the tools component and exported as
# QORVMail::TARGET (cmake/Install.cmake). Every tool has a manual page
# beside its source, TARGET.1.in (roff, with @PROJECT_VERSION@), made into
# man/man1/TARGET.1 and, compressed as Debian installs pages,
# TARGET.1.gz of the build folder; on Linux it installs under
# share/man/man1 with the tool.
function(qorv_add_tool target)
  set_property(GLOBAL APPEND PROPERTY QORV_TOOLS ${target})
  set(_source ${CMAKE_CURRENT_SOURCE_DIR}/${target}.1.in)
  if(NOT EXISTS ${_source})
    message(FATAL_ERROR "qorv_add_tool: ${target} has no manual page ${_source}")
  endif()
  set(_page ${PROJECT_BINARY_DIR}/man/man1/${target}.1)
  configure_file(${_source} ${_page} @ONLY)
  set_property(GLOBAL APPEND PROPERTY QORV_MAN_PAGES ${_page})
  if(NOT WIN32)
    add_custom_command(OUTPUT ${_page}.gz
      COMMAND gzip -9nkf ${_page}
      DEPENDS ${_page}
      COMMENT "Compressing the manual page of ${target}"
      VERBATIM)
    add_custom_target(${target}_man ALL DEPENDS ${_page}.gz)
  endif()
endfunction()

# qorv_version_resource(TARGET DESCRIPTION): on Windows, gives the DLL or
# program TARGET a VERSIONINFO resource with the project's version, which
# the file's properties and GetFileVersionInfo show.
function(qorv_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  set(QORV_RC_NAME ${target})
  set(QORV_RC_DESCRIPTION "${description}")
  if(_type STREQUAL "EXECUTABLE")
    set(QORV_RC_TYPE VFT_APP)
    set(QORV_RC_FILE ${target}.exe)
  else()
    set(QORV_RC_TYPE VFT_DLL)
    set(QORV_RC_FILE ${target}.dll)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionInfo.rc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
endfunction()

# AddressSanitizer and UndefinedBehaviorSanitizer for everything built,
# GoogleTest included, when QORVMAIL_SANITIZE is on.
if(QORVMAIL_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

# Debian's hardening, for everything built, when QORVMAIL_HARDEN is on:
# the linux-release preset, from which the installation and the packages
# are made. What dpkg-buildflags gives with bindnow added (fortified calls,
# the strong stack protector, format checks, relro, immediate binding,
# PIE), and what newer dpkg-buildflags add on amd64 (stack clash and
# control-flow protection). Fortify at level 3, which checks copies whose
# sizes are known only at run time too: the writers' copies into blocks of
# the module allocator (alloc_size, src/platform/Platform.h), which level 2
# leaves unchecked. Fortified calls need the optimiser, so a Debug build
# refuses it.
option(QORVMAIL_HARDEN
  "Build with Debian's hardening flags: fortify, stack protector, format checks, relro, bind now, PIE"
  OFF)
if(QORVMAIL_HARDEN)
  if(WIN32 OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    message(FATAL_ERROR "QORVMAIL_HARDEN is for optimised Linux builds (linux-release)")
  endif()
  add_compile_definitions(_FORTIFY_SOURCE=3)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection
    -fcf-protection -Wformat -Werror=format-security)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
endif()

if(WIN32)
  # The version resources of the DLLs and programs.
  enable_language(RC)

  # One shared C++ runtime for every module, so that an exception thrown in
  # one DLL unwinds through another.
  add_link_options(-shared-libgcc)
  # Programs may use the 4 GiB that a 32-bit process has under 64-bit
  # Windows, not only 2: a host holds its connections' buffers there.
  add_link_options(
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-Wl,--large-address-aware>)

  # The runtime DLLs the binaries import, copied beside them.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
    OUTPUT_VARIABLE _stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_dw2-1.dll
    OUTPUT_VARIABLE _gcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
    OUTPUT_VARIABLE _pthread OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(QORV_RUNTIME_DLLS ${_stdcxx} ${_gcc} ${_pthread})
  foreach(_dll IN LISTS QORV_RUNTIME_DLLS)
    if(NOT EXISTS ${_dll})
      message(FATAL_ERROR "runtime DLL not found: ${_dll}")
    endif()
    file(COPY ${_dll} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  endforeach()
endif()
