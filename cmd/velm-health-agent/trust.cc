/*
 * Checks the configuration's trust settings at start and returns them in usable form. Bad
 * additional server keys and bad release keys each get one log line and are left out; only a
 * non-empty release key list with no survivor is an error. Pins are checked in full, so one
 * malformed pin or a non-https URL given with pins is an error.
 */
#include "cmd/velm-health-agent/trust.h"

#include "internal/crypto/signature.h"
#include "internal/http/http.h"
#include "internal/platform/codec.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"

namespace velm::driver {
namespace {

constexpr std::string_view kPinPrefix = "sha256//";
constexpr size_t kSha256Base64Size = 44;  // 32 bytes in standard Base64 with its padding

}  // namespace

// A pin as libcurl takes it, with nothing it would read differently: a ';' would split it in two
// and the decoder would skip line breaks that libcurl keeps.
bool WellFormedTLSPin(std::string_view pin) {
  if (!pin.starts_with(kPinPrefix)) return false;
  std::string_view digest = pin.substr(kPinPrefix.size());
  if (digest.size() != kSha256Base64Size) return false;
  if (digest.find_first_of("\r\n") != std::string_view::npos) return false;
  ErrorOr<std::string> bytes = DecodeBase64(digest);
  // 44 characters decode to 33 bytes less their padding, so the size check accepts only one
  // trailing '=' (32 bytes) and refuses "==" (31 bytes).
  return bytes && bytes->size() == 32;
}

crypto::ServerKeys TrustedServerKeys(const config::Config& config) {
  crypto::AdditionalKeys keys =
      crypto::SelectAdditionalKeys(config.ServerPublicKey, config.AdditionalServerPublicKeys);
  for (const std::string& problem : keys.problems) log::Print(problem);
  // The primary key's decoding error travels inside the result instead of failing here.
  return {.primary = crypto::DecodePublicKey(config.ServerPublicKey),
          .additional = std::move(keys.usable)};
}

ErrorOr<std::vector<std::string>> UsableReleaseKeys(const config::Config& config) {
  std::vector<std::string> usable;
  for (size_t i = 0; i < config.ReleasePublicKeys.size(); ++i) {
    const std::string& key = config.ReleasePublicKeys[i];
    const std::string prefix = "release public key " + std::to_string(i + 1) + ": ";
    ErrorOr<std::string> bytes = DecodeBase64(key);
    if (!bytes) {
      // A bad entry is logged and skipped, and the loop goes on, so later keys are still read.
      log::Print(prefix + Wrap("decode public key", bytes.error()).message());
    } else if (bytes->size() != 32) {
      log::Print(prefix + "want 32 bytes, got " + std::to_string(bytes->size()));
    } else {
      usable.push_back(key);
    }
  }
  // An empty list passes as "no signing". A list whose entries were all dropped fails.
  if (!config.ReleasePublicKeys.empty() && usable.empty()) {
    return std::unexpected(Error("release_public_keys_b64 holds no usable key"));
  }
  return usable;
}

ErrorOr<std::vector<std::string>> CheckedTLSPins(const config::Config& config) {
  // With no pins the URL is not parsed at all, so an http api_url is fine then.
  if (config.APITLSPins.empty()) return std::vector<std::string>{};
  ErrorOr<UrlParts> url = ParseUrl(config.APIURL);
  if (!url || url->scheme != "https") {
    return std::unexpected(Error("api_tls_pins need an https api_url"));
  }
  for (size_t i = 0; i < config.APITLSPins.size(); ++i) {
    if (!WellFormedTLSPin(config.APITLSPins[i])) {
      return std::unexpected(Error("api tls pin " + std::to_string(i + 1) +
                                   ": want sha256//<Base64 of a SHA-256>, got " +
                                   Quote(config.APITLSPins[i])));
    }
  }
  // The pins are returned as given, in order, once each one has passed the check.
  return config.APITLSPins;
}

}  // namespace velm::driver
