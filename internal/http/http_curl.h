// libcurl through an explicit table of the few functions the HTTP client calls. The agent's binary
// does not link libcurl: the table is filled with dlopen and dlsym when the first exchange (or the
// first URL check) needs it, so local commands never load libcurl, OpenSSL and the thirty other
// libraries libcurl pulls in (10 to 20 ms of CPU per start).
//
//   auto curl = http_curl::Curl();
//   if (!curl) return std::unexpected(curl.error());  // "load libcurl.so.4: <dlerror text>"
//   CURL* handle = (*curl)->easy_init();
#pragma once

#include <curl/curl.h>

#include <memory>

#include "internal/platform/error.h"

namespace velm::http_curl {

// The library the agent uses: libcurl's ABI 4, as every distribution ships it.
inline constexpr char kLibcurl[] = "libcurl.so.4";

// One pointer per libcurl function used, named after it without the "curl_" prefix.
struct CurlFunctions {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  void (*easy_reset)(CURL* handle);
  CURLcode (*easy_perform)(CURL* handle);
  // One argument follows the option, of the type the option takes (long, curl_off_t or a
  // pointer); being variadic, it is passed exactly as written, so callers write 1L, not 1.
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  // One pointer argument follows the item, of the type the item fills.
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  void (*free)(void* text);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* url);
  CURLU* (*url_dup)(CURLU* url);
  CURLUcode (*url_get)(CURLU* url, CURLUPart part, char** out, unsigned int flags);
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* text, unsigned int flags);
  const char* (*url_strerror)(CURLUcode code);
};

// Owners of libcurl's objects; each keeps the table its object came from and gives the object
// back through `Release`, the table's function for that kind.
template <typename T, auto CurlFunctions::*Release>
struct CurlDeleter {
  const CurlFunctions* lib;
  void operator()(T* object) const { (lib->*Release)(object); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter<CURL, &CurlFunctions::easy_cleanup>>;
using SlistPtr =
    std::unique_ptr<curl_slist, CurlDeleter<curl_slist, &CurlFunctions::slist_free_all>>;
using UrlPtr = std::unique_ptr<CURLU, CurlDeleter<CURLU, &CurlFunctions::url_cleanup>>;
using CurlString = std::unique_ptr<char, CurlDeleter<char, &CurlFunctions::free>>;

// Opens `library` (a name the dynamic loader looks up, or a path) and binds every function of the
// table; the library stays loaded for the life of the process. Does not initialise libcurl.
// Error: "load LIBRARY: <dlerror text>" when the library cannot be opened or lacks a function.
[[nodiscard]] ErrorOr<CurlFunctions> LoadCurl(const char* library);

// The table of kLibcurl, loaded and initialised (curl_global_init) on the first call and kept;
// every later call gives the same table, or the same error when loading or initialising failed.
[[nodiscard]] ErrorOr<const CurlFunctions*> Curl();

}  // namespace velm::http_curl
