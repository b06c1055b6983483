# What `cmake --install` puts in place, in three components:
#   runtime      the shared libraries (on Windows the DLLs and the C++
#                runtime DLLs they need)
#   development  the public headers of QORVMail and of the ZKUtil stand-in,
#                the import libraries and link names, the CMake package
#                (find_package(QORVMail CONFIG [COMPONENTS ...]) gives
#                QORVMail::QORVMail, which brings ZKUtil::ZKUtil along),
#                pkg-config files (qorvmail.pc requires zkutil.pc) and, on
#                Windows, the mingw toolchain file for the consumers' cross
#                builds
#   tools        the programs of qorv_add_tool (see cmake/Platform.cmake),
#                QORVMail::qorvmail-inspect among them, and on Linux their
#                manual pages
# and, in builds with debug information, a debug component of split debug
# files (see below). `cmake --install BUILD --component NAME` installs one;
# cpack packs the first three (cmake/Package.cmake).
# On Debian and its kin the libraries go to the multiarch folder
# (lib/x86_64-linux-gnu), as the system's own do, for every prefix.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
    "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE})")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QORVMAIL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QORVMail
  CACHE STRING "Where the CMake package of QORVMail is installed")

get_property(_qorv_tools GLOBAL PROPERTY QORV_TOOLS)
# Where the shared libraries go: lib, or bin for DLLs.
set(_qorv_libdir ${CMAKE_INSTALL_LIBDIR})
if(WIN32)
  set(_qorv_libdir ${CMAKE_INSTALL_BINDIR})
endif()

if(NOT WIN32)
  # Each installed binary finds the libraries beside it (lib) or in lib.
  set_target_properties(QORVMail ZKUtil PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(${_qorv_tools} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

# Both targets name `include` as their installed include folder; another
# CMAKE_INSTALL_INCLUDEDIR is added to it.
set(_qorv_includes)
if(NOT CMAKE_INSTALL_INCLUDEDIR STREQUAL "include")
  set(_qorv_includes INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# Two export sets for the libraries, one per namespace: QORVMail's link
# interface names ZKUtil, which CMake writes as ZKUtil::ZKUtil from the
# other set. A third for the tools.
foreach(_lib ZKUtil QORVMail)
  install(TARGETS ${_lib} EXPORT ${_lib}Targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
      NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    ${_qorv_includes})
endforeach()
install(TARGETS ${_qorv_tools} EXPORT QORVMailToolsTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
if(NOT WIN32)
  # The tools' manual pages (see qorv_add_tool in cmake/Platform.cmake).
  get_property(_qorv_man_pages GLOBAL PROPERTY QORV_MAN_PAGES)
  list(TRANSFORM _qorv_man_pages APPEND .gz)
  install(FILES ${_qorv_man_pages}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

# The dissector of qorvmail-monitor's captures, in Wireshark's global
# folder of Lua plugins when the prefix is /usr (lib/ARCH/wireshark/plugins);
# under another prefix, or on Windows, beside it for a user to copy or to
# name with tshark -X lua_script:.
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/qorvmail.lua
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins COMPONENT tools)

# The installed binaries carry no debug sections. In a build with debug
# information (the win32 preset's RelWithDebInfo) installing a binary
# splits its debug sections off into <build>/debug/NAME.debug and strips
# the installed copy, which names that file through a .gnu_debuglink
# section; the debug component puts the same file in lib/debug. The
# packages leave it out.
if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  foreach(_binary QORVMail ZKUtil ${_qorv_tools})
    if(_binary IN_LIST _qorv_tools)
      set(_component tools)
      set(_dir ${CMAKE_INSTALL_BINDIR})
    else()
      set(_component runtime)
      set(_dir ${_qorv_libdir})
    endif()
    set(_name "$<TARGET_FILE_NAME:${_binary}>")
    set(_common "set(_qorv_objcopy \"${CMAKE_OBJCOPY}\")
      set(_qorv_built \"$<TARGET_FILE:${_binary}>\")")
    install(CODE "${_common}
      set(_qorv_debug \"${PROJECT_BINARY_DIR}/debug/${_name}.debug\")
      set(_qorv_strip \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_dir}/${_name}\")
      include(\"${PROJECT_SOURCE_DIR}/cmake/SplitDebug.cmake\")"
      COMPONENT ${_component})
    install(CODE "${_common}
      set(_qorv_debug \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/debug/${_name}.debug\")
      set(_qorv_strip \"\")
      include(\"${PROJECT_SOURCE_DIR}/cmake/SplitDebug.cmake\")"
      COMPONENT debug)
  endforeach()
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/QORVMail
                  ${PROJECT_SOURCE_DIR}/zkutil/include/ZKUtil
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development
  FILES_MATCHING PATTERN "*.h")

if(WIN32)
  # The shared C++ runtime that the DLLs import (see cmake/Platform.cmake):
  # applications ship it beside them.
  install(FILES ${QORV_RUNTIME_DLLS}
    DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

foreach(_set ZKUtil QORVMail QORVMailTools)
  if(_set STREQUAL "ZKUtil")
    set(_namespace ZKUtil::)
  else()
    set(_namespace QORVMail::)
  endif()
  install(EXPORT ${_set}Targets
    NAMESPACE ${_namespace}
    DESTINATION ${QORVMAIL_INSTALL_CMAKEDIR}
    COMPONENT development)
endforeach()

# The files of the runtime and tools components, relative to the prefix,
# by which the package tells which components are installed.
set(_runtime_files
  "${_qorv_libdir}/$<TARGET_FILE_NAME:QORVMail>"
  "${_qorv_libdir}/$<TARGET_FILE_NAME:ZKUtil>")
foreach(_dll IN LISTS QORV_RUNTIME_DLLS)
  get_filename_component(_name ${_dll} NAME)
  list(APPEND _runtime_files "${CMAKE_INSTALL_BINDIR}/${_name}")
endforeach()
set(_tool_files)
foreach(_tool IN LISTS _qorv_tools)
  list(APPEND _tool_files "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${_tool}>")
endforeach()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/QORVMailFiles.cmake CONTENT
"# The files of the package's components, relative to its prefix.
set(_QORVMail_files_runtime \"${_runtime_files}\")
set(_QORVMail_files_tools \"${_tool_files}\")
")

# What the package tells its users about how the libraries were built.
set(QORVMAIL_PACKAGE_SANITIZE ${QORVMAIL_SANITIZE})
set(QORVMAIL_PACKAGE_RUNTIME_DLLS)
foreach(_dll IN LISTS QORV_RUNTIME_DLLS)
  get_filename_component(_name ${_dll} NAME)
  list(APPEND QORVMAIL_PACKAGE_RUNTIME_DLLS ${_name})
endforeach()
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/QORVMailConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QORVMailConfig.cmake
  INSTALL_DESTINATION ${QORVMAIL_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/QORVMailConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/QORVMailConfig.cmake
  ${PROJECT_BINARY_DIR}/QORVMailConfigVersion.cmake
  ${PROJECT_BINARY_DIR}/QORVMailFiles.cmake
  ${PROJECT_SOURCE_DIR}/cmake/QORVMailRuntimeDlls.cmake
  DESTINATION ${QORVMAIL_INSTALL_CMAKEDIR}
  COMPONENT development)

if(WIN32)
  # For the applications' cross builds: the toolchain this package was
  # built with (-DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/QORVMail/...).
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake
    DESTINATION ${QORVMAIL_INSTALL_CMAKEDIR} COMPONENT development)
  # A program that links the DLLs uses the shared libgcc, as they do.
  set(QORVMAIL_PC_LINK_OPTIONS " -shared-libgcc")
endif()

# pkg-config files, one per library (qorvmail.pc names ZKUtil through
# zkutil.pc). The prefix as seen from the .pc file, so that the installed
# tree can be moved (and `cmake --install --prefix` works).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QORVMAIL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(QORVMAIL_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
foreach(_pc qorvmail zkutil)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${_pc}.pc.in
    ${PROJECT_BINARY_DIR}/${_pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${_pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endforeach()
