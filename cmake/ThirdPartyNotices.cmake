# What the Windows package must say about the C++ runtime DLLs it ships
# beside QORVMail's (QORV_RUNTIME_DLLS, see cmake/Platform.cmake): for each,
# the Debian package it comes from, and that package's own copyright file,
# read from /usr/share/doc/PACKAGE/copyright of this machine.
#
# qorv_third_party_notices(NOTICES STANZAS) writes the file NOTICES (every
# DLL's package and version, the copyright files of those packages and the
# GNU GPL version 3 that they refer to) and sets STANZAS to the Files
# paragraphs of the package's copyright file for the DLLs. A DLL that this
# file does not know stops the configuration: it would ship without its
# notice.

# What each runtime DLL is: its copyright and its licence, in the
# copyright file's short names.
set(_qorv_dll_libstdc++-6.dll
  "Free Software Foundation, Inc." "GPL-3+ with GCC-exception-3.1")
set(_qorv_dll_libgcc_s_dw2-1.dll
  "Free Software Foundation, Inc." "GPL-3+ with GCC-exception-3.1")
set(_qorv_dll_libwinpthread-1.dll "2011-2016 mingw-w64 project" "Expat")

function(qorv_third_party_notices notices stanzas)
  set(_text "Third-party software in this package\n\n")
  string(APPEND _text "The bin folder holds the C++ runtime of the compiler that "
    "built QORVMail (mingw-w64), which QORVMail's DLLs and programs need at "
    "run time. Each DLL, the Debian package it was taken from, and that "
    "package's copyright file follow.\n\n")
  set(_stanzas)
  set(_packages)
  foreach(_dll IN LISTS QORV_RUNTIME_DLLS)
    get_filename_component(_name ${_dll} NAME)
    if(NOT DEFINED _qorv_dll_${_name})
      message(FATAL_ERROR "cmake/ThirdPartyNotices.cmake: no notice for ${_name}")
    endif()
    list(GET _qorv_dll_${_name} 0 _copyright)
    list(GET _qorv_dll_${_name} 1 _license)
    get_filename_component(_real ${_dll} REALPATH)
    execute_process(COMMAND dpkg-query -S ${_real}
      OUTPUT_VARIABLE _owner RESULT_VARIABLE _status ERROR_QUIET)
    if(NOT _status EQUAL 0 OR NOT _owner MATCHES "^([^:,]+)")
      message(FATAL_ERROR "${_real}: no Debian package owns it, so its notice is unknown")
    endif()
    set(_package ${CMAKE_MATCH_1})
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${_package}
      OUTPUT_VARIABLE _version COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND _text "  bin/${_name}: ${_license}; Debian package ${_package} ${_version}\n")
    string(APPEND _stanzas "\nFiles: bin/${_name}\nCopyright: ${_copyright}\n"
      "License: ${_license}\nComment: From Debian's package ${_package} ${_version}; "
      "its copyright file is in THIRD-PARTY-NOTICES.txt beside this file.\n")
    list(APPEND _packages ${_package})
  endforeach()
  list(REMOVE_DUPLICATES _packages)
  foreach(_package IN LISTS _packages)
    set(_file /usr/share/doc/${_package}/copyright)
    if(NOT EXISTS ${_file})
      message(FATAL_ERROR "${_file}: missing, so the notices of ${_package} are unknown")
    endif()
    file(READ ${_file} _copying)
    string(APPEND _text "\n\n==== ${_file} (Debian package ${_package})\n\n${_copying}")
  endforeach()
  # The copyright files name the GPL by its path on a Debian system.
  file(READ /usr/share/common-licenses/GPL-3 _gpl)
  string(APPEND _text "\n\n==== /usr/share/common-licenses/GPL-3\n\n${_gpl}")
  file(WRITE ${notices} "${_text}")

  string(APPEND _stanzas "\nLicense: GPL-3+ with GCC-exception-3.1\n"
    " The GNU General Public License version 3 or later, with the GCC Runtime\n"
    " Library Exception version 3.1: both texts are in THIRD-PARTY-NOTICES.txt.\n"
    "\nLicense: Expat\n"
    " The text is in THIRD-PARTY-NOTICES.txt, in the copyright file of the\n"
    " package named above.\n")
  set(${stanzas} "${_stanzas}" PARENT_SCOPE)
endfunction()
