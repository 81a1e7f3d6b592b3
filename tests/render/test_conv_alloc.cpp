// Once warm, a render of the native convolution backend allocates nothing, on every arithmetic road
// this processor has, for one item and for two, on one thread and on two. The backend sizes each
// thread's kernel memory for every band when it is created, so it holds whichever thread runs which
// band in a later frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/allocation_counter.h"
#include "render/conv/zu_conv.h"
#include "render/conv/zu_conv_kernels.h"
#include "test_conv_kit.h"

namespace zu::test {
namespace {

using testcommon::allocationsDuring;

TEST(ConvAllocations, WarmRenderAllocatesNothingOnEveryRoad) {
  const std::string graph = m4bGraph("--batch 2");
  const M4bInputs in(2, 17);
  const auto pooled = in.pooledPointers(), P = in.pPointers();
  std::vector<float> rgb(size_t(2) * 3 * 512 * 512);
  const conv::Arithmetic before = conv::arithmetic();
  for (int threads : {1, 2}) {
    auto backend = ConvBackend::create(graph, threads);
    for (conv::Arithmetic road : conv::kArithmeticRoads) {
      if (!conv::arithmeticAvailable(road)) continue;
      conv::setArithmetic(road);
      for (int items : {1, 2}) {
        SCOPED_TRACE(std::string(conv::arithmeticName(road)) + ", " + std::to_string(items) + " item(s), " +
                     std::to_string(threads) + " thread(s)");
        const auto render = [&] {
          backend->render(pooled.data(), P.data(), in.ks.data(), in.kd.data(), items, rgb.data());
        };
        render();  // warm: the road's planes take their form
        for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(allocationsDuring(render), 0) << "frame " << frame;
      }
    }
  }
  conv::setArithmetic(before);
}

}  // namespace
}  // namespace zu::test
