# Run at install time (see cmake/Install.cmake) with
#   _qorv_objcopy  the toolchain's objcopy
#   _qorv_built    the binary in the build folder, with its debug sections
#   _qorv_debug    where its debug sections go (DESTDIR included)
#   _qorv_strip    the installed binary to strip and point at them; empty
#                  when only the debug file is wanted
get_filename_component(_qorv_debugdir "${_qorv_debug}" DIRECTORY)
file(MAKE_DIRECTORY "${_qorv_debugdir}")
execute_process(
  COMMAND "${_qorv_objcopy}" --only-keep-debug "${_qorv_built}" "${_qorv_debug}"
  COMMAND_ERROR_IS_FATAL ANY)
if(_qorv_strip)
  execute_process(
    COMMAND "${_qorv_objcopy}" --strip-debug
      "--add-gnu-debuglink=${_qorv_debug}" "${_qorv_strip}"
    COMMAND_ERROR_IS_FATAL ANY)
endif()
