# Where the tests' GoogleTest comes from: an installed package for the
# target if there is one, else Debian's googletest sources, which
# tests/CMakeLists.txt builds with the project's compiler and flags. A
# cross build searches only its own root (the toolchain's
# CMAKE_FIND_ROOT_PATH), so the win32 build never takes the host's Linux
# GoogleTest: it builds the sources with mingw.
#
# After it, GTest::gtest exists when a package was found, and
# QORVMAIL_GTEST_SOURCE_DIR names the sources when they were. It fails
# nothing: the top-level project asks it whether the tests can be on by
# default, the tests whether they can be built.
find_package(GTest QUIET)
if(NOT TARGET GTest::gtest)
  find_path(QORVMAIL_GTEST_SOURCE_DIR googletest/CMakeLists.txt
    PATHS /usr/src/googletest
    DOC "GoogleTest sources, built when no GoogleTest package is found"
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
