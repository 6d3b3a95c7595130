/*
 * Runs secure_data_dir, lock_data_dir and db_budget_bytes against a real temporary folder that the
 * fixture makes before each test and removes after it. The permission tests write through
 * store::Store and read the resulting modes back from the file system. The lock test takes the
 * lock twice from this one process and follows its holder through platform::lock_holder.
 */
#include "framework/data_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "store/store.h"

namespace talvik::framework {
namespace {

namespace fs = std::filesystem;

// A failed stat gives 0, so a missing path fails a comparison with 0600 or 0700. The mask 07777
// keeps the setuid, setgid and sticky bits, so a stray one fails the comparison too.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates tests within one process and the pid separates processes; remove_all
    // then clears what an earlier run with the same pid may have left.
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() /
            ("talvik-data-dir-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The folder modes under test must not depend on the runner's umask.
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    fs::remove_all(root_);
  }
  fs::path root_;
  mode_t old_mask_ = 0;
};

TEST_F(DataDirTest, NewFolderAndDatabaseAreTheOwnersOnly) {
  fs::path data = root_ / "nested" / "data";
  fs::path db = data / "talvik.db";
  ASSERT_TRUE(secure_data_dir(data, db));
  {
    auto store = store::Store::open(db);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->config_set("k", "v"));
  }
  // Under umask 022 a folder created with 0777 would come out as 0755, so 0700 shows that the mode
  // was set on purpose.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  for (const char* journal : {"talvik.db-wal", "talvik.db-shm"}) {
    // The store has gone out of scope by now, and these side files may have gone with it.
    if (fs::exists(data / journal)) {
      EXPECT_EQ(mode_of(data / journal), 0600u) << journal;
    }
  }
}

TEST_F(DataDirTest, ExistingOpenFolderAndFilesAreTightened) {
  fs::path data = root_ / "data";
  fs::path db = data / "talvik.db";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0755);
  {
    auto store = store::Store::open(db);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->config_set("k", "kept"));
  }
  ::chmod(db.c_str(), 0644);
  std::ofstream(data / "talvik.db-journal") << "";
  ::chmod((data / "talvik.db-journal").c_str(), 0664);

  ASSERT_TRUE(secure_data_dir(data, db));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(mode_of(data / "talvik.db-journal"), 0600u);
  // Tightening leaves the data alone.
  fs::remove(data / "talvik.db-journal");
  auto store = store::Store::open(db);
  ASSERT_TRUE(store);
  auto v = (*store)->config_get("k");
  // The outer check covers a failed read, the inner one a key that is absent.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "kept");
}

TEST_F(DataDirTest, AFileInThePlaceOfTheFolderIsAnError) {
  std::ofstream(root_ / "data") << "x";
  EXPECT_FALSE(secure_data_dir(root_ / "data", root_ / "data" / "talvik.db"));
}

// One holder at a time; the holder's pid is in the refusal, and whoever looks from outside
// sees it without taking the lock from it.
TEST_F(DataDirTest, OneHolderPerFolderUntilItLetsGo) {
  fs::path data = root_ / "data";
  ASSERT_TRUE(secure_data_dir(data, data / "talvik.db"));
  EXPECT_FALSE(platform::lock_holder(data / kDataDirLockName).has_value());
  {
    auto first = lock_data_dir(data);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(mode_of(data / kDataDirLockName), 0600u);
    EXPECT_EQ(platform::lock_holder(data / kDataDirLockName), std::to_string(::getpid()));

    // Refused even within the same process, while `first` is still in scope.
    auto second = lock_data_dir(data);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), ErrorCode::kAlreadyExists);
    EXPECT_EQ(
        second.error().message(),
        fmt::format("数据目录已被另一个 talvik 进程使用（pid {}）: {}", ::getpid(), data.string()));
    // Looking did not take it away.
    EXPECT_FALSE(lock_data_dir(data));
  }
  EXPECT_FALSE(platform::lock_holder(data / kDataDirLockName).has_value());
  EXPECT_TRUE(lock_data_dir(data));
}

TEST_F(DataDirTest, DatabaseBudgetFromTheSetting) {
  const auto disk = fs::space(root_).capacity;
  // A tenth of the disk's total capacity, capped at 2 GiB: 10 GiB gives 1 GiB, 100 GiB gives 2
  // GiB.
  const std::int64_t auto_budget =
      std::min<std::int64_t>(2048LL << 20, static_cast<std::int64_t>(disk / 10));
  struct Case {
    std::int64_t mb;
    std::int64_t bytes;
  };
  // Negative gives 0, 5 gives 5242880 bytes, 0 picks the automatic budget, and a count too large
  // to convert to bytes saturates at INT64_MAX instead of wrapping.
  for (const Case& c :
       {Case{-1, 0}, Case{5, 5LL << 20}, Case{0, auto_budget}, Case{INT64_MAX, INT64_MAX}}) {
    EXPECT_EQ(db_budget_bytes(c.mb, root_), c.bytes) << c.mb;
  }
}

}  // namespace
}  // namespace talvik::framework
