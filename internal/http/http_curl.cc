#include "internal/http/http_curl.h"

#include <dlfcn.h>

#include <string>

namespace velm::http_curl {
namespace {

std::string lastDlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

template <typename F>
bool bind(void* library, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(library, name));
  return *out != nullptr;
}

}  // namespace

ErrorOr<CurlFunctions> LoadCurl(const char* library) {
  auto fail = [library] {
    return std::unexpected(Error("load " + std::string(library) + ": " + lastDlError()));
  };
  // RTLD_LOCAL: libcurl's symbols stay out of the global scope, so nothing of ours can interpose
  // on them and nothing of theirs on ours.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail();
  CurlFunctions f{};
  bool complete =
      bind(handle, "curl_global_init", &f.global_init) &&
      bind(handle, "curl_easy_init", &f.easy_init) &&
      bind(handle, "curl_easy_cleanup", &f.easy_cleanup) &&
      bind(handle, "curl_easy_reset", &f.easy_reset) &&
      bind(handle, "curl_easy_perform", &f.easy_perform) &&
      bind(handle, "curl_easy_setopt", &f.easy_setopt) &&
      bind(handle, "curl_easy_getinfo", &f.easy_getinfo) &&
      bind(handle, "curl_easy_strerror", &f.easy_strerror) && bind(handle, "curl_free", &f.free) &&
      bind(handle, "curl_slist_append", &f.slist_append) &&
      bind(handle, "curl_slist_free_all", &f.slist_free_all) && bind(handle, "curl_url", &f.url) &&
      bind(handle, "curl_url_cleanup", &f.url_cleanup) &&
      bind(handle, "curl_url_dup", &f.url_dup) && bind(handle, "curl_url_get", &f.url_get) &&
      bind(handle, "curl_url_set", &f.url_set) &&
      bind(handle, "curl_url_strerror", &f.url_strerror);
  if (!complete) {
    auto error = fail();  // dlerror's text, before dlclose may replace it
    dlclose(handle);
    return error;
  }
  return f;
}

ErrorOr<const CurlFunctions*> Curl() {
  // Set up once; the process is single-threaded, and a function-local static would be initialised
  // safely even if it were not.
  static const ErrorOr<CurlFunctions> loaded = []() -> ErrorOr<CurlFunctions> {
    auto functions = LoadCurl(kLibcurl);
    if (functions && functions->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return std::unexpected(Error("initialise " + std::string(kLibcurl) + ": failed"));
    }
    return functions;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace velm::http_curl
