// The shared library exports the C interface and the host-facing C++ functions, nothing else.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

// Loads the library for the life of the object and closes it only if loading worked. RTLD_NOW
// makes an unresolved symbol fail at load time, and RTLD_LOCAL keeps its symbols out of the global
// scope.
struct Library {
  void* handle = dlopen(ZU_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle) dlclose(handle);
  }
};

TEST(SharedLibraryExports, CInterfaceAndHostFunctionsAreVisibleInternalsAreNot) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  for (const char* name : {"zu_create", "zu_destroy", "zu_last_error", "zu_render_kp_crop", "zu_paste_crop",
                           "zu_a2x_create", "zu_fca_last_error", "zu_zezezod_run",
                           // zu::tessera::decodeBankTrack / bankDecoderBuild
                           "_ZN2zu7tessera15decodeBankTrackEPKhmiiiRKSt6vectorIiSaIiEE",
                           "_ZN2zu7tessera16bankDecoderBuildB5cxx11Ev"})
    EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
  // C++ names have to be given in mangled form. A null result is the wanted one here: the symbol
  // is not exported.
  for (const char* name : {"_ZN2zu4pool7threadsEv",          // zu::pool::threads()
                           "_ZN2zu4simd6targetEv"})          // zu::simd::target()
    EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
}

}  // namespace
