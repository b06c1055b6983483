# The win32 build's tests run under wine, in a private prefix inside the
# build folder, in the environment that cmake/wine-env.sh sets (ctest's
# emulator, the demo and the consumer test all go through it). Only the
# tests need it: building the libraries, the tools or the package never
# starts wine.
find_program(QORV_WINE wine REQUIRED)
find_program(QORV_WINESERVER wineserver REQUIRED)
find_program(QORV_SH sh REQUIRED)
set(QORV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(QORV_WINE_ENV_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/wine-env.sh)
# ctest runs every test executable through it.
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${QORV_SH} ${QORV_WINE_ENV_SCRIPT} run ${QORV_WINEPREFIX})
