# What `cmake --install` puts under the prefix:
#   lib/libzu_core.so*          the library, RUNPATH $ORIGIN
#   lib/libonnxruntime.so.1     the ONNX Runtime it was built against (found through $ORIGIN)
#   include/zu/*.h              the public headers
#   lib/cmake/zu_core/          find_package(zu_core) -> imported target zu_core::zu_core
#   lib/pkgconfig/zu_core.pc    pkg-config --cflags --libs zu_core
#   share/doc/zu_core/          the ONNX Runtime licence and notices
# Every path inside the package is relative to its own location, so an installed tree can be moved.
# Components: zu_core_runtime (the libraries) and zu_core_dev (headers, package files).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZU_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zu_core")

set_target_properties(zu_core PROPERTIES VERSION "${PROJECT_VERSION}" SOVERSION "${PROJECT_VERSION_MAJOR}")
install(TARGETS zu_core EXPORT zu_coreTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT zu_core_runtime NAMELINK_COMPONENT zu_core_dev
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/zu" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  COMPONENT zu_core_dev FILES_MATCHING PATTERN "*.h")

# The runtime library under the name the loader asks for (its SONAME), as a file, not a link.
get_filename_component(zu_ort_file "${ONNXRUNTIME_LIBRARY}" REALPATH)
install(FILES "${zu_ort_file}" DESTINATION "${CMAKE_INSTALL_LIBDIR}" RENAME libonnxruntime.so.1
  COMPONENT zu_core_runtime)
foreach(notice LICENSE ThirdPartyNotices.txt)
  if(EXISTS "${ONNXRUNTIME_ROOT}/${notice}")
    install(FILES "${ONNXRUNTIME_ROOT}/${notice}" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/zu_core/onnxruntime"
      COMPONENT zu_core_runtime)
  endif()
endforeach()

install(EXPORT zu_coreTargets NAMESPACE zu_core:: DESTINATION "${ZU_CMAKE_PACKAGE_DIR}" COMPONENT zu_core_dev)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/zu_coreConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/zu_coreConfig.cmake" INSTALL_DESTINATION "${ZU_CMAKE_PACKAGE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/zu_coreConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/zu_coreConfig.cmake" "${PROJECT_BINARY_DIR}/zu_coreConfigVersion.cmake"
  DESTINATION "${ZU_CMAKE_PACKAGE_DIR}" COMPONENT zu_core_dev)

# pkg-config finds the prefix from the .pc file's own directory.
file(RELATIVE_PATH ZU_PC_PREFIX_FROM_PCFILEDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file("${PROJECT_SOURCE_DIR}/cmake/zu_core.pc.in" "${PROJECT_BINARY_DIR}/zu_core.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/zu_core.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT zu_core_dev)

# The install test: installs into a temporary prefix, builds examples/ against it with
# find_package and with pkg-config, and renders a short WAV file with the installed library.
if(ZU_BUILD_TESTS)
  add_test(NAME Install.ExamplesBuildAndRunAgainstTheInstalledTree
    COMMAND bash "${PROJECT_SOURCE_DIR}/examples/test_install.sh" "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}"
            "${CMAKE_C_FLAGS}")
  set_tests_properties(Install.ExamplesBuildAndRunAgainstTheInstalledTree PROPERTIES TIMEOUT 600)
endif()
