// libcurl, loaded on first use. The agent's binary does not link libcurl: the few libcurl entry
// points the HTTP client calls are defined here and forward to libcurl.so.4, which is opened with
// dlopen the first time one of them runs. Local commands never reach them, so they do not pay for
// loading libcurl, OpenSSL and the 30 other libraries libcurl pulls in (about 10 to 20 ms of CPU
// per start). When libcurl cannot be loaded, every entry point fails the way libcurl itself
// reports failure (CURLE_FAILED_INIT, a null handle), which the HTTP client turns into an error.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct CurlApi {
  bool loaded = false;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  curl_version_info_data* (*version_info)(CURLversion);
  const char* (*easy_strerror)(CURLcode);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLU* (*url_dup)(CURLU*);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  const char* (*url_strerror)(CURLUcode);
};

template <typename F>
bool bind(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

CurlApi load() {
  CurlApi api{};
  // RTLD_LOCAL: libcurl's own symbols stay out of the global scope, so nothing of ours can
  // interpose on them and nothing of theirs on ours.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return api;
  api.loaded = bind(lib, "curl_global_init", &api.global_init) &&
               bind(lib, "curl_easy_init", &api.easy_init) &&
               bind(lib, "curl_easy_cleanup", &api.easy_cleanup) &&
               bind(lib, "curl_easy_reset", &api.easy_reset) &&
               bind(lib, "curl_easy_perform", &api.easy_perform) &&
               bind(lib, "curl_easy_setopt", &api.easy_setopt) &&
               bind(lib, "curl_easy_getinfo", &api.easy_getinfo) &&
               bind(lib, "curl_version_info", &api.version_info) &&
               bind(lib, "curl_easy_strerror", &api.easy_strerror) &&
               bind(lib, "curl_free", &api.free) &&
               bind(lib, "curl_slist_append", &api.slist_append) &&
               bind(lib, "curl_slist_free_all", &api.slist_free_all) &&
               bind(lib, "curl_url", &api.url) &&
               bind(lib, "curl_url_cleanup", &api.url_cleanup) &&
               bind(lib, "curl_url_dup", &api.url_dup) &&
               bind(lib, "curl_url_get", &api.url_get) &&
               bind(lib, "curl_url_set", &api.url_set) &&
               bind(lib, "curl_url_strerror", &api.url_strerror);
  return api;
}

// Loaded once, on the first call of any entry point; the process is single-threaded, and a
// function-local static is initialised safely even if it were not.
const CurlApi& api() {
  static const CurlApi loaded = load();
  return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return api().loaded ? api().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return api().loaded ? api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (handle != nullptr && api().loaded) api().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (handle != nullptr && api().loaded) api().easy_reset(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  return api().loaded ? api().easy_perform(handle) : CURLE_FAILED_INIT;
}

// One argument follows the option; its type is given by the option's number range, exactly as
// libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!api().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().easy_setopt(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = api().easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    // Object, string, list, function and blob pointers are all passed as one pointer.
    rc = api().easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Every piece of information is returned through one pointer, whatever its type.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!api().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode rc = api().easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

curl_version_info_data* curl_version_info(CURLversion age) {
  return api().loaded ? api().version_info(age) : nullptr;
}

const char* curl_easy_strerror(CURLcode code) {
  return api().loaded ? api().easy_strerror(code) : "libcurl could not be loaded";
}

void curl_free(void* p) {
  if (p != nullptr && api().loaded) api().free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return api().loaded ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr && api().loaded) api().slist_free_all(list);
}

CURLU* curl_url() { return api().loaded ? api().url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
  if (url != nullptr && api().loaded) api().url_cleanup(url);
}

CURLU* curl_url_dup(CURLU* url) { return api().loaded ? api().url_dup(url) : nullptr; }

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  return api().loaded ? api().url_get(url, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return api().loaded ? api().url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  return api().loaded ? api().url_strerror(code) : "libcurl could not be loaded";
}

}  // extern "C"
