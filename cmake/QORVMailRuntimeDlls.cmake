# qorvmail_copy_runtime_dlls(TARGET): on Windows, copies the DLLs that
# TARGET needs at run time beside it after each build: QORVMail.dll,
# ZKUtil.dll and every other DLL of the imported libraries that it links,
# and the C++ runtime DLLs that they import (libstdc++, libgcc, winpthread).
# The program then runs from its build folder, under wine too, without a
# search path. Does nothing on other platforms, whose programs find their
# libraries through the rpath.
#
# Installed with the QORVMail package, which includes it.
function(qorvmail_copy_runtime_dlls target)
  if(NOT WIN32)
    return()
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "qorvmail_copy_runtime_dlls: no target ${target}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
      $<TARGET_RUNTIME_DLLS:${target}> ${QORVMail_RUNTIME_DLLS}
      $<TARGET_FILE_DIR:${target}>
    COMMENT "Copying the DLLs that ${target} needs beside it"
    COMMAND_EXPAND_LISTS
    VERBATIM)
endfunction()
