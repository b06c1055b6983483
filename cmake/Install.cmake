# What `cmake --install` puts in place: the public headers of QORVMail and
# of the ZKUtil stand-in, both shared libraries (on Windows the DLLs, their
# import libraries and the C++ runtime DLLs they need), the block
# inspector, a CMake package (find_package(QORVMail CONFIG) gives
# QORVMail::QORVMail, which brings ZKUtil::ZKUtil along, and the imported
# executable QORVMail::qorvmail-inspect) and, on Linux, pkg-config files
# (qorvmail.pc, which requires zkutil.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QORVMAIL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QORVMail
  CACHE STRING "Where the CMake package of QORVMail is installed")

if(NOT WIN32)
  # Each installed binary finds the libraries beside it (lib) or in lib.
  set_target_properties(QORVMail ZKUtil PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(qorvmail-inspect PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

# Both targets name `include` as their installed include folder; another
# CMAKE_INSTALL_INCLUDEDIR is added to it.
set(_qorv_includes)
if(NOT CMAKE_INSTALL_INCLUDEDIR STREQUAL "include")
  set(_qorv_includes INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# Two export sets, one per namespace. QORVMail's link interface names
# ZKUtil, which CMake writes as ZKUtil::ZKUtil from the other set.
install(TARGETS ZKUtil EXPORT ZKUtilTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ${_qorv_includes})
install(TARGETS QORVMail EXPORT QORVMailTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ${_qorv_includes})
# The tools, as imported executables of the package (QORVMail::...).
install(TARGETS qorvmail-inspect EXPORT QORVMailToolsTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/QORVMail
                  ${PROJECT_SOURCE_DIR}/zkutil/include/ZKUtil
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

if(WIN32)
  # The shared C++ runtime that the DLLs import (see cmake/Platform.cmake):
  # applications ship it beside them.
  install(FILES ${QORV_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT ZKUtilTargets
  NAMESPACE ZKUtil::
  DESTINATION ${QORVMAIL_INSTALL_CMAKEDIR})
install(EXPORT QORVMailTargets
  NAMESPACE QORVMail::
  DESTINATION ${QORVMAIL_INSTALL_CMAKEDIR})
install(EXPORT QORVMailToolsTargets
  NAMESPACE QORVMail::
  DESTINATION ${QORVMAIL_INSTALL_CMAKEDIR})

# What the package tells its users about how the libraries were built.
set(QORVMAIL_PACKAGE_SANITIZE ${QORVMAIL_SANITIZE})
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
  DESTINATION ${QORVMAIL_INSTALL_CMAKEDIR})

if(NOT WIN32)
  # The prefix as seen from the .pc file, so that the installed tree can be
  # moved (and `cmake --install --prefix` works).
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(QORVMAIL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH _up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
    string(REGEX REPLACE "/$" "" _up "${_up}")
    set(QORVMAIL_PC_PREFIX "\${pcfiledir}/${_up}")
  endif()
  # One file per library; qorvmail.pc names ZKUtil through zkutil.pc.
  foreach(_pc qorvmail zkutil)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${_pc}.pc.in
      ${PROJECT_BINARY_DIR}/${_pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${_pc}.pc
      DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endforeach()
endif()
