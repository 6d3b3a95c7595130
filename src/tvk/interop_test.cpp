// Packages against standard tools: Info-ZIP's zip and unzip, and the openssl command line as an
// Ed25519 implementation independent of ours. (The talvik-pack tool has its own test next to it.)

#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tvk/package.h"
#include "tvk/testing/fixtures.h"
#include "tvk/trust.h"

namespace talvik::tvk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// `rc` is the exit status, or -1 if the command could not be started or did not exit normally.
// `out` holds what the pipe delivered.
struct Cmd {
  int rc;
  std::string out;
};

// Quotes a path for the shell. Inside single quotes nothing is special but the quote itself, so
// each one closes the string, adds an escaped quote and opens it again: `it's` becomes
// `'it'\''s'`.
std::string q(const fs::path& p) {
  std::string s = "'";
  for (char c : p.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return s + "'";
}

Cmd run(const std::string& cmd) {
  // The redirection is appended to the text, so in a line joined with `&&` it applies to the last
  // command.
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Drops the line end that a tool may print, so that the value can go into JSON as it is.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The first field of `sha256sum` for a file.
std::string sha256sum(const fs::path& file) {
  // The output line starts with 64 hex digits, then the file name. The check is an EXPECT because
  // the fatal ASSERT macros need a function that returns void.
  Cmd r = run("sha256sum " + q(file));
  EXPECT_EQ(r.rc, 0) << r.out;
  return r.out.substr(0, 64);
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing tool skips the test instead of failing it; after a skip in SetUp the test body
    // does not run.
    for (const char* tool : {"zip", "unzip", "openssl", "sha256sum"})
      if (run(fmt::format("command -v {}", tool)).rc != 0) GTEST_SKIP() << tool << " not installed";
  }
  TempDir dir_;
};

TEST_F(InteropTest, PackedPackagePassesUnzipIntegrityTestAndOpensslVerifiesItsSignature) {
  write_file(dir_ / "app/manifest.json", R"({"name":"demo","version":"1.0.0"})");
  // 300004 bytes take five reads of the packer's 65536-byte buffer, so hashing across chunks is
  // covered too.
  write_file(dir_ / "app/app.dll", std::string(300000, 'z') + "tail");
  write_file(dir_ / "app/res/中文.txt", "unicode name");
  write_file(dir_ / "app/res/empty", "");
  const SigningKey key = testing::test_key();
  const fs::path pkg = dir_ / "demo.tvk";
  auto summary = pack_dir(dir_ / "app", pkg, key);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();

  Cmd t = run("unzip -t " + q(pkg));
  EXPECT_EQ(t.rc, 0) << t.out;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
  Cmd list = run("unzip -Z1 " + q(pkg));
  // The manifest comes first and the signature last. Between them paths are in byte order: `a`
  // before `r`, and `res/empty` before the Chinese name, whose first byte is above every ASCII
  // letter.
  EXPECT_EQ(list.out, "manifest.json\napp.dll\nres/empty\nres/中文.txt\nsignature.json\n");

  // unzip's extraction gives back the very bytes.
  Cmd x = run(fmt::format("unzip -q {} -d {}", q(pkg), q(dir_ / "x")));
  ASSERT_EQ(x.rc, 0) << x.out;
  EXPECT_EQ(read_file(dir_ / "x/app.dll"), read_file(dir_ / "app/app.dll"));
  EXPECT_EQ(sha256sum(dir_ / "x/res/中文.txt"), sha256sum(dir_ / "app/res/中文.txt"));

  // openssl checks our signature over the message, with the key as SubjectPublicKeyInfo.
  std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  der.append(reinterpret_cast<const char*>(key.public_key().data()), 32);
  write_file(dir_ / "pub.der", der);
  const SignatureBlock& b = summary->signature;
  // The message is rebuilt with the library's own function, so this test proves the signature and
  // not the message layout. The next test spells the layout out by hand.
  write_file(dir_ / "msg", signed_message(b.manifest_sha256, b.files));
  auto sig = base64_decode(b.signature);
  write_file(dir_ / "sig", *sig);
  Cmd v = run(
      fmt::format("openssl pkeyutl -verify -pubin -keyform DER -inkey {} -rawin -in {} -sigfile {}",
                  q(dir_ / "pub.der"), q(dir_ / "msg"), q(dir_ / "sig")));
  EXPECT_EQ(v.rc, 0) << v.out;
  EXPECT_NE(v.out.find("Signature Verified Successfully"), std::string::npos) << v.out;
}

TEST_F(InteropTest, ZipToolPackageSignedByOpensslIsAccepted) {
  // An app written and packed with no code of ours.
  const fs::path app = dir_ / "app";
  const std::string manifest = R"({"name":"outside","version":"2.0","entry":{"*":"main.dll"}})";
  write_file(app / "manifest.json", manifest);
  write_file(app / "main.dll", "MZ\x90 independent");
  write_file(app / "data/table.bin", std::string(100000, '\x5a'));

  ASSERT_EQ(run(fmt::format("openssl genpkey -algorithm ed25519 -out {}", q(dir_ / "key.pem"))).rc,
            0);
  ASSERT_EQ(run(fmt::format("openssl pkey -in {} -pubout -outform DER -out {}", q(dir_ / "key.pem"),
                            q(dir_ / "pub.der")))
                .rc,
            0);
  // The raw Ed25519 key is the last 32 bytes of the DER form.
  ASSERT_EQ(run(fmt::format("tail -c 32 {} > {}", q(dir_ / "pub.der"), q(dir_ / "pub.raw"))).rc, 0);
  // The key id is the first 16 hex digits of the SHA-256 of the raw key.
  const std::string key_id = sha256sum(dir_ / "pub.raw").substr(0, 16);
  const std::string pubkey_b64 = trim(run("openssl base64 -A -in " + q(dir_ / "pub.raw")).out);

  const std::string manifest_sha = sha256sum(app / "manifest.json");
  const std::string main_sha = sha256sum(app / "main.dll");
  const std::string table_sha = sha256sum(app / "data/table.bin");
  // The signed lines are sorted by path, `data/table.bin` before `main.dll`, whatever order
  // signature.json lists them in.
  write_file(dir_ / "msg", "TVK-SIG-1\n" + manifest_sha + "\n" + "data/table.bin\t" + table_sha +
                               "\n" + "main.dll\t" + main_sha + "\n");
  Cmd s = run(fmt::format("openssl pkeyutl -sign -inkey {} -rawin -in {} -out {}",
                          q(dir_ / "key.pem"), q(dir_ / "msg"), q(dir_ / "sig.bin")));
  ASSERT_EQ(s.rc, 0) << s.out;
  const std::string sig_b64 = trim(run("openssl base64 -A -in " + q(dir_ / "sig.bin")).out);

  // Compact JSON with the files in the opposite order: the reader must not care.
  write_file(
      app / "signature.json",
      fmt::format(R"({{"algorithm":"ed25519","key_id":"{}","pubkey":"{}","signed_at":1700000000,)"
                  R"("manifest_sha256":"{}","files":[{{"path":"main.dll","sha256":"{}"}},)"
                  R"({{"path":"data/table.bin","sha256":"{}"}}],"signature":"{}"}})",
                  key_id, pubkey_b64, manifest_sha, main_sha, table_sha, sig_b64));
  // -r also stores the directory entry "data/", which the reader skips.
  Cmd z = run(fmt::format("cd {} && zip -X -q -r {} manifest.json main.dll data signature.json",
                          q(app), q(dir_ / "outside.tvk")));
  ASSERT_EQ(z.rc, 0) << z.out;

  TrustStore store;
  const std::string raw = read_file(dir_ / "pub.raw");
  PublicKey pub{};
  std::copy(raw.begin(), raw.end(), pub.begin());
  // `add` derives the id itself. It must equal the one computed with shell tools, because
  // verification looks the key up by the `key_id` in signature.json.
  EXPECT_EQ(store.add(pub, "outside"), key_id);

  auto r = unpack_into(dir_ / "apps/outside", dir_ / "outside.tvk", store, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->info.name, "outside");
  EXPECT_EQ(r->signature.key_id, key_id);
  // The entry map has no `windows` key, so the `*` entry answers.
  EXPECT_EQ(resolve_entry(r->info.entry, "windows"), "main.dll");
  EXPECT_EQ(read_file(dir_ / "apps/outside/data/table.bin"), read_file(app / "data/table.bin"));
  EXPECT_EQ(read_file(dir_ / "apps/outside/manifest.json"), manifest);

  // The same archive with one byte changed in a file and re-zipped keeps the signature but
  // not its contents.
  write_file(app / "main.dll", "MZ\x90 independenT");
  // zip updates the existing archive: it replaces main.dll and keeps the other entries, the old
  // signature.json among them.
  ASSERT_EQ(run(fmt::format("cd {} && zip -X -q {} main.dll", q(app), q(dir_ / "outside.tvk"))).rc,
            0);
  EXPECT_PKG_ERROR(unpack_into(dir_ / "apps/again", dir_ / "outside.tvk", store, {}), Tampered,
                   "文件被篡改: main.dll");
  // The bad file is found while extracting into the staging directory, so the final name never
  // appears.
  EXPECT_FALSE(fs::exists(dir_ / "apps/again"));
}

}  // namespace
}  // namespace talvik::tvk
