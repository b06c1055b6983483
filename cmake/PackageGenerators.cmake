# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE): archives
# unpack into a folder of their own; a Debian package installs into /usr
# as it stands.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
