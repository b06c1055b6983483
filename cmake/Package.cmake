# `cpack` in a build folder packs what `cmake --install` installs, its three
# components together: a .tar.gz and a Debian package on Linux, a .zip on
# Windows (the DLLs with the C++ runtime DLLs beside them), into
# <build>/packages.
set(CPACK_PACKAGE_NAME QORVMail)
set(CPACK_PACKAGE_VENDOR "QORVMail")
set(CPACK_PACKAGE_CONTACT "QORVMail maintainers <maintainers@qorvmail.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Mail clerks for symbol-source registration and add-data messages over ZKUtil")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# One package of the three components; the split debug files stay out.
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackageGenerators.cmake)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_NAME qorvmail)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  # What the libraries and the tools link beyond themselves.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
include(CPack)
