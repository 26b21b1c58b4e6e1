// What a workspace offers and what a signature file says: the offer read from JSON, version
// numbers, minisign signatures and public keys, and the trusted comment's fit. A taken offer is
// always complete and of the asked kind; version order is a strict order; a signature read from
// text has a one-line trusted comment; a comment that fits names the offered version and kind.
#include "base/json.hpp"
#include "check.hpp"
#include "src/update/minisign.hpp"
#include "src/update/offer.hpp"

namespace {

using veltrane::fuzz::check;
namespace helper = veltrane::helper;

void check_offer(std::string_view text) {
  auto parsed = veltrane::base::parse_json(text);
  if (!parsed) return;
  for (std::string_view kind : {"binary", "app"}) {
    auto chosen = helper::choose_update(*parsed, kind);
    if (!chosen) continue;
    check(chosen->kind == kind, "an offer of another kind was taken");
    check(!chosen->version.empty(), "an offer without a version was taken");
    check(chosen->sha256.size() == 64, "a checksum that is not 64 digits");
    for (char c : chosen->sha256) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "a checksum not in lower-case hex");
    check(chosen->url.size() >= 4 && chosen->url.starts_with("http"), "an address that is not http");
  }
}

void check_versions(std::string_view text) {
  const auto split = text.find('\n');
  const std::string_view a = text.substr(0, split);
  const std::string_view b = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
  check(helper::parse_version(a).size() <= 4, "more than four version numbers");
  check(!helper::version_is_older(a, a), "a version older than itself");
  check(!(helper::version_is_older(a, b) && helper::version_is_older(b, a)), "two versions each older than the other");
}

void check_signature(std::string_view text) {
  if (auto signature = helper::parse_minisign_signature(text)) {
    check(signature->trusted_comment.find('\n') == std::string::npos, "a trusted comment over several lines");
    if (auto key = helper::parse_minisign_public_key(
            "untrusted comment: k\nRWTvtz18I2FPjBIwXLlBdqSoe7RYDwayVWYOWpCdygH6d+0zdBY3ZLSF\n")) {
      (void)helper::verify_minisign(text, *signature, *key);
    }
  }
  if (auto key = helper::parse_minisign_public_key(text)) (void)key;
  const helper::ChosenUpdate update{"0.2.28", "binary", "https://x", std::string(64, 'a')};
  if (helper::signed_comment_fits(text, update)) {
    check(text.find("0.2.28") != std::string_view::npos && text.find("binary") != std::string_view::npos,
          "a comment that fits without the offered version and kind");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = veltrane::fuzz::as_text(data, size);
  check_offer(text);
  check_versions(text);
  check_signature(text);
  return 0;
}
