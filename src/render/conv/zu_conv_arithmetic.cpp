// The arithmetic road of the convolution kernels in effect for the process: which roads this
// processor has, the default among them, and the switch a host or test uses to pick another.
#include <atomic>
#include <stdexcept>
#include <string>

#include "base/zu_env.h"
#include "render/conv/zu_conv.h"
#include "render/conv/zu_conv_kernels.h"

namespace zu::conv {
namespace {

Arithmetic fastestRoad() {
  if (halfArithmeticConv() != nullptr) return Arithmetic::Half;
  if (bf16DotConv() != nullptr) return Arithmetic::Bf16;
  return Arithmetic::Float;
}

// ZU_CONV_ARITHMETIC's road when it names one this processor has, else the default (a bad value is
// refused when a backend is created).
Arithmetic startingRoad() {
  try {
    return parseArithmetic(env::nonEmpty("ZU_CONV_ARITHMETIC"));
  } catch (const std::exception&) {
    return fastestRoad();
  }
}

std::atomic<Arithmetic>& road() {
  static std::atomic<Arithmetic> r{startingRoad()};
  return r;
}

// Throws the refusal for a road this processor lacks.
void requireAvailable(Arithmetic r) {
  if (!arithmeticAvailable(r))
    throw std::runtime_error(std::string("zu_conv: ") + arithmeticName(r) + " arithmetic not supported on this CPU");
}

}  // namespace

const char* arithmeticName(Arithmetic r) {
  switch (r) {
    case Arithmetic::Bf16:
      return "bf16";
    case Arithmetic::Half:
      return "fp16";
    default:
      return "float";
  }
}

bool arithmeticAvailable(Arithmetic r) {
  switch (r) {
    case Arithmetic::Bf16:
      return bf16DotConv() != nullptr;
    case Arithmetic::Half:
      return halfArithmeticConv() != nullptr;
    default:
      return true;
  }
}

Arithmetic parseArithmetic(const char* request) {
  const std::string name = request == nullptr ? "" : request;
  if (name.empty() || name == "auto") return fastestRoad();
  for (Arithmetic r : kArithmeticRoads)
    if (name == arithmeticName(r)) {
      requireAvailable(r);
      return r;
    }
  throw std::runtime_error("zu_conv: ZU_CONV_ARITHMETIC \"" + name + "\" is not one of auto, float, bf16, fp16");
}

Arithmetic arithmetic() { return road().load(std::memory_order_relaxed); }

void setArithmetic(Arithmetic r) {
  requireAvailable(r);
  road().store(r);
}

}  // namespace zu::conv

namespace zu {

std::string ConvBackend::arithmeticReport() {
  std::string s = std::string("conv arithmetic: ") + conv::arithmeticName(conv::arithmetic()) + " (this processor:";
  const char* sep = " ";
  for (conv::Arithmetic r : conv::kArithmeticRoads) {
    if (!conv::arithmeticAvailable(r)) continue;
    s += sep;
    s += conv::arithmeticName(r);
    sep = ", ";
  }
  return s + ")\n";
}

}  // namespace zu
