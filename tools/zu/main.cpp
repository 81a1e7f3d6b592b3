// zu: command-line front of the engine core.
#include <cstdio>
#include <cstring>
#include <string>

#include <onnxruntime_cxx_api.h>

#include "compose/zu_simd.h"

namespace {

int printVersion() {
  std::printf("zu_core %s\n", ZU_VERSION_STRING);
  std::printf("onnxruntime %s\n", Ort::GetVersionString().c_str());
  std::printf("simd target %s\n", zu::simd::target());
  return 0;
}

int usage(FILE* out) {
  std::fprintf(out,
               "usage: zu --version\n"
               "  --version   print the library, ONNX Runtime and SIMD target in use\n");
  return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr);
  const std::string cmd = argv[1];
  if (cmd == "--version") return printVersion();
  if (cmd == "--help" || cmd == "-h") return usage(stdout);
  std::fprintf(stderr, "zu: unknown command '%s'\n", argv[1]);
  return usage(stderr);
}
