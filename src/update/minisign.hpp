// Minisign public keys and signatures: reading their text forms and checking a signature over a
// file's bytes with libsodium. Only the prehashed kind (BLAKE2b-512 of the file, signed with
// Ed25519) is accepted; the legacy kind, which signs the whole file, is refused. The trusted
// comment is covered by the global signature, so it can be relied on once verify_minisign agrees.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::helper {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" legacy
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The two-line text form: an untrusted comment line, then the Base64 of the algorithm tag "Ed",
// the key id and the Ed25519 key. The error says what is wrong, without quoting the text.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// The four-line text form: untrusted comment, Base64 signature, "trusted comment: " line, Base64
// global signature. None when any part is missing or malformed.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text);

// True only for a prehashed signature made with `key` (same key id) over `bytes` whose global
// signature covers its trusted comment.
bool verify_minisign(std::string_view bytes, const MinisignSignature& signature, const MinisignPublicKey& key);

}  // namespace veltrane::helper
