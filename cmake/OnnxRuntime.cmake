# Locates the official ONNX Runtime native package.
#  - default: the NuGet package restored by scripts/setup.sh under third_party/onnxruntime/packages
#  - -DONNXRUNTIME_ROOT=<dir>: either that NuGet layout or an official release tarball (include/, lib/)
set(ONNXRUNTIME_VERSION "1.31.1" CACHE STRING "ONNX Runtime NuGet package version")
set(ONNXRUNTIME_ROOT "${PROJECT_SOURCE_DIR}/third_party/onnxruntime/packages/microsoft.ml.onnxruntime/${ONNXRUNTIME_VERSION}"
    CACHE PATH "ONNX Runtime package or release root")

find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
  PATHS "${ONNXRUNTIME_ROOT}/build/native/include" "${ONNXRUNTIME_ROOT}/include"
        "${ONNXRUNTIME_ROOT}/include/onnxruntime"
  NO_DEFAULT_PATH)
# The package's library for the processor being built for (a cross build picks linux-arm64).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|AARCH64|ARM64)$")
  set(_ort_runtime linux-arm64)
else()
  set(_ort_runtime linux-x64)
endif()
find_library(ONNXRUNTIME_LIBRARY onnxruntime
  PATHS "${ONNXRUNTIME_ROOT}/runtimes/${_ort_runtime}/native" "${ONNXRUNTIME_ROOT}/lib"
  NO_DEFAULT_PATH)
if(NOT ONNXRUNTIME_INCLUDE_DIR OR NOT ONNXRUNTIME_LIBRARY)
  message(FATAL_ERROR "ONNX Runtime not found under ${ONNXRUNTIME_ROOT}: run scripts/setup.sh "
                      "(dotnet restore of third_party/onnxruntime) or pass -DONNXRUNTIME_ROOT=<release dir>")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")
get_filename_component(ONNXRUNTIME_LIBRARY_DIR "${ONNXRUNTIME_LIBRARY}" DIRECTORY)
message(STATUS "ONNX Runtime: ${ONNXRUNTIME_LIBRARY}")

# The NuGet package ships libonnxruntime.so whose SONAME is libonnxruntime.so.1: give the
# loader that name next to the build's binaries.
set(ZU_ORT_RUNTIME_DIR "${CMAKE_BINARY_DIR}/onnxruntime")
file(MAKE_DIRECTORY "${ZU_ORT_RUNTIME_DIR}")
file(GLOB _ort_libs "${ONNXRUNTIME_LIBRARY_DIR}/libonnxruntime*.so*")
foreach(lib IN LISTS _ort_libs)
  get_filename_component(libname "${lib}" NAME)
  file(CREATE_LINK "${lib}" "${ZU_ORT_RUNTIME_DIR}/${libname}" SYMBOLIC)
endforeach()
if(NOT EXISTS "${ZU_ORT_RUNTIME_DIR}/libonnxruntime.so.1")
  file(CREATE_LINK "${ONNXRUNTIME_LIBRARY}" "${ZU_ORT_RUNTIME_DIR}/libonnxruntime.so.1" SYMBOLIC)
endif()
set(ONNXRUNTIME_LIBRARY_DIR "${ZU_ORT_RUNTIME_DIR}")
