// The reading of one response (one hop of an exchange) through libcurl's header and write
// callbacks: the head is parsed line by line, a redirect is recognised and its body drained, the
// caller's callbacks get the final head and the body (gzip decoded), and whatever stops the
// transfer is kept for the client to report.
//
//   http_response::Hop hop;
//   hop.on_head = &on_head;
//   hop.on_body = &on_body;
//   lib->easy_setopt(c, CURLOPT_HEADERFUNCTION, http_response::OnHeader);
//   lib->easy_setopt(c, CURLOPT_HEADERDATA, &hop);   // the same for WRITEFUNCTION/OnWrite
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/http.h"
#include "internal/http/http_gzip.h"
#include "internal/platform/error.h"

namespace velm::http_response {

// The state of one request/response round trip, shared with libcurl's callbacks.
struct Hop {
  const std::function<bool(const ResponseHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  ResponseHead head{};
  bool saw_status = false;  // a status line of the current header block was seen
  bool head_done = false;   // the final header block ended
  bool redirect = false;    // the response will be followed, its body drained
  bool delivered = false;   // on_head was called
  bool stopped = false;     // a callback asked to stop
  std::optional<std::string> callback_failure{};  // what a callback threw
  std::optional<GzipDecoder> gzip{};  // a gzip-coded body is decoded on its way to on_body
  std::optional<Error> decode_failure{};
};

// libcurl's header callback (CURLOPT_HEADERFUNCTION, with a Hop as its data). Returns `size *
// count` to go on, 0 when on_head declined the response or threw.
size_t OnHeader(char* data, size_t size, size_t count, void* user);

// libcurl's write callback (CURLOPT_WRITEFUNCTION, with a Hop as its data). Returns `size *
// count` to go on, 0 when on_body declined more, threw or the gzip body is corrupt.
size_t OnWrite(char* data, size_t size, size_t count, void* user);

// The value of the first header named `name` (any case), or null.
const std::string* FindHeader(const ResponseHead& head, std::string_view name);

}  // namespace velm::http_response
