#include "internal/http/http_response.h"

#include <exception>
#include <vector>

#include "internal/http/http_util.h"
#include "internal/platform/text.h"

namespace velm::http_response {
namespace {

using http_util::HeaderNameEquals;

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// True when the reply's content codings are gzip alone ("x-gzip" is its old name). Other codings
// (deflate, br, unknown ones, or gzip combined with another) are delivered as they came.
bool isGzipCoded(const ResponseHead& head) {
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : head.headers) {
    if (!HeaderNameEquals(name, "Content-Encoding")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view coding = TrimSpacesAndTabs(list.substr(0, comma));
      if (!coding.empty() && !HeaderNameEquals(coding, "identity")) codings.push_back(coding);
      list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    }
  }
  return codings.size() == 1 &&
         (HeaderNameEquals(codings[0], "gzip") || HeaderNameEquals(codings[0], "x-gzip"));
}

void parseStatusLine(std::string_view line, ResponseHead& head) {
  head = ResponseHead{};
  size_t space = line.find(' ');
  std::string_view version = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  int code = 0;
  for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    code = code * 10 + (rest[i] - '0');
  }
  head.status = code;
  if (version.starts_with("HTTP/1")) {
    head.status_text = std::string(rest);  // the reason phrase exactly as the server wrote it
  } else {
    head.status_text = std::to_string(code);
    std::string_view phrase = HttpStatusPhrase(code);
    if (!phrase.empty()) head.status_text += " " + std::string(phrase);
  }
}

void finishHead(ResponseHead& head) {
  // The declared length of a gzip body counts compressed bytes, not what the reader receives.
  const std::string* length = FindHeader(head, "Content-Length");
  if (!isGzipCoded(head) && length != nullptr && FindHeader(head, "Transfer-Encoding") == nullptr) {
    head.content_length = ParseDecimal(TrimSpacesAndTabs(*length));
  }
}

// Hands something to one of the caller's callbacks from inside libcurl, which must not see an
// exception: a throw is kept as the hop's callback failure. `deliver` returns false to stop the
// transfer. What libcurl is told: `len` to go on, 0 to stop.
template <typename Deliver>
size_t guarded(Hop& hop, size_t len, const Deliver& deliver) {
  try {
    if (!deliver()) {
      hop.stopped = true;
      return 0;
    }
  } catch (const std::exception& e) {
    hop.callback_failure = e.what();
    return 0;
  }
  return len;
}

}  // namespace

const std::string* FindHeader(const ResponseHead& head, std::string_view name) {
  for (const auto& [n, v] : head.headers) {
    if (HeaderNameEquals(n, name)) return &v;
  }
  return nullptr;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * count;
  if (hop->head_done) return len;  // trailers of a chunked body
  std::string_view line = http_util::WithoutLineEnd(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    parseStatusLine(line, hop->head);
    hop->saw_status = true;
    return len;
  }
  if (!hop->saw_status) return len;
  if (line.empty()) {
    if (hop->head.status < 200) {  // an interim response; the real one follows
      hop->saw_status = false;
      return len;
    }
    hop->head_done = true;
    finishHead(hop->head);
    const std::string* location = FindHeader(hop->head, "Location");
    if (isRedirectStatus(hop->head.status) && location != nullptr && !location->empty()) {
      hop->redirect = true;
      return len;
    }
    hop->delivered = true;
    if (isGzipCoded(hop->head)) hop->gzip.emplace();
    return guarded(*hop, len, [hop] { return !*hop->on_head || (*hop->on_head)(hop->head); });
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop->head.headers.empty()) {
    auto& value = hop->head.headers.back().second;  // a folded continuation line
    value += " ";
    value += TrimSpacesAndTabs(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  hop->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(TrimSpacesAndTabs(line.substr(colon + 1))));
  return len;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * count;
  if (!hop->delivered) return len;  // a redirect's body, drained so the connection stays usable
  if (hop->stopped) return 0;
  std::string_view received(data, len);
  if (!hop->gzip) {
    return guarded(*hop, len, [&] { return !*hop->on_body || (*hop->on_body)(received); });
  }
  return guarded(*hop, len, [&] {
    auto more = hop->gzip->Feed(received, [hop](std::string_view piece) {
      return !*hop->on_body || (*hop->on_body)(piece);
    });
    // A corrupt body stops the transfer too; the client reports the decode failure first.
    if (!more) hop->decode_failure = more.error();
    return more && *more;
  });
}

}  // namespace velm::http_response
