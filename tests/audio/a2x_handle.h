// Owning handle for the engine in tests.
#pragma once

#include <memory>

#include "zu/zu_a2x.h"

namespace zu::test {

struct A2xDeleter {
  void operator()(zu_a2x* a) const { zu_a2x_destroy(a); }
};
using A2xPtr = std::unique_ptr<zu_a2x, A2xDeleter>;

}  // namespace zu::test
