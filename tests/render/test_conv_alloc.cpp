// Once warm, a render of the native convolution backend allocates nothing, on every arithmetic road
// this processor has, for one item and for two. The backend runs on one thread: the kernels keep
// their working memory per thread and grow it to the largest band the thread has run, so only on
// one thread does a single warm render reach every band; on more threads, which one runs which band
// changes from frame to frame, and a thread can still grow its memory in a later frame.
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
  auto backend = ConvBackend::create(graph, 1);
  std::vector<float> rgb(size_t(2) * 3 * 512 * 512);
  const conv::Arithmetic before = conv::arithmetic();
  for (conv::Arithmetic road : conv::kArithmeticRoads) {
    if (!conv::arithmeticAvailable(road)) continue;
    conv::setArithmetic(road);
    for (int items : {1, 2}) {
      SCOPED_TRACE(std::string(conv::arithmeticName(road)) + ", " + std::to_string(items) + " item(s)");
      const auto render = [&] { backend->render(pooled.data(), P.data(), in.ks.data(), in.kd.data(), items, rgb.data()); };
      render();  // warm: the road's planes take their form
      EXPECT_EQ(allocationsDuring(render), 0);
    }
  }
  conv::setArithmetic(before);
}

}  // namespace
}  // namespace zu::test
