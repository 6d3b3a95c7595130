// The launcher program's own images: what it writes is exactly what the build produced.
#include <gtest/gtest.h>

#include "launcher/payload.h"
#include "launcher/test_util.h"

namespace talvik::launcher {
namespace {

TEST(PayloadImage, ExtractsTheBuiltProgramsByteForByte) {
  testing::TempDir dir;
  const Result<Extracted> got = extractPayload(dir.path() / "run");
  ASSERT_TRUE(got) << got.error().describe();
  const std::string framework = testing::slurp(TALVIK_TEST_FRAMEWORK_FILE);
  const std::string agent = testing::slurp(TALVIK_TEST_AGENT_FILE);
  ASSERT_GT(agent.size(), 1000u);
  ASSERT_NE(framework, agent);
  EXPECT_EQ(frameworkBin().size(), framework.size());
  EXPECT_EQ(agentBin().size(), agent.size());
  EXPECT_TRUE(testing::slurp(got->framework) == framework);
  EXPECT_TRUE(testing::slurp(got->agent) == agent);
  // The framework runs its apps' workers from beside itself: the launcher carries that too.
  const std::string worker = testing::slurp(TALVIK_TEST_WORKER_FILE);
  EXPECT_EQ(workerBin().size(), worker.size());
  EXPECT_EQ(got->worker.filename(), kWorkerImage);
  EXPECT_TRUE(testing::slurp(got->worker) == worker);
}

}  // namespace
}  // namespace talvik::launcher
