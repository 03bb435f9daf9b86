#include "internal/api/client.h"

#include "internal/http/http_util.h"
#include "internal/json/json_writer.h"
#include "internal/platform/format.h"

namespace velm::api {
namespace {

using http_util::IsLoopbackHost;
using http_util::RedactUrl;

// Every endpoint's path starts with this: a request's scheme and host are those of the base
// followed by it.
constexpr std::string_view kEndpointRoot = "/api/v1/";

// A status error shows the body up to this many bytes, then how much was left out.
constexpr size_t kErrorBodyShown = 512;

// The body of a failed request as it goes into the error text: whole when short, otherwise its
// first kErrorBodyShown bytes (not cutting a UTF-8 sequence) and "…(N bytes more)".
std::string shortBody(std::string_view body) {
  if (body.size() <= kErrorBodyShown) return std::string(body);
  size_t cut = kErrorBodyShown;
  // Back off to the start of a UTF-8 sequence (at most three continuation bytes).
  for (int i = 0; i < 3 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++i) --cut;
  return std::string(body.substr(0, cut)) + "\u2026(" + std::to_string(body.size() - cut) +
         " bytes more)";
}

// One RFC 3986 path segment: the bytes a segment allows as they are (unreserved, sub-delims,
// ":" and "@"), every other byte (the slash, "?", "#", "%" included) as %XX, so the id cannot
// leave its segment.
std::string escapeSegment(std::string_view id) {
  static constexpr std::string_view kSegmentPunctuation = "-._~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   kSegmentPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
    if (allowed) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      AppendHex(out, c, 2, HexCase::kUpper);
    }
  }
  return out;
}

}  // namespace

Client::Client(std::string baseURL, std::string deviceID, std::string deviceSecret,
               HttpClientOptions options)
    : baseURL_(std::move(baseURL)),
      deviceID_(std::move(deviceID)),
      deviceSecret_(std::move(deviceSecret)),
      httpClient_(std::move(options)) {
  // An address that does not parse is left to the HTTP client, which reports it in its own words.
  auto parts = ParseUrl(baseURL_ + std::string(kEndpointRoot));
  plainOffMachine_ = parts && parts->scheme == "http" && !IsLoopbackHost(parts->host);
}

Client New(std::string_view baseURL, std::string deviceID, std::string deviceSecret) {
  return New(baseURL, std::move(deviceID), std::move(deviceSecret),
             HttpClientOptions{.timeout = kRequestTimeout});
}

Client New(std::string_view baseURL, std::string deviceID, std::string deviceSecret,
           HttpClientOptions options) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  auto parts = ParseUrl(baseURL);
  // A redirect must not carry device data from an https server to a plain one, nor from a plain
  // loopback server off the machine in clear text.
  if (parts && parts->scheme == "https") options.https_only_redirects = true;
  options.plain_redirects_only_to_loopback = true;
  return Client(std::string(baseURL), std::move(deviceID), std::move(deviceSecret),
                std::move(options));
}

void Client::SetCredentials(std::string deviceID, std::string deviceSecret) {
  deviceID_ = std::move(deviceID);
  deviceSecret_ = std::move(deviceSecret);
}

ErrorOr<std::string> Client::request(std::string_view method, std::string_view path,
                                     const std::function<void(json::Writer&)>& body) {
  lastReply_ = {};
  HttpRequest req{.method = std::string(method), .url = baseURL_ + std::string(path)};
  if (body) {
    json::Writer w(json::Writer::Style::kCompact);
    body(w);
    auto encoded = w.Finish();
    if (!encoded) return std::unexpected(encoded.error());
    req.body = std::move(*encoded);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (plainOffMachine_) {
    return std::unexpected(Error("api_url " + Quote(RedactUrl(baseURL_)) +
                                 ": plain http is only allowed to a loopback address"));
  }
  if (!deviceSecret_.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + deviceSecret_);
    req.headers.emplace_back("X-Device-Id", deviceID_);
  }
  // One byte past the limit is read to tell a reply at the limit from one beyond it.
  auto response = httpClient_.Do(req, kMaxReplyBytes + 1);
  if (!response) return std::unexpected(response.error());
  lastReply_.status = response->head.status;
  for (const auto& [name, value] : response->head.headers) {
    if (http_util::HeaderNameEquals(name, "Retry-After")) lastReply_.retry_after = value;
  }
  if (response->body.size() > kMaxReplyBytes) {
    return std::unexpected(Error(http_util::TransportErrorText(
        method, req.url, "reply body exceeds " + std::to_string(kMaxReplyBytes) + " bytes")));
  }
  // A body read that failed part-way counts as the body so far; decoding will notice.
  if (response->head.status < 200 || response->head.status > 299) {
    return std::unexpected(
        Error("api " + response->head.status_text + ": " + shortBody(response->body)));
  }
  return std::move(response->body);
}

ErrorOr<EnrollmentResponse> Client::RequestEnrollment(std::string_view publicKey,
                                                      const health::Snapshot& snapshot) {
  auto body = request("POST", "/api/v1/enrollment/request",
                      [&](json::Writer& w) { WriteEnrollmentRequest(w, publicKey, snapshot); });
  if (!body) return std::unexpected(body.error());
  EnrollmentResponse out;
  if (auto st = DecodeEnrollmentResponse(*body, &out); !st) return std::unexpected(st.error());
  return out;
}

ErrorOr<ActivationResponse> Client::EnrollmentStatus(std::string_view enrollmentID,
                                                     std::string_view publicKey) {
  auto body = request("POST", "/api/v1/enrollment/status",
                      [&](json::Writer& w) { WriteStatusRequest(w, enrollmentID, publicKey); });
  if (!body) return std::unexpected(body.error());
  ActivationResponse out;
  if (auto st = DecodeActivationResponse(*body, &out); !st) return std::unexpected(st.error());
  return out;
}

Status Client::Heartbeat(const health::Snapshot& snapshot) {
  auto body = request("POST", "/api/v1/devices/heartbeat",
                      [&](json::Writer& w) { health::WriteJson(w, snapshot); });
  if (!body) return std::unexpected(body.error());
  return Ok();
}

ErrorOr<std::vector<crypto::SignedCommand>> Client::Poll() {
  auto body = request("GET", "/api/v1/devices/commands", nullptr);
  if (!body) return std::unexpected(body.error());
  PollResponse poll;
  if (auto st = DecodePollResponse(*body, &poll); !st) return std::unexpected(st.error());
  return std::move(poll.Commands);
}

Status Client::Result(std::string_view commandID, const api::Result& result) {
  if (commandID == "." || commandID == "..") {
    return std::unexpected(
        Error("command id " + Quote(commandID) + " cannot be used in a result path"));
  }
  auto body = request("POST", "/api/v1/commands/" + escapeSegment(commandID) + "/result",
                      [&](json::Writer& w) { WriteJson(w, result); });
  if (!body) return std::unexpected(body.error());
  return Ok();
}

}  // namespace velm::api
