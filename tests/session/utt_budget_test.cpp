// The thread budget of a session: how the cores are shared between the director and the stage
// that pastes, as a rule and on sessions built on contexts of a chosen thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "api/zu_utt_handle.h"
#include "base/zu_pool.h"
#include "common/env_guard.h"
#include "session/zu_utt_budget.h"
#include "utt_fixture.h"

namespace zu::test {
namespace {

using testcommon::EnvGuard;

struct BudgetCase {
  const char* name;
  int cores, director;
  bool pipelined;
  int wantDirector, wantPaste;
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class Budget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(Budget, PipelinedPasteGetsTheCoresTheDirectorLeavesInlineGetsThemAll) {
  const BudgetCase& c = GetParam();
  const utt::ThreadBudget b = utt::threadBudget(c.cores, c.director, c.pipelined);
  EXPECT_EQ(b.cores, std::max(c.cores, 1));
  EXPECT_EQ(b.director, c.wantDirector);
  EXPECT_EQ(b.paste, c.wantPaste);
  // Pipelined, the two stages never ask for more than the cores unless one alone holds them all.
  if (c.pipelined && c.wantDirector < b.cores) {
    EXPECT_LE(b.director + b.paste, b.cores);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Budget,
    ::testing::Values(BudgetCase{"two_cores_inline", 2, 2, false, 2, 2},
                      BudgetCase{"two_cores_split", 2, 1, true, 1, 1},
                      BudgetCase{"two_cores_director_holds_all", 2, 2, true, 2, 1},
                      BudgetCase{"eight_cores_split", 8, 6, true, 6, 2},
                      BudgetCase{"unknown_director_is_every_core", 4, 0, true, 4, 1},
                      BudgetCase{"unknown_director_inline", 4, 0, false, 4, 4},
                      BudgetCase{"one_core", 1, 1, true, 1, 1},
                      BudgetCase{"no_cores_counts_as_one", 0, 1, false, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A session takes the director's thread count from its context and budgets the paste by it.
TEST(UttBudget, TheSessionBudgetsByTheContextsDirector) {
  const int cores = zu::pool::threads();
  for (const char* pipeline : {"0", "1"}) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE(std::string("pipelined ") + pipeline + ", context threads " + std::to_string(threads));
      EnvGuard pp("ZU_UTT_PIPELINE_PASTE", std::string(pipeline));
      CtxPtr ctx(zu_create(uttBundle().c_str(), "render", threads, ""));
      ASSERT_NE(ctx.c, nullptr) << zu_last_error();
      zu_utt_opts o = engineOptions();
      o.steady_model = "-";
      UttPtr s(zu_utt_create(ctx.c, &o));
      ASSERT_NE(s.s, nullptr) << zu_utt_last_error();
      const utt::ThreadBudget& b = s.s->session.threadBudget();
      const utt::ThreadBudget want = utt::threadBudget(cores, threads, pipeline[0] == '1');
      EXPECT_EQ(b.cores, cores);
      EXPECT_EQ(b.director, threads);
      EXPECT_EQ(b.paste, want.paste);
    }
  }
}

}  // namespace
}  // namespace zu::test
