/*
 * Converts JSON request bodies into the dev server's structs and renders its replies back as JSON.
 * Each Parse function runs json::Decode with a callback that fills named members of a local
 * struct, reads nested objects such as health, reliability and security in place, and passes
 * decode errors back unchanged. The writer functions build documents with json::Writer:
 * writeCommand gives signed commands the same shape in single replies, command lists and the
 * overview, and finish turns the writer into text. OverviewJson is the only indented output.
 */
#include "tools/dev-server/messages.h"

#include <chrono>

#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/platform/format.h"

namespace velm::devserver {
namespace {

// None of the documents here holds a floating number, so finishing cannot fail.
std::string finish(json::Writer& w) {
  // A failed Finish yields the empty object "{}" instead of an error, so every writer function
  // here returns a string.
  auto text = w.Finish();
  return text ? *text : std::string("{}");
}

// Every command document has these members in this order, whether it stands alone, sits in a list
// or appears in a device's queued array.
void writeCommand(json::Writer& w, const crypto::SignedCommand& c) {
  w.BeginObject();
  w.Member("id", c.ID);
  w.Member("device_id", c.DeviceID);
  w.Member("action", c.Action);
  w.Member("package_name", c.PackageName);
  w.Member("package_version", c.PackageVersion);
  w.Member("payload_hash", c.PayloadHash);
  w.Member("nonce", c.Nonce);
  w.Member("issued_at_unix", c.IssuedAtUnix);
  w.Member("expires_at_unix", c.ExpiresAtUnix);
  w.Member("signature", c.SignatureB64);
  w.EndObject();
}

void writeSummary(json::Writer& w, const HeartbeatSummary& s) {
  w.BeginObject();
  w.Member("hostname", s.hostname);
  w.Member("os", s.os);
  w.Member("kernel", s.kernel);
  w.Member("corvane_version", s.corvane_version);
  w.Member("agent_version", s.agent_version);
  w.Member("uptime_seconds", s.uptime_seconds);
  w.Member("memory_total_mb", s.memory_total_mb);
  w.Member("memory_used_mb", s.memory_used_mb);
  w.Member("failed_service_count", s.failed_service_count);
  w.Member("critical_event_count_24h", s.critical_event_count_24h);
  w.Member("crash_count_24h", s.crash_count_24h);
  w.Member("security_status", s.security_status);
  w.Member("finding_count", s.finding_count);
  w.Member("collected_at", s.collected_at);
  w.EndObject();
}

// Stored Unix seconds are written as RFC 3339 text; last_heartbeat_at of zero marks a device that
// has never sent a heartbeat, and both last_heartbeat_at and last_heartbeat are then written as
// null.
void writeDevice(json::Writer& w, const DeviceView& d) {
  w.BeginObject();
  w.Member("device_id", d.device_id);
  w.Member("device_name", d.device_name);
  w.Member("public_key", d.public_key);
  w.Member("enrolled_at", FormatRfc3339(std::chrono::system_clock::from_time_t(d.enrolled_at)));
  w.Member("heartbeat_count", d.heartbeat_count);
  w.Key("last_heartbeat_at");
  if (d.last_heartbeat_at == 0) {
    w.Null();
  } else {
    w.String(FormatRfc3339(std::chrono::system_clock::from_time_t(d.last_heartbeat_at)));
  }
  w.Key("last_heartbeat");
  if (d.last_heartbeat) {
    writeSummary(w, *d.last_heartbeat);
  } else {
    w.Null();
  }
  w.Key("queued");
  w.BeginArray();
  for (const auto& c : d.queued) writeCommand(w, c);
  w.EndArray();
  w.Key("results");
  w.BeginArray();
  // Each result's received_at is converted from Unix seconds the same way as the device times
  // above.
  for (const auto& r : d.results) {
    w.BeginObject();
    w.Member("command_id", r.command_id);
    w.Member("action", r.action);
    w.Member("status", r.status);
    w.Member("output", r.output);
    w.Member("error", r.error);
    w.Member("received_at", FormatRfc3339(std::chrono::system_clock::from_time_t(r.received_at)));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

// Only public_key and health.hostname are read from the enrollment body.
ErrorOr<EnrollmentRequestBody> ParseEnrollmentRequest(std::string_view text) {
  EnrollmentRequestBody body;
  auto st = json::Decode(text, [&](json::ObjectReader& r) {
    r.Text("public_key", &body.public_key);
    r.Object("health", [&](json::ObjectReader& h) { h.Text("hostname", &body.hostname); });
  });
  if (!st) return std::unexpected(st.error());
  return body;
}

// Reads the enrollment_id and public_key members of a status request.
ErrorOr<StatusRequestBody> ParseStatusRequest(std::string_view text) {
  StatusRequestBody body;
  auto st = json::Decode(text, [&](json::ObjectReader& r) {
    r.Text("enrollment_id", &body.enrollment_id);
    r.Text("public_key", &body.public_key);
  });
  if (!st) return std::unexpected(st.error());
  return body;
}

// Flattens the nested reliability and security objects into the single HeartbeatSummary that
// writeSummary later writes back out flat.
ErrorOr<HeartbeatSummary> ParseHeartbeat(std::string_view text) {
  HeartbeatSummary s;
  auto st = json::Decode(text, [&](json::ObjectReader& r) {
    r.Text("hostname", &s.hostname);
    r.Text("os", &s.os);
    r.Text("kernel", &s.kernel);
    r.Text("corvane_version", &s.corvane_version);
    r.Text("agent_version", &s.agent_version);
    r.Text("collected_at", &s.collected_at);
    r.Int("uptime_seconds", &s.uptime_seconds);
    r.Int("memory_total_mb", &s.memory_total_mb);
    r.Int("memory_used_mb", &s.memory_used_mb);
    r.Object("reliability", [&](json::ObjectReader& rel) {
      rel.Int("failed_service_count", &s.failed_service_count);
      rel.Int("critical_event_count_24h", &s.critical_event_count_24h);
      rel.Int("crash_count_24h", &s.crash_count_24h);
    });
    r.Object("security", [&](json::ObjectReader& sec) {
      sec.Text("status", &s.security_status);
      sec.Int("finding_count", &s.finding_count);
    });
  });
  if (!st) return std::unexpected(st.error());
  return s;
}

ErrorOr<ResultRecord> ParseResult(std::string_view text) {
  ResultRecord result;
  auto st = json::Decode(text, [&](json::ObjectReader& r) {
    r.Text("status", &result.status);
    r.Text("output", &result.output);
    r.Text("error", &result.error);
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

// Returns only the code member of a claim body.
ErrorOr<std::string> ParseClaim(std::string_view text) {
  std::string code;
  auto st = json::Decode(text, [&](json::ObjectReader& r) { r.Text("code", &code); });
  if (!st) return std::unexpected(st.error());
  return code;
}

ErrorOr<CommandRequest> ParseCommandRequest(std::string_view text) {
  CommandRequest c;
  auto st = json::Decode(text, [&](json::ObjectReader& r) {
    r.Text("device_id", &c.device_id);
    r.Text("action", &c.action);
    r.Text("package_name", &c.package_name);
    r.Text("package_version", &c.package_version);
    r.Text("payload_hash", &c.payload_hash);
    r.Int("expires_in_seconds", &c.expires_in_seconds);
  });
  if (!st) return std::unexpected(st.error());
  return c;
}

// A status of zero counts as not given, so f.status keeps its default; for example 503 is stored,
// 200 is refused, and 0 leaves f.status unchanged. seconds and count are then bounds-checked
// whether or not they were present.
ErrorOr<ResultFailure> ParseResultFailure(std::string_view text) {
  ResultFailure f;
  int64_t status = 0;
  auto st = json::Decode(text, [&](json::ObjectReader& r) {
    r.Int("status", &status);
    r.Text("retry_after", &f.retry_after);
    r.Int("seconds", &f.seconds);
    r.Int("count", &f.count);
  });
  if (!st) return std::unexpected(st.error());
  if (status != 0) {
    if (status < 400 || status > 599) {
      return std::unexpected(Error("status must be from 400 to 599"));
    }
    f.status = static_cast<int>(status);
  }
  if (f.seconds < 0 || f.seconds > 86400) {
    return std::unexpected(Error("seconds must be from 0 to 86400"));
  }
  if (f.count < 0 || f.count > 1'000'000) {
    return std::unexpected(Error("count must be from 0 to 1000000"));
  }
  // The value goes into a header line as it is.
  for (char c : f.retry_after) {
    // This rejects CR, LF and the other control bytes that could break the header line, and also
    // every byte of 0x80 or above: such bytes are either negative or above 0x7e, whatever the
    // signedness of char.
    if (c < 0x20 || c > 0x7e) return std::unexpected(Error("retry_after must be printable ASCII"));
  }
  return f;
}

std::string TicketJson(const EnrollmentTicket& ticket) {
  json::Writer w;
  w.BeginObject();
  w.Member("enrollment_id", ticket.enrollment_id);
  w.Member("code", ticket.code);
  w.Member("expires_at", ticket.expires_at);
  w.EndObject();
  return finish(w);
}

std::string ActivationJson(const Activation& a) {
  json::Writer w;
  w.BeginObject();
  w.Member("status", a.status);
  // Device credentials and names are written only for the "claimed" status; any other status gives
  // a document with the status member alone.
  if (a.status == "claimed") {
    w.Member("device_id", a.device_id);
    w.Member("device_secret", a.device_secret);
    w.Member("organization", a.organization);
    w.Member("site", a.site);
    w.Member("device_name", a.device_name);
  }
  w.EndObject();
  return finish(w);
}

std::string ClaimJson(const ClaimedDevice& device) {
  json::Writer w;
  w.BeginObject();
  w.Member("device_id", device.device_id);
  w.Member("device_name", device.device_name);
  w.EndObject();
  return finish(w);
}

// Puts the new public key and the one it replaced side by side, taken from the rotation result.
std::string RotationJson(const RotatedServerKeys& keys) {
  json::Writer w;
  w.BeginObject();
  w.Member("public_key", keys.current.PublicKeyB64());
  w.Member("previous_public_key", keys.previous.PublicKeyB64());
  w.EndObject();
  return finish(w);
}

std::string CommandJson(const crypto::SignedCommand& command) {
  json::Writer w;
  writeCommand(w, command);
  return finish(w);
}

std::string CommandsJson(const std::vector<crypto::SignedCommand>& commands) {
  json::Writer w;
  w.BeginObject();
  w.Key("commands");
  w.BeginArray();
  for (const auto& c : commands) writeCommand(w, c);
  w.EndArray();
  w.EndObject();
  return finish(w);
}

// Wraps a reason text as the single error member.
std::string ErrorJson(std::string_view reason) {
  json::Writer w;
  w.BeginObject();
  w.Member("error", reason);
  w.EndObject();
  return finish(w);
}

// Lists devices with their queued commands and results, then the enrollments, each with its code
// and hostname.
std::string OverviewJson(const Overview& overview) {
  json::Writer w(json::Writer::Style::kIndented);
  w.BeginObject();
  w.Key("devices");
  w.BeginArray();
  for (const auto& d : overview.devices) writeDevice(w, d);
  w.EndArray();
  w.Key("enrollments");
  w.BeginArray();
  for (const auto& e : overview.enrollments) {
    w.BeginObject();
    w.Member("enrollment_id", e.enrollment_id);
    w.Member("code", e.code);
    w.Member("expires_at", e.expires_at);
    w.Member("hostname", e.hostname);
    w.Member("device_id", e.device_id);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // The indented overview is the only document here that ends with a newline.
  return finish(w) + "\n";
}

}  // namespace velm::devserver
