# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE). Archives
# hold the three components together in a folder of their own; Debian
# packages are one a component, installing into /usr as they stand.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_GROUPING IGNORE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # Each package's description begins with its own summary line; cpack
  # would put the project's summary before it unless it is the default.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
  # cpack writes a postinst and a postrm that call ldconfig for libraries
  # in /usr/lib; the runtime package's trigger does that instead.
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebWithoutLdconfigScripts.cmake)
else()
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
