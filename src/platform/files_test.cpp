#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/matchers.h"
#include "platform/library.h"

namespace talvik::platform {
namespace {

using core::testing::HasError;

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvik-files-" + std::to_string(current_process_id()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWithTheGivenModeAndLeavesNothingBeside) {
  fs::path f = dir_ / "a.json";
  ASSERT_TRUE(write_file_atomic(f, "old"));
  ASSERT_TRUE(write_file_atomic(f, std::string("new\0bytes", 9), 0600));
  auto back = read_file(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::string("new\0bytes", 9));
#ifndef _WIN32  // Windows keeps access rules, not modes
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(entries(), 1u);
}

// Names outside the ANSI code page (a Chinese folder, as a provider's user name or the apps
// folder may be) reach the system as they are, through UTF-8 text as the tree holds it.
TEST_F(FilesTest, NonAsciiFoldersWorkFromUtf8Text) {
  const fs::path folder = dir_ / path_from_utf8("应用 数据");
  fs::create_directories(folder);
  const fs::path f = folder / path_from_utf8("配置.json");
  ASSERT_TRUE(write_file_atomic(f, "一"));
  ASSERT_TRUE(write_file_atomic(f, "二"));
  EXPECT_EQ(*read_file(f), "二");
  EXPECT_EQ(write_file_new(f, "三", 0600), std::errc::file_exists);
  EXPECT_EQ(path_to_utf8(f.filename()), "配置.json");
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {})), 1u);
}

TEST_F(FilesTest, ErrorsNameWhatWentWrong) {
  auto missing = read_file(dir_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing, HasError(ErrorCode::kNotFound));
  EXPECT_EQ(missing.error().message(), std::error_code(ENOENT, std::generic_category()).message());

  auto into_missing_dir = write_file_atomic(dir_ / "no" / "such" / "f", "x");
  ASSERT_FALSE(into_missing_dir);
  EXPECT_THAT(into_missing_dir, HasError(ErrorCode::kInternal));

  auto a_dir = read_file(dir_);
  ASSERT_FALSE(a_dir);
  EXPECT_THAT(a_dir, HasError(ErrorCode::kInternal));
}

TEST_F(FilesTest, NewFileNeverReplaces) {
  fs::path f = dir_ / "key";
  // An error_code is false on success, so this expects the write to work.
  EXPECT_FALSE(write_file_new(f, "first", 0600));
  EXPECT_EQ(write_file_new(f, "second", 0600), std::errc::file_exists);
  EXPECT_EQ(*read_file(f), "first");
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(rename_noreplace(f, f), std::errc::file_exists);
}

TEST_F(FilesTest, PathWithinResolvesBeforeComparing) {
  fs::create_directories(dir_ / "app" / "ui");
  fs::create_directories(dir_ / "appx");
#ifdef _WIN32
  // Links need a privilege on Windows; these stand for the same places without them.
  fs::create_directories(dir_ / "app" / "in");
  fs::create_directories(dir_ / "appx" / "x");
#else
  fs::create_symlink(dir_ / "appx", dir_ / "app" / "out");
  fs::create_symlink(dir_ / "app" / "ui", dir_ / "app" / "in");
#endif
  const fs::path app = dir_ / "app";
  const struct {
    fs::path inner;
    bool within;
  } cases[] = {
      {app, true},
      {app / "ui" / "x.js", true},  // need not exist
      {app / "in" / "x.js", true},  // a link that stays inside
      {app / "ui" / ".." / "ui", true},
      {app / ".." / "appx", false},     // traversal
      {dir_ / "appx" / "x.js", false},  // a name that only starts alike
#ifdef _WIN32
      {dir_ / "APP" / "ui", true},  // Windows names compare without case
      {dir_ / "app\\ui\\..\\..\\appx", false},
      {"C:\\Windows\\win.ini", false},
#else
      {app / "out" / "x.js", false},  // a link that leads out
      {"/etc/passwd", false},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.inner, app), c.within) << c.inner;
}

TEST(FdTest, ClosesOnceAndMovesOwnership) {
  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(::_pipe(fds, 64, _O_BINARY), 0);
#else
  ASSERT_EQ(::pipe(fds), 0);
#endif
  Fd reader(fds[0]);
  Fd writer(fds[1]);
  Fd moved = std::move(writer);
  EXPECT_FALSE(writer.valid());
  EXPECT_FALSE(write_all(moved.get(), "hi"));
  EXPECT_FALSE(moved.close());
  EXPECT_FALSE(moved.close());  // closing an empty Fd is a no-op
  char buf[4];
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 2);
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 0);  // the write end is closed
}

#ifdef _WIN32
// "Writable by this account" reads the file's access rules, not its read-only attribute: a
// file whose rules grant this account reading alone is not writable, whatever the attribute.
TEST_F(FilesTest, WritableByThisAccountFollowsTheAccessRules) {
  const fs::path open_file = dir_ / "open.bin";
  const fs::path read_only = dir_ / "read-only.bin";
  ASSERT_TRUE(write_file_atomic(open_file, "x"));
  ASSERT_TRUE(write_file_atomic(read_only, "x"));
  EXPECT_TRUE(writable_by_this_account(open_file));
  EXPECT_FALSE(writable_by_this_account(dir_ / "missing.bin"));

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  CloseHandle(token);
  EXPLICIT_ACCESSW read{};
  read.grfAccessPermissions = FILE_GENERIC_READ;
  read.grfAccessMode = SET_ACCESS;
  read.grfInheritance = NO_INHERITANCE;
  read.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  read.Trustee.TrusteeType = TRUSTEE_IS_USER;
  read.Trustee.ptstrName =
      reinterpret_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &read, nullptr, &acl), ERROR_SUCCESS);
  std::wstring name = read_only.wstring();
  const DWORD set = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  ASSERT_EQ(set, ERROR_SUCCESS);
  // Wine keeps a file's rules only where the Linux file system stores extended attributes;
  // elsewhere it reads back rules made from the file's mode.
  PACL back = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &back, nullptr, &sd),
            ERROR_SUCCESS);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  const bool kept = back != nullptr && back->AceCount == 1 &&
                    GetAce(back, 0, reinterpret_cast<void**>(&ace)) &&
                    (ace->Mask & FILE_WRITE_DATA) == 0;
  LocalFree(sd);
  if (!kept) GTEST_SKIP() << "the file system keeps no access rules of its own here";
  EXPECT_FALSE(writable_by_this_account(read_only));
}
#endif

}  // namespace
}  // namespace talvik::platform
