#pragma once
// The framework's credential key and the sealing of stored credentials with it.
//
// The key is 32 bytes from TALVIK_SECRETBOX_KEY (64 hex digits or Base64) or from the file
// `secretbox.key` in the data folder, created on first start. Sealed values are
// "sealed:v1:" + Base64(nonce[12] | ciphertext | tag[16]) under ChaCha20-Poly1305.
//
// Thread safety: everything here is a pure function or reads/writes its own files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::core {

struct CredentialKey {
  std::array<std::uint8_t, 32> bytes{};
};

// 64 hexadecimal digits or Base64 (standard alphabet, padding optional) of exactly 32 bytes;
// surrounding white space is ignored. nullopt for anything else.
std::optional<CredentialKey> parse_credential_key(std::string_view text);

// The key file holds "owner-only:" followed by the Base64 key and a line break; "owner-only"
// names its protection: the file is created with mode 0600, atomically, so no other user can
// ever read it. A missing file is created; a file that exists but does not hold a key is an
// error (it is never replaced, since credentials sealed with it would be lost).
Result<CredentialKey> load_or_create_key_file(const std::filesystem::path& path);

// The key in effect: TALVIK_SECRETBOX_KEY when it is set and valid, otherwise the key file.
// An invalid variable is logged ("TALVIK_SECRETBOX_KEY 无效（须为 32 字节 hex 或
// Base64），已忽略").
Result<CredentialKey> load_credential_key(const std::filesystem::path& data_dir);

std::string seal(const CredentialKey& key, std::string_view plaintext);
// The plaintext of a sealed value. A value without the "sealed:" prefix is returned as it is,
// so values stored before sealing keep working. A sealed value that does not open (another
// key, altered bytes) is kDataLoss.
Result<std::string> unseal(const CredentialKey& key, std::string_view stored);
bool is_sealed(std::string_view stored) noexcept;

}  // namespace talvik::core
