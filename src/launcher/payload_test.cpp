#include "launcher/payload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "launcher/files.h"
#include "launcher/test_util.h"

namespace talvik::launcher {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Both values are needed: replacing a file by rename gives a new inode, while writing in place
// keeps the inode and changes the time.
struct Stamp {
  ino_t ino;
  timespec mtime;
};

Stamp stamp(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}

// Sets the file's times far into the past, so that any rewrite shows.
void age(const fs::path& p) {
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), old, 0);
}

TEST(Payload, ExtractsTheBuiltProgramsByteForByte) {
  TempDir dir;
  const fs::path run = dir.path() / "a" / "b" / "run";  // missing parents are created
  const Result<Extracted> got = extractPayload(run);
  ASSERT_TRUE(got) << got.error().describe();
  EXPECT_EQ(got->framework, run / "talvik.exe");
  EXPECT_EQ(got->agent, run / "talvik-node-agent.exe");
  EXPECT_EQ(got->worker, run / kWorkerImage);
  const std::string framework = slurp(TALVIK_TEST_FRAMEWORK_FILE);
  const std::string agent = slurp(TALVIK_TEST_AGENT_FILE);
  const std::string worker = slurp(TALVIK_TEST_WORKER_FILE);
  ASSERT_GT(framework.size(), 1000u);
  ASSERT_NE(framework, agent);
  ASSERT_NE(worker, framework);
  EXPECT_TRUE(slurp(got->framework) == framework);
  EXPECT_TRUE(slurp(got->agent) == agent);
  EXPECT_TRUE(slurp(got->worker) == worker);
  EXPECT_EQ(testing::mode_of(got->agent) & 0111, 0111u);
  EXPECT_EQ(testing::mode_of(got->worker) & 0111, 0111u);
  EXPECT_EQ(testing::listing(run), "talvik-app-worker,talvik-node-agent.exe,talvik.exe");
}

TEST(Payload, RelativeFolderGivesFullPaths) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  // Read back instead of using dir.path(), because the system may report the folder with symbolic
  // links resolved.
  const fs::path here = fs::current_path();
  const Result<Extracted> got = extractPayload("run");
  // Restored before the assertions: a failing ASSERT returns at once and would leave later tests
  // in a folder of this test.
  fs::current_path(old);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->agent, here / "run" / "talvik-node-agent.exe");
  EXPECT_TRUE(got->framework.is_absolute());
}

TEST(Payload, WriteIfChangedRewritesOnlyDifferentFiles) {
  const std::string image = "MZ" + std::string(200000, 'x') + "end";
  const auto bytes = as_bytes(image);
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // none: no file
    bool rewritten;
  } cases[] = {
      {"missing", std::nullopt, true},
      {"same", image, false},
      {"shorter", image.substr(0, image.size() - 1), true},
      {"longer", image + "!", true},
      {"one byte",
       [&] {
         std::string s = image;
         // Same length as the image (2 + 200000 + 3 = 200005 bytes) and equal at both ends, so
         // only a comparison of the whole content finds it.
         s[123456] = 'y';
         return s;
       }(),
       true},
      {"empty", std::string(), true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "talvik.exe";
    Stamp before{};
    if (c.existing) {
      spit(file, *c.existing);
      age(file);
      before = stamp(file);
    }
    ASSERT_TRUE(writeIfChanged(file, bytes)) << c.name;
    EXPECT_TRUE(slurp(file) == image) << c.name;
    if (c.existing) {
      const Stamp after = stamp(file);
      // A rewrite has to change at least one of the two; an untouched file keeps both.
      const bool untouched = after.ino == before.ino && after.mtime.tv_sec == before.mtime.tv_sec;
      EXPECT_EQ(untouched, !c.rewritten) << c.name;
    }
    EXPECT_EQ(testing::listing(dir.path()), "talvik.exe") << c.name;  // no temporary left
  }
}

TEST(Payload, UnchangedRunFolderIsLeftAlone) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  ASSERT_TRUE(extractPayload(run));
  age(run / "talvik.exe");
  age(run / "talvik-node-agent.exe");
  const Stamp f = stamp(run / "talvik.exe");
  const Stamp a = stamp(run / "talvik-node-agent.exe");
  ASSERT_TRUE(extractPayload(run));
  EXPECT_EQ(stamp(run / "talvik.exe").mtime.tv_sec, f.mtime.tv_sec);
  EXPECT_EQ(stamp(run / "talvik-node-agent.exe").mtime.tv_sec, a.mtime.tv_sec);
  EXPECT_EQ(stamp(run / "talvik-node-agent.exe").ino, a.ino);
}

// The agent starts the others, so it is written last: a worker that cannot be written leaves
// the agent from before, which starts the framework from before, with its own worker.
TEST(Payload, WorkerFailureLeavesAgentUntouched) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  fs::create_directories(run / kWorkerImage);  // cannot be replaced by a file
  spit(run / "talvik-node-agent.exe", "old agent");
  const Result<Extracted> got = extractPayload(run);
  ASSERT_FALSE(got);
  EXPECT_EQ(slurp(run / "talvik-node-agent.exe"), "old agent");
  EXPECT_TRUE(slurp(run / "talvik.exe") == slurp(TALVIK_TEST_FRAMEWORK_FILE));
}

TEST(Payload, FrameworkFailureLeavesAgentUntouched) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  fs::create_directories(run / "talvik.exe");  // cannot be replaced by a file
  spit(run / "talvik-node-agent.exe", "old agent");
  // The framework is written first, so its error returns before the agent's turn comes.
  const Result<Extracted> got = extractPayload(run);
  ASSERT_FALSE(got);
  EXPECT_EQ(slurp(run / "talvik-node-agent.exe"), "old agent");
  EXPECT_EQ(testing::listing(run), "talvik-node-agent.exe,talvik.exe");
}

TEST(Payload, UnusableFolderIsAnError) {
  TempDir dir;
  spit(dir.path() / "run", "a file where the folder should be");
  EXPECT_FALSE(extractPayload(dir.path() / "run"));
  // Here the plain file is a parent of the wanted folder, so creating the parents fails as well.
  EXPECT_FALSE(extractPayload(dir.path() / "run" / "deeper"));
}

}  // namespace
}  // namespace talvik::launcher
