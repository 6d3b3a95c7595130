// Installing through a staging directory: never a half-written destination, never a leftover.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tvk/internal/staging.h"
#include "tvk/package.h"
#include "tvk/testing/fixtures.h"
#include "tvk/trust.h"

namespace talvik::tvk {
namespace {

namespace fs = std::filesystem;
using testing::list_tree;
using testing::TempDir;

// Each test starts with a new temporary folder holding one package signed by `key_`, which
// `store_` trusts, so the outcome depends on how the destination is handled and not on the
// signature. Tests that need a failure or a race at a set moment replace a hook in `StagingOps`
// and pass it to `unpack_into_with`; the others call `unpack_into`.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.add(key_.public_key(), "platform");
    testing::write_raw_zip(
        pkg_, testing::signed_entries(testing::kTestManifest,
                                      {{"app.dll", "MZ"}, {"a/b/c.txt", "deep"}}, key_));
  }

  // Kept in the sorted order `list_tree` returns, directories included, because tests compare
  // whole listings: one stray or missing path fails them.
  const std::vector<std::string> kInstalled = {"a",       "a/b",           "a/b/c.txt",
                                               "app.dll", "manifest.json", "signature.json"};
  // Must stay above `pkg_`, whose initialiser uses it; members are initialised in declaration
  // order.
  TempDir dir_;
  fs::path pkg_ = dir_ / "pkg.tvk";
  SigningKey key_ = testing::test_key();
  TrustStore store_;
};

TEST_F(StagingTest, StagesBesideTheDestinationUnderADotName) {
  // With the trailing slash, `filename()` is empty and `parent_path()` is `apps/myapp`, yet
  // staging must still land in `apps` under a name built from `myapp`.
  for (std::string dest_text : {"apps/myapp", "apps/myapp/"}) {
    SCOPED_TRACE(dest_text);
    const fs::path dest = dir_ / dest_text;
    fs::path seen_from;
    internal::StagingOps ops = internal::default_staging_ops();
    // Saved before the hook is replaced, so that the replacement can still perform the real move.
    auto real_rename = ops.rename;
    ops.rename = [&](const fs::path& from, const fs::path& to) {
      seen_from = from;
      EXPECT_EQ(list_tree(from), kInstalled) << "fully written before it is published";
      return real_rename(from, to);
    };
    auto r = internal::unpack_into_with(dest, pkg_, store_, {}, ops);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(seen_from.parent_path(), dir_ / "apps");
    // The whole name must match: `.myapp.tvktmp-42` passes, `.myapp.tvktmp-` does not.
    EXPECT_TRUE(std::regex_match(seen_from.filename().string(),
                                 std::regex(R"(\.myapp\.tvktmp-[0-9]{1,20})")))
        << seen_from;
    EXPECT_EQ(list_tree(dir_ / "apps"), [&] {
      std::vector<std::string> want = {"myapp"};
      for (const auto& p : kInstalled) want.push_back("myapp/" + p);
      return want;
    }());
    // Without this the second spelling would be refused, since its destination would already
    // exist.
    fs::remove_all(dir_ / "apps");
  }
}

TEST_F(StagingTest, ExistingDestinationIsRefusedBeforeAnythingIsCreated) {
  const fs::path dest = dir_ / "apps/demo";
  fs::create_directories(dest);
  testing::write_file(dest / "keep.txt", "mine");

  EXPECT_PKG_ERROR(unpack_into(dest, pkg_, store_, {}), Format,
                   "包格式错误: 目标目录已存在: " + dest.string());
#ifdef _WIN32  // a link needs a privilege on Windows
  EXPECT_EQ(list_tree(dir_ / "apps"), (std::vector<std::string>{"demo", "demo/keep.txt"}));
#else
  // The link's target does not exist, so a check that follows links would see nothing here; the
  // link itself has to count as an existing destination.
  fs::create_symlink(dir_ / "nowhere", dir_ / "apps/dangling");
  EXPECT_PKG_ERROR(unpack_into(dir_ / "apps/dangling", pkg_, store_, {}), Format,
                   "包格式错误: 目标目录已存在: " + (dir_ / "apps/dangling").string());
  EXPECT_EQ(list_tree(dir_ / "apps"),
            (std::vector<std::string>{"dangling", "demo", "demo/keep.txt"}));
#endif
}

TEST_F(StagingTest, DestinationThatAppearsWhileUnpackingIsNotReplaced) {
  const fs::path dest = dir_ / "apps/demo";
  internal::StagingOps ops = internal::default_staging_ops();
  auto real_rename = ops.rename;
  // Runs after unpacking into staging, so the earlier existence check has already passed. The file
  // matters: POSIX rename may replace an empty directory but not a filled one.
  ops.rename = [&](const fs::path& from, const fs::path& to) {
    fs::create_directories(to);  // someone else got there first
    testing::write_file(to / "theirs.txt", "theirs");
    return real_rename(from, to);
  };
  EXPECT_PKG_ERROR(internal::unpack_into_with(dest, pkg_, store_, {}, ops), Format,
                   "包格式错误: 目标目录已存在: " + dest.string());
  EXPECT_EQ(list_tree(dir_ / "apps"), (std::vector<std::string>{"demo", "demo/theirs.txt"}));
}

TEST_F(StagingTest, FailedRenameFallsBackToCopy) {
  const fs::path dest = dir_ / "apps/demo";
  internal::StagingOps ops = internal::default_staging_ops();
  // The real rename never runs, so only the copy can fill the destination.
  ops.rename = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::cross_device_link);
  };
  auto r = internal::unpack_into_with(dest, pkg_, store_, {}, ops);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(list_tree(dest), kInstalled);
  EXPECT_EQ(testing::read_file(dest / "a/b/c.txt"), "deep");
  // Six installed paths plus `demo` itself make seven; leftover staging would raise the count.
  EXPECT_EQ(list_tree(dir_ / "apps").size(), kInstalled.size() + 1) << "staging removed";
}

TEST_F(StagingTest, FailedCopyLeavesNeitherDirectory) {
  const fs::path dest = dir_ / "apps/demo";
  internal::StagingOps ops = internal::default_staging_ops();
  ops.rename = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::cross_device_link);
  };
  ops.copy_tree = [](const fs::path& from, const fs::path& to) {
    // Half a copy, then the disk fills up.
    fs::create_directory(to);
    fs::copy_file(from / "app.dll", to / "app.dll");
    return std::make_error_code(std::errc::no_space_on_device);
  };
  // The message names the destination, not the staging path.
  EXPECT_PKG_ERROR(internal::unpack_into_with(dest, pkg_, store_, {}, ops), Io,
                   "IO 错误: " + dest.string() + ": No space left on device");
  EXPECT_TRUE(list_tree(dir_ / "apps").empty());
}

TEST_F(StagingTest, ConcurrentInstallsOfOnePackageEachGetTheirOwnStaging) {
  std::vector<std::thread> threads;
  // Not `vector<bool>`, whose packed bits would make writes to neighbouring elements a data race.
  std::vector<char> ok(4, 0);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      ok[static_cast<std::size_t>(i)] =
          unpack_into(dir_ / ("apps/d" + std::to_string(i)), pkg_, store_, {}).has_value();
    });
  // All threads must finish before their results and trees are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(ok[static_cast<std::size_t>(i)]);
    EXPECT_EQ(list_tree(dir_ / ("apps/d" + std::to_string(i))), kInstalled);
  }
  // Four trees of six paths plus their roots give 28, leaving no room for staging leftovers.
  EXPECT_EQ(list_tree(dir_ / "apps").size(), 4 * (kInstalled.size() + 1));
}

}  // namespace
}  // namespace talvik::tvk
