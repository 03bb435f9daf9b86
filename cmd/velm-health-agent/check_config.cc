#include "cmd/velm-health-agent/check_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cmd/velm-health-agent/ticker.h"
#include "cmd/velm-health-agent/trust.h"
#include "internal/config/config.h"
#include "internal/crypto/signature.h"
#include "internal/executor/patterns.h"
#include "internal/http/http.h"
#include "internal/http/http_util.h"
#include "internal/json/case_fold.h"
#include "internal/json/json_document.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"

namespace velm::driver {
namespace {

using http_util::IsLoopbackHost;
using http_util::RedactUrl;
using json::Document;
using json::Kind;

// The agent's own package: a command that removes it removes the agent.
constexpr std::string_view kAgentPackage = "velm-health-agent";
// What Load puts in place of a heartbeat_seconds or poll_seconds of 0.
constexpr int64_t kDefaultHeartbeatSeconds = 60;
constexpr int64_t kDefaultPollSeconds = 15;
// The bounds the service enforces at start for the rhythm settings.
constexpr int64_t kMaxSplaySeconds = 86400;
constexpr int64_t kMaxJitterPercent = 50;

std::string_view severityName(Severity s) {
  switch (s) {
    case Severity::kError:
      return "error";
    case Severity::kWarning:
      return "warning";
    case Severity::kNote:
      return "note";
  }
  return "error";
}

// A finding before its offset is turned into a line and a column.
struct Raw {
  Severity severity;
  std::optional<size_t> offset;  // none: about the whole file
  std::string message;
};

// Line starts of a text, to turn byte offsets into lines and columns.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  size_t Line(size_t offset) const {
    return static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                               starts_.begin());
  }
  // Characters, not bytes: an editor's column after non-ASCII text. Continuation bytes of UTF-8
  // do not start a character.
  size_t Column(size_t offset) const {
    size_t column = 1;
    for (size_t i = starts_[Line(offset) - 1]; i < offset && i < text_.size(); ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    }
    return column;
  }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
};

// Folded characters of a key, compared as the loader compares keys.
std::u32string folded(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t c = DecodeRune(s.substr(i), &n);
    out.push_back(c == kInvalidRune ? static_cast<unsigned char>(s[i]) : SimpleFold(c));
    i += n;
  }
  return out;
}

// Edits between two texts: insertions, deletions, substitutions and swaps of neighbours
// ("api_ulr" is one edit from "api_url").
size_t editDistance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known key closest to `unknown`, when it is close enough to be a slip: two edits, or one in
// five characters of the known key for long ones. The first of equally close keys wins.
std::optional<std::string_view> nearestKey(std::string_view unknown,
                                           std::span<const json::FieldInfo> keys) {
  const std::u32string u = folded(unknown);
  std::optional<std::string_view> best;
  size_t best_distance = SIZE_MAX;
  for (const json::FieldInfo& k : keys) {
    const std::u32string known = folded(k.key);
    const size_t limit = std::max<size_t>(2, known.size() / 5);
    // The distance is at least the difference in length: a long key is never near, and is not
    // measured (the table would grow with its length).
    if (u.size() > known.size() + limit || known.size() > u.size() + limit) continue;
    const size_t d = editDistance(u, known);
    if (d <= limit && d < best_distance) {
      best = k.key;
      best_distance = d;
    }
  }
  return best;
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

class Checker {
 public:
  Checker(const Document& doc, std::span<const json::FieldInfo> keys, const Lines& lines)
      : doc_(doc), keys_(keys), lines_(lines), slots_(keys.size()) {}

  void Add(Severity severity, std::optional<size_t> node, std::string message) {
    std::optional<size_t> offset;
    if (node) offset = doc_.nodes[*node].offset;
    found_.push_back({severity, offset, std::move(message)});
  }
  void Error(std::optional<size_t> node, std::string message) {
    Add(Severity::kError, node, std::move(message));
  }
  void Warning(std::optional<size_t> node, std::string message) {
    Add(Severity::kWarning, node, std::move(message));
  }
  void Note(std::optional<size_t> node, std::string message) {
    Add(Severity::kNote, node, std::move(message));
  }

  // The object's members: unknown keys, keys given twice, values of the wrong type.
  void Members() {
    for (size_t k = 1; k < doc_.Next(0); k = doc_.Next(k + 1)) {
      const std::string name = doc_.String(k);
      const std::optional<size_t> i = json::MatchKey(keys_, name);
      if (!i) {
        unknownKey(k, name);
        continue;
      }
      const json::FieldInfo& field = keys_[*i];
      Slot& slot = slots_[*i];
      if (slot.key) {
        Warning(*slot.key, Quote(doc_.String(*slot.key)) + " is given again on line " +
                               std::to_string(lines_.Line(doc_.nodes[k].offset)) +
                               ", whose value counts: this one is ignored");
      }
      slot.key = k;
      slot.value = k + 1;
      // Every value given is decoded, the ignored ones too: a type error in any fails the load.
      std::optional<json::Mismatch> mismatch = json::FindMismatch(doc_, k + 1, field.type);
      slot.decodes = !mismatch;
      if (mismatch) {
        Error(mismatch->node, "wrong type for " + Quote(field.key) + ": want " +
                                  std::string(mismatch->want) + ", got " + mismatch->got);
      }
    }
  }

  // Whether the loader reads `key` (as registered).
  bool Known(std::string_view key) const { return slot(key) != nullptr; }

  // Whether the last value given for `key` decodes (true when none was given).
  bool Decodes(std::string_view key) const {
    const Slot* s = slot(key);
    return s == nullptr || s->decodes;
  }

  // The value node that counts for `key` when one was given and decodes; null included.
  std::optional<size_t> Value(std::string_view key) const {
    const Slot* s = slot(key);
    if (s == nullptr || !s->value || !s->decodes) return std::nullopt;
    return s->value;
  }

  // The values of the kinds the rules read; empty, 0 or false for null, none given or a bad one.
  std::string TextAt(std::optional<size_t> v) const {
    return v && kind(*v) == Kind::kString ? doc_.String(*v) : "";
  }
  int64_t IntAt(std::optional<size_t> v) const {
    if (!v || kind(*v) != Kind::kNumber) return 0;
    return json::WholeNumber(doc_.Written(*v)).value_or(0);
  }
  bool BoolAt(std::optional<size_t> v) const { return v && kind(*v) == Kind::kTrue; }
  // The element nodes of a list value; none for null.
  std::vector<size_t> Elements(std::optional<size_t> v) const {
    std::vector<size_t> out;
    if (!v || kind(*v) != Kind::kArray) return out;
    for (size_t e = *v + 1; e < doc_.Next(*v); e = doc_.Next(e)) out.push_back(e);
    return out;
  }
  std::string Text(std::string_view key) const { return TextAt(Value(key)); }
  int64_t Int(std::string_view key) const { return IntAt(Value(key)); }
  bool Bool(std::string_view key) const { return BoolAt(Value(key)); }

  // The poll interval the loop will use, in seconds.
  int64_t PollInterval() const {
    int64_t poll = Int("poll_seconds");
    if (poll == 0) poll = kDefaultPollSeconds;
    return std::chrono::duration_cast<std::chrono::seconds>(PollPeriodFor(poll).period).count();
  }

  bool HasErrors() const {
    return std::any_of(found_.begin(), found_.end(),
                       [](const Raw& r) { return r.severity == Severity::kError; });
  }

  std::vector<Raw> Take() { return std::move(found_); }

 private:
  struct Slot {
    std::optional<size_t> key;    // node of the key whose value counts (the last one given)
    std::optional<size_t> value;  // its value
    bool decodes = true;
  };

  Kind kind(size_t v) const { return doc_.KindOf(v); }

  const Slot* slot(std::string_view key) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i].key == key) return &slots_[i];
    }
    return nullptr;
  }

  void unknownKey(size_t k, const std::string& name) {
    std::string message = "unknown key " + Quote(name);
    if (std::optional<std::string_view> near = nearestKey(name, keys_)) {
      message += " (did you mean " + Quote(*near) + "?)";
    }
    Warning(k, std::move(message));
  }

  const Document& doc_;
  std::span<const json::FieldInfo> keys_;
  const Lines& lines_;
  std::vector<Slot> slots_;
  std::vector<Raw> found_;
};

// ---- The rules, one per key. Each gets the value node that counts when it decodes (none when
// the key is missing); a key given with a value of the wrong type was reported already and is not
// looked at again.

void checkAPIURL(Checker& c, std::optional<size_t> v) {
  const std::string url = c.TextAt(v);
  if (url.empty()) {
    c.Error(v, "api_url is required");
    return;
  }
  const std::string shown = Quote(RedactUrl(url));
  ErrorOr<UrlParts> parts = ParseUrl(url);
  if (!parts) {
    std::string message = "api_url " + shown + " is not an address the HTTP client accepts";
    if (url.find("://") == std::string::npos) {
      message += ": it has no scheme; write it as \"https://" + RedactUrl(url) + "\"";
    } else {
      message += ": " + parts.error().message();
    }
    c.Error(v, std::move(message));
    return;
  }
  if (parts->scheme != "https" && parts->scheme != "http") {
    c.Error(v, "api_url " + shown + ": unsupported protocol scheme " + Quote(parts->scheme) +
                   "; want https://");
    return;
  }
  if (parts->scheme == "http" && !IsLoopbackHost(parts->host)) {
    // The client's own refusal, word for word, so that the log line it will give is recognised.
    c.Error(v, "api_url " + shown + ": plain http is only allowed to a loopback address");
  }
}

void checkServerKey(Checker& c, std::optional<size_t> v) {
  const std::string key = c.TextAt(v);
  if (key.empty()) {
    c.Error(v, "server_public_key_b64 is not set: every command will be rejected");
    return;
  }
  if (Status ok = crypto::CheckPublicKey(key); !ok) {
    c.Error(v, "server_public_key_b64: " + ok.error().message() +
                   " (want the standard Base64 of a 32-byte Ed25519 public key): every command "
                   "will be rejected");
  }
}

// The agent leaves each of these keys out with a log line at start; one that does not decode was
// meant to be trusted and is an error, a repeated one is harmless.
void checkAdditionalKeys(Checker& c, std::optional<size_t> v) {
  const std::vector<size_t> elements = c.Elements(v);
  std::vector<std::string> listed;
  for (size_t e : elements) listed.push_back(c.TextAt(e));
  crypto::AdditionalKeys keys =
      crypto::SelectAdditionalKeys(c.Text("server_public_key_b64"), listed);
  for (size_t j = 0; j < keys.problems.size(); ++j) {
    const size_t i = keys.problem_keys[j];
    if (crypto::CheckPublicKey(listed[i])) {
      c.Warning(elements[i], keys.problems[j] + " (left out)");
    } else {
      c.Error(elements[i], keys.problems[j] + " (left out: commands signed with it are rejected)");
    }
  }
}

// The texts of the agent's own start-up errors (CheckedTLSPins), but every one of them at once.
void checkTLSPins(Checker& c, std::optional<size_t> v) {
  const std::vector<size_t> elements = c.Elements(v);
  if (elements.empty()) return;
  ErrorOr<UrlParts> url = ParseUrl(c.Text("api_url"));
  if (url && url->scheme != "https") c.Error(v, "api_tls_pins need an https api_url");
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::string pin = c.TextAt(elements[i]);
    if (!WellFormedTLSPin(pin)) {
      c.Error(elements[i], "api tls pin " + std::to_string(i + 1) +
                               ": want sha256//<Base64 of a SHA-256>, got " + Quote(pin));
    }
  }
}

void checkAllowlist(Checker& c, std::optional<size_t> v) {
  for (size_t e : c.Elements(v)) {
    const std::string name = c.TextAt(e);
    if (!executor::packageNamePattern.Matches(name)) {
      c.Warning(e, "allowed_packages entry " + Quote(name) +
                       " can never match: a package name must match " +
                       std::string(executor::packageNamePattern.text));
    } else if (name == kAgentPackage && !c.Bool("dry_run")) {
      c.Note(e,
             "allowed_packages holds the agent's own package and dry_run is off: a "
             "REMOVE_PACKAGE command for it removes this agent, and the device leaves management");
    }
  }
}

void checkHeartbeat(Checker& c, std::optional<size_t> v) {
  if (!v) return;
  int64_t heartbeat = c.IntAt(v);
  if (heartbeat == 0) heartbeat = kDefaultHeartbeatSeconds;
  if (!c.Bool("use_heartbeat_seconds")) {
    // The default is what the agent itself writes back, so only another value shows intent.
    if (heartbeat != kDefaultHeartbeatSeconds) {
      c.Warning(v,
                "heartbeat_seconds has no effect without \"use_heartbeat_seconds\": true; the "
                "heartbeat goes out with every cycle");
    }
  } else if (heartbeat <= 0 || heartbeat < c.PollInterval()) {
    c.Warning(v, "heartbeat_seconds " + std::to_string(heartbeat) +
                     " is shorter than the poll interval: the heartbeat goes out with every cycle");
  }
}

void checkPoll(Checker& c, std::optional<size_t> v) {
  const int64_t poll = c.IntAt(v);
  if (poll == 0) return;  // Load's default
  // The loop's own words for the interval it uses instead.
  if (PollPeriod period = PollPeriodFor(poll); period.warning) c.Warning(v, *period.warning);
}

void checkRange(Checker& c, std::optional<size_t> v, std::string_view key, int64_t max,
                std::string_view unit) {
  const int64_t n = c.IntAt(v);
  if (n < 0 || n > max) {
    c.Error(v, std::string(key) + " " + std::to_string(n) + " is out of range: want 0 to " +
                   std::to_string(max) + std::string(unit));
  }
}

void checkSplay(Checker& c, std::optional<size_t> v) {
  checkRange(c, v, "splay_seconds", kMaxSplaySeconds, " (one day)");
}

void checkJitter(Checker& c, std::optional<size_t> v) {
  checkRange(c, v, "poll_jitter_percent", kMaxJitterPercent, "");
}

// Entries that do not decode are left out, like additional server keys; a list without one usable
// key stops the agent at start.
void checkReleaseKeys(Checker& c, std::optional<size_t> v) {
  const std::vector<size_t> elements = c.Elements(v);
  size_t usable = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (Status ok = crypto::CheckPublicKey(c.TextAt(elements[i])); !ok) {
      c.Error(elements[i],
              "release key " + std::to_string(i + 1) + ": " + ok.error().message() + " (left out)");
    } else {
      ++usable;
    }
  }
  if (!elements.empty() && usable == 0) {
    c.Error(v, "release_public_keys_b64 holds no usable key: the agent will not start");
  }
}

struct Rule {
  std::string_view key;
  void (*check)(Checker& c, std::optional<size_t> value);
};

// What is checked beyond the type, by key. A rule whose key the loader does not read is idle:
// the key is then reported as unknown instead.
constexpr Rule kRules[] = {
    {"api_url", checkAPIURL},
    {"server_public_key_b64", checkServerKey},
    {"additional_server_public_keys_b64", checkAdditionalKeys},
    {"api_tls_pins", checkTLSPins},
    {"allowed_packages", checkAllowlist},
    {"heartbeat_seconds", checkHeartbeat},
    {"poll_seconds", checkPoll},
    {"splay_seconds", checkSplay},
    {"poll_jitter_percent", checkJitter},
    {"release_public_keys_b64", checkReleaseKeys},
};

// The device secret must stay with root; and whoever can write the file chooses the server and
// the key that this root service obeys. Any other access is a finding of the heartbeat's own
// security report.
std::optional<Raw> checkMode(mode_t mode, bool secret) {
  if ((mode & 077) == 0) return std::nullopt;
  std::vector<std::string> lets;
  if (secret && (mode & 044) != 0) lets.push_back("read the device secret");
  if ((mode & 022) != 0) lets.push_back("change the server and key this root service obeys");
  if (!lets.empty()) {
    std::string what = lets[0];
    if (lets.size() > 1) what += " and " + lets[1];
    return Raw{
        Severity::kError, std::nullopt,
        "mode " + modeText(mode) + " lets group or others " + what + "; make it 0600 (chmod 600)"};
  }
  return Raw{Severity::kWarning, std::nullopt,
             "mode " + modeText(mode) +
                 " gives group or others access; every heartbeat's security report counts it "
                 "as a finding; make it 0600 (chmod 600)"};
}

std::vector<Finding> placed(std::vector<Raw> raw, const Lines& lines) {
  // The whole file first, then in the order of the file.
  std::stable_sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) {
    return a.offset.value_or(0) + (a.offset ? 1 : 0) < b.offset.value_or(0) + (b.offset ? 1 : 0);
  });
  std::vector<Finding> out;
  for (Raw& r : raw) {
    Finding f{.severity = r.severity, .message = std::move(r.message)};
    if (r.offset) {
      f.line = lines.Line(*r.offset);
      f.column = lines.Column(*r.offset);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::vector<Finding> CheckConfigText(const ConfigText& file,
                                     std::span<const json::FieldInfo> keys) {
  const Lines lines(file.text);
  json::SyntaxErrorDetail detail;
  ErrorOr<Document> doc = json::ParseDocument(file.text, /*whole=*/true, &detail);
  if (!doc) {
    std::string message = "syntax error: " + detail.what;
    if (!detail.expected.empty()) message += "; expected " + std::string(detail.expected);
    std::vector<Raw> found = {{Severity::kError, detail.offset, std::move(message)}};
    // Whether the file holds a secret cannot be told; who may change it can.
    if (file.mode) {
      if (std::optional<Raw> m = checkMode(*file.mode, /*secret=*/false)) found.push_back(*m);
    }
    return placed(std::move(found), lines);
  }

  Checker c(*doc, keys, lines);
  const Kind root = doc->KindOf(0);
  if (root != Kind::kObject && root != Kind::kNull) {
    std::optional<json::Mismatch> m = json::FindMismatch(*doc, 0, json::FieldType::kObject);
    c.Error(0, "the configuration must be a JSON object, not " + (m ? m->got : std::string()));
    return placed(c.Take(), lines);
  }
  if (root == Kind::kObject) c.Members();
  for (const Rule& rule : kRules) {
    if (c.Known(rule.key) && c.Decodes(rule.key)) rule.check(c, c.Value(rule.key));
  }
  if (file.mode) {
    if (std::optional<Raw> m = checkMode(*file.mode, !c.Text("device_secret").empty())) {
      c.Add(m->severity, std::nullopt, std::move(m->message));
    }
  }

  // Whatever else the loader refuses (a check added to it later) is not missed; when an error was
  // found already, the loader's first error is one of those.
  if (!c.HasErrors()) {
    if (ErrorOr<config::Config> loaded = config::Parse(file.text); !loaded) {
      c.Error(std::nullopt, loaded.error().message());
    }
  }
  return placed(c.Take(), lines);
}

std::vector<Finding> CheckConfigFile(const std::string& path) {
  ErrorOr<std::string> text = ReadFile(path);
  if (!text) return {{.severity = Severity::kError, .message = text.error().message()}};
  ConfigText file{.text = std::move(*text), .mode = std::nullopt};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) file.mode = st.st_mode & 07777;
  return CheckConfigText(file, config::Keys());
}

std::string FormatFinding(std::string_view path, const Finding& finding) {
  std::string line(path);
  if (finding.line > 0) {
    line += ":" + std::to_string(finding.line) + ":" + std::to_string(finding.column);
  }
  line += ": ";
  line += severityName(finding.severity);
  line += ": ";
  // Messages quote what the file holds; nothing in it may start a line of its own.
  line += EscapeControls(finding.message);
  return line;
}

int CheckStatus(std::span<const Finding> findings) {
  auto any = [&](Severity s) {
    return std::any_of(findings.begin(), findings.end(),
                       [s](const Finding& f) { return f.severity == s; });
  };
  if (any(Severity::kError)) return 1;
  if (any(Severity::kWarning)) return 2;
  return 0;
}

int RunCheckConfig(const std::string& path) {
  const std::vector<Finding> findings = CheckConfigFile(path);
  std::string out;
  for (const Finding& f : findings) out += FormatFinding(path, f) + "\n";
  if (findings.empty()) out = path + ": no problems found\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return CheckStatus(findings);
}

}  // namespace velm::driver
