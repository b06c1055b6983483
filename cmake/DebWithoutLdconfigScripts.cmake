# Run by cpack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS,
# with CPACK_PACKAGE_FILES): takes out of each the postinst and postrm
# that cpack writes to call ldconfig, which Debian's packages leave to an
# ldconfig trigger, and packs it again. Any other maintainer script stops
# the build: it would have to be kept.
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _deb MATCHES "\\.deb$")
    continue()
  endif()
  set(_tree "${_deb}.tree")
  file(REMOVE_RECURSE "${_tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${_deb}" "${_tree}"
    COMMAND_ERROR_IS_FATAL ANY)
  foreach(_script postinst postrm)
    set(_file "${_tree}/DEBIAN/${_script}")
    if(EXISTS "${_file}")
      file(READ "${_file}" _text)
      string(REGEX REPLACE "[ \t\n]+" " " _text "${_text}")
      if(NOT _text MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then ldconfig fi ?$")
        message(FATAL_ERROR "${_deb}: ${_script} does more than call ldconfig: ${_text}")
      endif()
      file(REMOVE "${_file}")
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${_tree}" "${_deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${_tree}")
endforeach()
