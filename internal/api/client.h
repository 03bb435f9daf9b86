// The agent's client of the management server: request framing (JSON body, device credentials,
// whole-body read, status check) and the five endpoints of enrollment and the cycle.
//
//   api::Client client = api::New(config.APIURL, "", "");
//   auto enrollment = client.RequestEnrollment(key.PublicKeyB64, health::Collect(agentVersion));
//   if (!enrollment) return std::unexpected(enrollment.error());
//   ...
//   client.SetCredentials(config.DeviceID, config.DeviceSecret);
//   auto commands = client.Poll();
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/messages.h"
#include "internal/http/http.h"
#include "internal/platform/error.h"

namespace velm::api {

// Every exchange with the management server, from connecting to the end of the body.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

// The largest reply body (after gzip decoding) the client takes from the management server. An
// honest reply stays far below: a signed command takes about 450 bytes on the wire, so a poll of
// 10,000 commands is about 4.3 MiB, and the other replies are a few hundred bytes. The limit keeps
// what a hostile or broken server can make the agent hold (and the JSON reader decode) bounded.
inline constexpr size_t kMaxReplyBytes = 8 << 20;

// What the server answered to the last exchange, for callers that pace themselves by it.
struct ReplyInfo {
  int status = 0;                            // the HTTP status; 0 when no reply arrived
  std::optional<std::string> retry_after{};  // the Retry-After header's value, when sent
};

class Client {
 public:
  // Sets or replaces the device credentials sent from now on (after enrollment). With an empty
  // secret no credential headers are sent at all; with a non-empty secret both Authorization and
  // X-Device-Id go out, the latter possibly empty.
  void SetCredentials(std::string deviceID, std::string deviceSecret);

  // The reply to the last exchange of any operation (the status of a failed one included).
  const ReplyInfo& LastReply() const { return lastReply_; }

  // The base address every endpoint path is appended to (no trailing "/").
  const std::string& baseURL() const { return baseURL_; }

  // POST /api/v1/enrollment/request with {"health":<snapshot>,"public_key":...}.
  [[nodiscard]] ErrorOr<EnrollmentResponse> RequestEnrollment(std::string_view publicKey,
                                                              const health::Snapshot& snapshot);

  // POST /api/v1/enrollment/status with {"enrollment_id":...,"public_key":...}.
  [[nodiscard]] ErrorOr<ActivationResponse> EnrollmentStatus(std::string_view enrollmentID,
                                                             std::string_view publicKey);

  // POST /api/v1/devices/heartbeat with the snapshot; the reply body is read and ignored.
  [[nodiscard]] Status Heartbeat(const health::Snapshot& snapshot);

  // GET /api/v1/devices/commands. A reply without "commands", or with null there, gives an empty
  // list. One command with a wrongly typed value fails the whole decoding, and so does a list of
  // more than kMaxPollCommands commands: a reply either decodes whole or gives only the error.
  [[nodiscard]] ErrorOr<std::vector<crypto::SignedCommand>> Poll();

  // POST /api/v1/commands/<id>/result with the record; the reply body is read and ignored. The id
  // is one path segment: bytes other than letters, digits and -._~ are percent-encoded, and the
  // ids "." and ".." are refused, so no id can address another endpoint.
  [[nodiscard]] Status Result(std::string_view commandID, const api::Result& result);

 private:
  friend Client New(std::string_view, std::string, std::string, HttpClientOptions);
  Client(std::string baseURL, std::string deviceID, std::string deviceSecret,
         HttpClientOptions options);

  // Frames and runs one exchange; the body on a 2xx status. Errors, nothing sent for the first
  // three: the body's encoding error; `api_url "X": plain http is only allowed to a loopback
  // address`; the HTTP client's error (unusable URL, transport, time-out, redirects);
  // `Get "URL": reply body exceeds 8388608 bytes` when the decoded body passes kMaxReplyBytes
  // (reading stops there); "api <status text>: <body>" for any other status, the body cut after
  // 512 bytes with "…(N bytes more)". A body cut short is returned as far as it was read.
  [[nodiscard]] ErrorOr<std::string> request(std::string_view method, std::string_view path,
                                             const std::function<void(json::Writer&)>& body);

  std::string baseURL_;
  std::string deviceID_;
  std::string deviceSecret_;
  HttpClient httpClient_;
  // The base is plain http to a host off this machine: every request is refused unsent.
  bool plainOffMachine_ = false;
  ReplyInfo lastReply_;
};

// A client for `baseURL` with every trailing "/" removed, the given credentials (empty before
// enrollment) and an HTTP client with a 30-second time-out. An https base follows redirects only to
// https addresses; a plain-http (loopback) base only to https or loopback addresses, and loopback
// addresses are never proxied. Passwords in the base are shown as "***" in errors. No network
// activity (libcurl is loaded to check the address).
Client New(std::string_view baseURL, std::string deviceID, std::string deviceSecret);

// The same with other HTTP client settings (tests: a short time-out, their own CA).
Client New(std::string_view baseURL, std::string deviceID, std::string deviceSecret,
           HttpClientOptions options);

}  // namespace velm::api
