/*
 * Reads minisign keys and signatures from their text forms and checks a signature with libsodium.
 * Both parsers split the text into lines, drop trailing empty ones, and decode the Base64 lines to
 * exact byte counts laid out as an algorithm tag, a key id and a payload. verify_minisign takes a
 * key and a signature produced by these parsers.
 */
#include "src/update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace veltrane::helper {

namespace {

// The file's lines, without their line ends (a "\r" before "\n" included).
std::vector<std::string_view> split_lines(std::string_view text) {
  // A final newline yields no empty last line: "a\nb\n" gives ["a", "b"], while "a\n\nb" keeps the
  // empty middle line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Standard Base64 with padding, decoding to exactly `size` bytes.
bool decode_exact(std::string_view text, std::uint8_t* out, std::size_t size) {
  // sodium_init must succeed before libsodium is used; calling it again is allowed.
  if (sodium_init() < 0) return false;
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // The decoded bytes must fill exactly size bytes and use the whole line, so a short decode or
  // trailing text is refused.
  return written == size && end == text.data() + text.size();
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 2) return std::unexpected("a public key has two lines");
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected("the key's first line is not its comment");
  // 42 bytes: a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key.
  std::uint8_t raw[42];
  if (!decode_exact(lines[1], raw, sizeof raw)) return std::unexpected("the key's second line is not its Base64 form");
  if (raw[0] != 'E' || raw[1] != 'd') return std::unexpected("the key is not an Ed25519 key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw + 2, 8);
  std::memcpy(key.key.data(), raw + 10, 32);
  return key;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return std::nullopt;
  // 74 bytes: a 2-byte algorithm tag, an 8-byte key id and a 64-byte signature; the legacy tag
  // "Ed" parses here and is refused only by verify_minisign.
  std::uint8_t raw[74];
  if (!decode_exact(lines[1], raw, sizeof raw)) return std::nullopt;
  MinisignSignature signature;
  std::memcpy(signature.algorithm.data(), raw, 2);
  std::memcpy(signature.key_id.data(), raw + 2, 8);
  std::memcpy(signature.signature.data(), raw + 10, 64);
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (!decode_exact(lines[3], signature.global_signature.data(), signature.global_signature.size())) {
    return std::nullopt;
  }
  return signature;
}

bool verify_minisign(std::string_view bytes, const MinisignSignature& signature, const MinisignPublicKey& key) {
  if (sodium_init() < 0) return false;
  // Only the prehashed tag "ED" passes, and a key id mismatch fails before any hashing is done.
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') return false;
  if (signature.key_id != key.key_id) return false;

  // crypto_generichash_BYTES_MAX is 64, so the digest is the BLAKE2b-512 of the whole file, and
  // the Ed25519 signature is checked over that digest.
  std::uint8_t digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof digest);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  crypto_generichash_final(&state, digest, sizeof digest);
  if (crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest, key.key.data()) != 0) {
    return false;
  }

  // The global signature covers the 64 signature bytes followed by the trusted comment text, so
  // any change to the comment makes it fail.
  std::string covered(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  covered += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                     key.key.data()) == 0;
}

}  // namespace veltrane::helper
