# `cpack` in a build folder packs what `cmake --install` installs, into
# <build>/packages:
#   Linux    a .tar.gz of the three components, and a Debian package of
#            each: libqorvmail1 (runtime: the shared libraries),
#            libqorvmail-dev (development: headers, link names, the CMake
#            and pkg-config files) and qorvmail-tools (the tools and their
#            manual pages), the libraries in the multiarch folder
#   Windows  a .zip of the three (the DLLs with the C++ runtime DLLs beside
#            them)
# Every package carries the licence and a copyright file in Debian's
# machine-readable format; the .zip also the notices of the runtime DLLs
# (cmake/ThirdPartyNotices.cmake). The split debug files stay out.
set(CPACK_PACKAGE_NAME QORVMail)
set(CPACK_PACKAGE_VENDOR "QORVMail")
set(CPACK_PACKAGE_CONTACT "QORVMail maintainers <maintainers@qorvmail.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Mail clerks for symbol-source registration and add-data messages over ZKUtil")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The grouping, and more, differ by generator.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackageGenerators.cmake)

set(_qorv_doc ${PROJECT_BINARY_DIR}/doc)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)

  include(${CMAKE_CURRENT_LIST_DIR}/ThirdPartyNotices.cmake)
  qorv_third_party_notices(${_qorv_doc}/THIRD-PARTY-NOTICES.txt
    QORVMAIL_THIRD_PARTY_FILES)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in
    ${_qorv_doc}/copyright @ONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${_qorv_doc}/copyright
    ${_qorv_doc}/THIRD-PARTY-NOTICES.txt ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/QORVMail COMPONENT runtime)
else()
  set(CPACK_GENERATOR TGZ DEB)
  # Installed binaries keep their symbols otherwise; Debian ships them
  # stripped.
  set(CPACK_STRIP_FILES TRUE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SOURCE qorvmail)
  # Depends from dpkg-shlibdeps with versions; a shlibs file for the
  # libraries, so that what links them depends on this version or later;
  # each package on the runtime of this very version.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The tools link the libraries of the runtime package: dpkg-shlibdeps
  # finds them in the build.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

  set(_qorv_deb_runtime libqorvmail${PROJECT_VERSION_MAJOR})
  set(_qorv_deb_development libqorvmail-dev)
  set(_qorv_deb_tools qorvmail-tools)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_qorv_deb_runtime})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "QORVMail's shared libraries: the mail clerks and ZKUtil
The mail clerks turn symbol-source registrations and add-data messages
into flat little-endian blocks and back, refusing any received block
whose offsets, terminators or lengths reach outside it. ZKUtil, the
stand-in of the platform's messaging library, carries them between post
offices and processes.")
  # An ldconfig trigger, as Debian's libraries have (PackageGenerators.cmake
  # takes out the scripts that cpack writes to call ldconfig themselves),
  # and the symbols file of both libraries, which the control area names
  # `symbols`.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${_qorv_deb_runtime}.symbols
    ${PROJECT_BINARY_DIR}/deb-control/symbols COPYONLY)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
    ${PROJECT_BINARY_DIR}/deb-control/symbols)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${_qorv_deb_development})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "QORVMail's headers, link names, CMake package and pkg-config files
What a program needs to build against QORVMail and ZKUtil:
find_package(QORVMail CONFIG) gives QORVMail::QORVMail, and pkg-config
knows qorvmail and zkutil. The headers compile as C++11 and later.")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${_qorv_deb_tools})
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "QORVMail's tools: symbol table, source, monitor, load, sender, inspector
qorvmail-symtab hosts the exchange and keeps the table of symbol sources,
qorvmail-source registers sources and sends their add-data,
qorvmail-monitor shows what the host carries and its peers as they come
and go, qorvmail-load puts load on the exchange between processes,
qorvmail-call sends a message of any name and prints its reply, or
answers one, and qorvmail-inspect explains a block or reply field by
field and makes one from text. Each prints JSON lines with --json.")

  # What Debian puts in each package's documentation folder: the licence,
  # the copyright file, the changelog and the packaging's own changelog;
  # and the lintian overrides, each with its reason.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in
    ${_qorv_doc}/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${_qorv_doc}/changelog
    COPYONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
    ${_qorv_doc}/changelog.Debian @ONLY)
  execute_process(
    COMMAND gzip -9nf ${_qorv_doc}/changelog ${_qorv_doc}/changelog.Debian
    COMMAND_ERROR_IS_FATAL ANY)
  string(CONCAT _qorv_license_override
    "# The licence's own text beside the copyright file, in every package\n"
    "# of QORVMail (.deb, .tar.gz, .zip) alike.\n"
    "extra-license-file [usr/share/doc/*/LICENSE]\n"
    "# Packages made for QORVMail's users, not uploaded to Debian: there is\n"
    "# no bug that asks for them to close.\n"
    "initial-upload-closes-no-bugs\n")
  # lintian reads words in the bytes of the code, where GCC writes short
  # strings with immediate stores that overlap ("a pipe name holds no
  # backslash" leaves "backslashs", "this process does" "processs", and
  # "leng" before an instruction byte "lengH"): no text says them.
  string(CONCAT _qorv_override_runtime "${_qorv_license_override}"
    "# Not text: pieces of strings in the code (see cmake/Package.cmake).\n"
    "spelling-error-in-binary backslashs backslashes [usr/lib/*/libZKUtil.so.*]\n"
    "spelling-error-in-binary processs process [usr/lib/*/libZKUtil.so.*]\n")
  set(_qorv_override_development ${_qorv_license_override})
  string(CONCAT _qorv_override_tools "${_qorv_license_override}"
    "# Not text: pieces of strings in the code (see cmake/Package.cmake).\n"
    "spelling-error-in-binary lengH length [usr/bin/qorvmail-*]\n")
  foreach(_component runtime development tools)
    set(_package ${_qorv_deb_${_component}})
    file(WRITE ${_qorv_doc}/${_package}.overrides ${_qorv_override_${_component}})
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${_qorv_doc}/copyright
      ${_qorv_doc}/changelog.gz ${_qorv_doc}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}
      COMPONENT ${_component})
    install(FILES ${_qorv_doc}/${_package}.overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      RENAME ${_package} COMPONENT ${_component})
  endforeach()
  # The compiler's name in each binary's .comment section says nothing at
  # run time; Debian's packages strip it, as dh_strip does.
  get_property(_qorv_tools GLOBAL PROPERTY QORV_TOOLS)
  foreach(_binary QORVMail ZKUtil ${_qorv_tools})
    if(_binary IN_LIST _qorv_tools)
      set(_component tools)
      set(_dir ${CMAKE_INSTALL_BINDIR})
    else()
      set(_component runtime)
      set(_dir ${CMAKE_INSTALL_LIBDIR})
    endif()
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_dir}/$<TARGET_FILE_NAME:${_binary}>\"
        COMMAND_ERROR_IS_FATAL ANY)"
      COMPONENT ${_component})
  endforeach()
endif()
include(CPack)
