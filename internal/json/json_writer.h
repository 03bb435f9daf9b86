// JSON output with the agent's rules: compact form for network bodies, indented form for files,
// the agent's text escaping and number forms. Records write themselves with a free function per
// record, for example `void WriteJson(json::Writer&, const Snapshot&)`:
//
//   json::Writer w(json::Writer::Style::kIndented);
//   w.BeginObject();
//   w.Key("api_url");
//   w.String(config.APIURL);
//   w.EndObject();
//   ErrorOr<std::string> text = w.Finish();
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace velm::json {

class Writer {
 public:
  enum class Style {
    kCompact,   // no white space between tokens
    kIndented,  // a line break after every opening brace/bracket and comma, two spaces per
                // level, one space after each colon; empty {} and [] stay on one line
  };

  explicit Writer(Style style = Style::kCompact);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Containers. Every Begin needs its End before Finish.
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // The key of the next member; only inside an object, before each value. Keys of a map must be
  // written in ascending byte order: iterate a std::map<std::string, ...>, which already is.
  void Key(std::string_view key);

  // Scalars. Texts are escaped: " and \ with a backslash; \b \f \n \r \t; other bytes below 0x20
  // as \u00xx (lower-case hex); < > & as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
  // \u2029; every byte that is not part of valid UTF-8 as \ufffd; everything else unchanged.
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Written with FormatJsonNumber. A NaN or infinity makes Finish fail.
  void Double(double v);
  void Bool(bool b);
  void Null();

  // A member of an object in one call: Key(key) and the value.
  void Member(std::string_view key, std::string_view value);
  void Member(std::string_view key, int64_t value);
  // For bool alone: a plain bool overload would take Member("k", "text") and write true.
  template <typename T>
  requires std::same_as<T, bool>
  void Member(std::string_view key, T value) {
    Key(key);
    Bool(value);
  }

  // Conveniences for common field kinds: an absent list is null, an empty one [].
  void StringList(const std::optional<std::vector<std::string>>& list);

  // The finished document, with no trailing line feed. Errors: a non-finite number was written,
  // or the calls did not form exactly one complete value (a programming error). Call once.
  [[nodiscard]] ErrorOr<std::string> Finish();

 private:
  struct Level {
    bool is_object;
    bool empty = true;
  };
  void beforeValue();
  void newLine();
  void fail(std::string message);

  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  bool have_root_ = false;
  std::optional<Error> error_;
};

// The bytes Writer::String writes for `s`, its quotes included.
size_t QuotedSize(std::string_view s);

// The shortest decimal text that reads back as `v`: plain notation for 0 and for magnitudes in
// [1e-6, 1e21), otherwise exponent notation without padding ("1e+21", "1e-7",
// "9.313225746154785e-7"). Negative zero is "-0". Only for finite values ("NaN"/"+Inf"/"-Inf"
// come back for the others, which are not JSON).
std::string FormatJsonNumber(double v);

}  // namespace velm::json
