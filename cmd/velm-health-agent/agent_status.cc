/*
 * Turns agent state and cycle results into what people at the machine read. AgentStatus::For fills
 * the identity part from the configuration, and Update folds in each finished cycle. writeStatus
 * serializes that state both for the status file and for the `report` document, which differ only
 * in the "service" member; DecodeStatusFile reads the file back and ReportExitFor grades it.
 * CycleStatusLine and PendingStatusLine build one-line texts for the service manager. Metrics
 * accumulates counters across cycles, and Text renders them in the Prometheus exposition format.
 */
#include "cmd/velm-health-agent/agent_status.h"

#include <ctime>

#include "internal/http/http_util.h"
#include "internal/json/json_reader.h"
#include "internal/json/json_writer.h"
#include "internal/platform/format.h"

namespace velm::driver {
namespace {

// Written first and checked on decode, so a file with any other number, or with no "schema" member
// at all (which leaves 0), is rejected.
constexpr int64_t kSchema = 1;

// Enrolled() wins; otherwise a non-empty EnrollmentID means registration has started but is not
// complete.
std::string enrollmentWord(const config::Config& config) {
  if (config.Enrolled()) return "ONLINE";
  if (!config.EnrollmentID.empty()) return "PENDING";
  return "NOT ENROLLED";
}

// The record keeps either "ok" or the error's own text, and ReportExitFor compares against the
// literal "ok".
std::string outcomeText(const std::optional<Error>& error) {
  return error ? error->message() : "ok";
}

// Local time of day, "HH:MM:SS", as the journal next to the status line shows it.
std::string timeOfDay(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  // localtime_r fills a caller-owned tm, so no shared static buffer is involved.
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // "HH:MM:SS" is 8 characters plus the terminator, well within 16.
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// A null `running` produces the status file, with no "service" member. Otherwise "service" is
// placed right after "version". "last_cycle" is always written and is null before the first cycle,
// while "outbox_size" is left out entirely when absent.
void writeStatus(json::Writer& w, const AgentStatus& s, const bool* running) {
  w.BeginObject();
  w.Member("schema", kSchema);
  w.Member("version", s.version);
  if (running) {
    w.Member("service", *running ? "running" : "not running");
  }
  w.Member("enrollment", s.enrollment);
  w.Member("device_id", s.device_id);
  w.Member("server", s.server);
  w.Key("last_cycle");
  if (s.last_cycle) {
    const CycleRecord& c = *s.last_cycle;
    w.BeginObject();
    w.Member("started", c.started);
    w.Member("ended", c.ended);
    w.Member("heartbeat", c.heartbeat);
    w.Member("poll", c.poll);
    w.Member("commands", c.commands);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("recent_commands");
  w.BeginArray();
  for (const HandledCommand& c : s.recent_commands) {
    w.BeginObject();
    w.Member("id", c.id);
    w.Member("action", c.action);
    w.Member("status", c.status);
    w.Member("error", c.error);
    // In memory the time is Unix seconds, but it is written as RFC 3339; DecodeStatusFile converts
    // it back through parseRfc3339.
    w.Member("time",
             FormatRfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(c.time))));
    w.EndObject();
  }
  w.EndArray();
  if (s.outbox_size) {
    w.Member("outbox_size", *s.outbox_size);
  }
  w.Member("next_cycle_due", s.next_cycle_due);
  w.EndObject();
}

// On failure the fallback "{}\n" would later decode as "unknown schema 0" rather than pass as a
// valid status.
std::string finish(json::Writer& w) {
  ErrorOr<std::string> text = w.Finish();
  // Only invalid UTF-8 could fail, and the writer replaces that; keep the document whole anyway.
  return text ? *text + "\n" : "{}\n";
}

// RFC 3339 "YYYY-MM-DDTHH:MM:SSZ" back to Unix seconds; 0 for anything else.
int64_t parseRfc3339(const std::string& text) {
  std::tm t{};
  // strptime must consume the whole text, so trailing characters give 0. timegm reads the fields
  // as UTC, for example "1970-01-01T00:01:40Z" gives 100.
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
  if (end == nullptr || *end != '\0') return 0;
  return static_cast<int64_t>(::timegm(&t));
}

}  // namespace

AgentStatus AgentStatus::For(const config::Config& config, std::string version) {
  AgentStatus s;
  s.version = std::move(version);
  s.enrollment = enrollmentWord(config);
  s.device_id = config.DeviceID;
  s.server = http_util::RedactUrl(config.APIURL);
  return s;
}

void AgentStatus::Update(const CycleReport& summary, std::chrono::system_clock::time_point next_due,
                         bool outbox) {
  // When the outbox is not in use this is nullopt, so neither the status file nor the document
  // carries "outbox_size".
  outbox_size =
      outbox ? std::optional<int64_t>(static_cast<int64_t>(summary.outbox_size)) : std::nullopt;
  // "not sent" marks a cycle that sent no heartbeat, and ReportExitFor accepts it like "ok".
  last_cycle = CycleRecord{
      .started = FormatRfc3339(summary.started),
      .ended = FormatRfc3339(summary.ended),
      .heartbeat = summary.heartbeat_sent ? outcomeText(summary.heartbeat_error) : "not sent",
      .poll = outcomeText(summary.poll_error),
      .commands = static_cast<int64_t>(summary.commands.size()),
  };
  for (const HandledCommand& c : summary.commands) recent_commands.push_back(c);
  // New commands are appended first and then the oldest are trimmed, keeping the newest 20. For
  // example, 18 held plus 5 new gives 23, and the first 3 are erased.
  if (recent_commands.size() > kRecentCommands) {
    recent_commands.erase(recent_commands.begin(),
                          recent_commands.end() - static_cast<ptrdiff_t>(kRecentCommands));
  }
  next_cycle_due = FormatRfc3339(next_due);
}

std::string EncodeStatusFile(const AgentStatus& status) {
  json::Writer w(json::Writer::Style::kIndented);
  writeStatus(w, status, nullptr);
  return finish(w);
}

std::string ReportDocument(const AgentStatus& status, bool running) {
  json::Writer w(json::Writer::Style::kIndented);
  writeStatus(w, status, &running);
  return finish(w);
}

ErrorOr<AgentStatus> DecodeStatusFile(std::string_view text) {
  AgentStatus s;
  int64_t schema = 0;
  bool has_cycle = false;
  CycleRecord cycle;
  std::vector<std::string> times;
  // -1 stands for "member absent", so s.outbox_size stays nullopt; a written 0 is kept as 0.
  int64_t outbox_size = -1;
  // The reader callbacks only store fields; the schema check and the optional members are settled
  // after decoding succeeds.
  Status decoded = json::Decode(text, [&](json::ObjectReader& r) {
    r.Int("schema", &schema);
    r.Text("version", &s.version);
    r.Text("enrollment", &s.enrollment);
    r.Text("device_id", &s.device_id);
    r.Text("server", &s.server);
    r.Object("last_cycle", [&](json::ObjectReader& c) {
      has_cycle = true;
      c.Text("started", &cycle.started);
      c.Text("ended", &cycle.ended);
      c.Text("heartbeat", &cycle.heartbeat);
      c.Text("poll", &cycle.poll);
      c.Int("commands", &cycle.commands);
    });
    r.ObjectList<HandledCommand>("recent_commands", &s.recent_commands,
                                 [&](json::ObjectReader& c, HandledCommand& command) {
                                   c.Text("id", &command.id);
                                   c.Text("action", &command.action);
                                   c.Text("status", &command.status);
                                   c.Text("error", &command.error);
                                   // Each command pushes its own slot before reading "time", so
                                   // times[i] pairs with recent_commands[i]. A missing "time"
                                   // leaves an empty string, which parses to 0.
                                   times.emplace_back();
                                   c.Text("time", &times.back());
                                 });
    r.Int("outbox_size", &outbox_size);
    r.Text("next_cycle_due", &s.next_cycle_due);
  });
  if (!decoded) return std::unexpected(decoded.error());
  if (schema != kSchema) {
    return std::unexpected(Error("unknown schema " + std::to_string(schema)));
  }
  if (has_cycle) s.last_cycle = cycle;
  if (outbox_size >= 0) s.outbox_size = outbox_size;
  // The loop is bounded by both sizes, so a count mismatch never indexes past either vector.
  for (size_t i = 0; i < s.recent_commands.size() && i < times.size(); ++i) {
    s.recent_commands[i].time = parseRfc3339(times[i]);
  }
  return s;
}

ReportExit ReportExitFor(const AgentStatus& status, bool running) {
  // A stopped service is not graded: its stale status file says nothing about a live failure.
  if (!running) return kReportOk;
  // Order matters: enrollment is checked before the cycle, so a pending device reports
  // kReportNotEnrolled even when it has no cycle yet.
  if (status.enrollment != "ONLINE") return kReportNotEnrolled;
  if (!status.last_cycle) return kReportNoCycleYet;
  bool heartbeat_ok =
      status.last_cycle->heartbeat == "ok" || status.last_cycle->heartbeat == "not sent";
  if (!heartbeat_ok || status.last_cycle->poll != "ok") {
    return kReportCycleFailed;
  }
  return kReportOk;
}

std::string CycleStatusLine(const CycleReport& summary,
                            std::chrono::system_clock::time_point next_due) {
  // The line shows only the failure kind; the full error message goes to the status file.
  auto part = [](std::string_view what, const std::optional<Error>& error,
                 const std::string& kind) {
    if (!error) return std::string(what) + " ok";
    return std::string(what) + " failed (" + kind + ")";
  };
  std::string line = "last cycle " + timeOfDay(summary.started) + ": ";
  if (summary.heartbeat_sent) {
    line += part("heartbeat", summary.heartbeat_error, summary.heartbeat_failure_kind) + ", ";
  }
  line += part("poll", summary.poll_error, summary.poll_failure_kind);
  // The command count only appears when the poll succeeded, since otherwise no commands were
  // fetched.
  if (!summary.poll_error) {
    size_t n = summary.commands.size();
    line += ", " + std::to_string(n) + (n == 1 ? " command" : " commands");
    if (n > 0) {
      // std::map orders statuses alphabetically. For example, success, failed, success gives "3
      // commands (1 failed, 2 success)".
      std::map<std::string, int> by_status;
      for (const HandledCommand& c : summary.commands) ++by_status[c.status];
      line += " (";
      bool first = true;
      for (const auto& [status, count] : by_status) {
        if (!first) line += ", ";
        first = false;
        line += std::to_string(count) + " " + status;
      }
      line += ")";
    }
  }
  return line + "; next " + timeOfDay(next_due);
}

std::string PendingStatusLine(const config::Config& config) {
  return "pending: registration code " + config.EnrollmentCode + ", expires " +
         config.EnrollmentExpiry + "; claim the device, it activates at the next start";
}

// Counters and maps only grow across calls, while outbox_size_, enrolled_ and the snapshot figures
// are overwritten each time. last_success_unix_ changes only for a cycle that ReachedServer,
// floored to whole seconds.
void Metrics::Add(const CycleReport& summary, bool enrolled, bool outbox) {
  ++cycles_;
  if (summary.heartbeat_error) ++heartbeat_failures_[summary.heartbeat_failure_kind];
  if (summary.poll_error) ++poll_failures_[summary.poll_failure_kind];
  outbox_size_ = outbox ? std::optional<size_t>(summary.outbox_size) : std::nullopt;
  for (const HandledCommand& c : summary.commands) ++commands_[{c.action, c.status}];
  result_post_failures_ += summary.failed_result_posts;
  if (summary.ReachedServer()) {
    last_success_unix_ =
        std::chrono::floor<std::chrono::seconds>(summary.ended.time_since_epoch()).count();
  }
  // A cycle without a heartbeat took no snapshot: the last one's figures stand.
  if (summary.heartbeat_sent) {
    snapshot_seconds_ = summary.snapshot_seconds;
    security_status_ = summary.security_status;
    security_findings_ = summary.security_findings;
  }
  enrolled_ = enrolled;
}

namespace {

// A label value in the exposition format: backslash, quote and line feed escaped.
std::string labelValue(std::string_view v) {
  // For example, a"b becomes a\"b, and a line feed becomes the two characters \n.
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Every metric family is introduced by its HELP line and then its TYPE line, ahead of its samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// With empty labels no braces are written, giving plain "name value" lines.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

void failures(std::string& out, std::string_view name, std::string_view help,
              const std::map<std::string, int64_t>& by_kind) {
  family(out, name, "counter", help);
  // Both kinds always present, so that a rate over them starts from 0 and not from absence.
  for (std::string_view kind : {"http", "transport", "decode"}) {
    auto it = by_kind.find(std::string(kind));
    sample(out, name, "kind=\"" + std::string(kind) + "\"",
           std::to_string(it == by_kind.end() ? 0 : it->second));
  }
}

}  // namespace

// Families are printed in a fixed order. The last-success family is left out until some cycle
// reached the server, and the outbox family is left out when the outbox is not in use.
std::string Metrics::Text() const {
  std::string out;
  family(out, "velm_cycles_total", "counter", "Agent cycles run since the service started.");
  sample(out, "velm_cycles_total", "", std::to_string(cycles_));
  failures(out, "velm_heartbeat_failures_total", "Heartbeats that failed, by kind.",
           heartbeat_failures_);
  failures(out, "velm_poll_failures_total", "Polls that failed, by kind.", poll_failures_);
  family(out, "velm_commands_total", "counter", "Commands handled, by action and outcome.");
  for (const auto& [key, count] : commands_) {
    sample(out, "velm_commands_total",
           "action=\"" + labelValue(key.first) + "\",status=\"" + labelValue(key.second) + "\"",
           std::to_string(count));
  }
  family(out, "velm_result_post_failures_total", "counter",
         "Command results that could not be posted.");
  sample(out, "velm_result_post_failures_total", "", std::to_string(result_post_failures_));
  if (last_success_unix_) {
    family(out, "velm_last_successful_exchange_timestamp_seconds", "gauge",
           "End of the last cycle whose heartbeat and poll reached the server.");
    sample(out, "velm_last_successful_exchange_timestamp_seconds", "",
           std::to_string(*last_success_unix_));
  }
  family(out, "velm_snapshot_duration_seconds", "gauge", "Time the last health snapshot took.");
  sample(out, "velm_snapshot_duration_seconds", "", FormatFloat(snapshot_seconds_));
  family(out, "velm_security_findings", "gauge", "Security findings of the last snapshot.");
  sample(out, "velm_security_findings", "", std::to_string(security_findings_));
  family(out, "velm_security_grade", "gauge",
         "The last snapshot's security grade: 1 for the grade it has, 0 for the others.");
  // One-hot over the three grades: a security_status_ outside them, including the empty string
  // before any heartbeat, gives all zeros.
  for (std::string_view grade : {"healthy", "warning", "critical"}) {
    sample(out, "velm_security_grade", "grade=\"" + std::string(grade) + "\"",
           security_status_ == grade ? "1" : "0");
  }
  family(out, "velm_enrolled", "gauge", "1 when the device is enrolled.");
  sample(out, "velm_enrolled", "", enrolled_ ? "1" : "0");
  if (outbox_size_) {
    family(out, "velm_outbox_results", "gauge", "Results kept for a later post (retry_results).");
    sample(out, "velm_outbox_results", "", std::to_string(*outbox_size_));
  }
  return out;
}

}  // namespace velm::driver
