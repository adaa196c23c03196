# GoogleTest built from source for a target other than this machine (a cross
# build for Windows, s390x or aarch64): Debian's googletest package. Its code
# is not ours to warn about: its headers as a system's, its sources built
# without our warnings.
set(DROMEL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
set(INSTALL_GTEST OFF)
set(BUILD_GMOCK OFF)
add_subdirectory(${DROMEL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main)
  get_target_property(gtest_includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${gtest_includes}")
  target_compile_options(${target} PRIVATE -w)
endforeach()
