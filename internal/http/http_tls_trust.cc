#include "internal/http/http_tls_trust.h"

#include <dlfcn.h>
// Types and flag values only: the functions are looked up in the libssl that libcurl loaded.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velm {
namespace {

// A store older than this is built again from the files, as libcurl's own CA cache does.
constexpr std::chrono::hours kStoreLifetime{24};

// The verification flags libcurl 7.88 sets on the store it builds (without a CRL file and without
// CURLSSLOPT_NO_PARTIALCHAIN): the shared store must verify exactly as libcurl's own would.
constexpr unsigned long kStoreFlags = X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN;

// The few OpenSSL functions the store needs. The agent's binary links no TLS library (local
// commands must not pay for loading one), so they are taken from the libssl libcurl has already
// loaded; RTLD_NOLOAD makes sure it is that very library and no other copy.
struct OpenSsl {
  bool loaded = false;
  X509_STORE* (*store_new)() = nullptr;
  void (*store_free)(X509_STORE*) = nullptr;
  int (*load_file)(X509_STORE*, const char*) = nullptr;
  int (*load_path)(X509_STORE*, const char*) = nullptr;
  int (*set_flags)(X509_STORE*, unsigned long) = nullptr;
  void (*ctx_set1_store)(SSL_CTX*, X509_STORE*) = nullptr;
};

template <typename F>
bool bind(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

OpenSsl loadOpenSsl(const http_curl::CurlFunctions& lib) {
  OpenSsl ssl;
  // libcurl hands its SSL_CTX to the callback; only OpenSSL 3's functions may touch it.
  const curl_version_info_data* info = lib.version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr ||
      !std::string_view(info->ssl_version).starts_with("OpenSSL/3.")) {
    return ssl;
  }
  void* libssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (libssl == nullptr) return ssl;
  ssl.loaded = bind(libssl, "X509_STORE_new", &ssl.store_new) &&
               bind(libssl, "X509_STORE_free", &ssl.store_free) &&
               bind(libssl, "X509_STORE_load_file", &ssl.load_file) &&
               bind(libssl, "X509_STORE_load_path", &ssl.load_path) &&
               bind(libssl, "X509_STORE_set_flags", &ssl.set_flags) &&
               bind(libssl, "SSL_CTX_set1_cert_store", &ssl.ctx_set1_store);
  return ssl;
}

const OpenSsl& openSsl(const http_curl::CurlFunctions& lib) {
  static const OpenSsl loaded = loadOpenSsl(lib);
  return loaded;
}

// Where libcurl itself would take the system's roots from: its built-in CA bundle and directory.
struct Sources {
  std::string file;  // empty: none
  std::string dir;   // empty: none
};

std::optional<Sources> builtInSources(const http_curl::CurlFunctions& lib, CURL* curl) {
  char* file = nullptr;
  char* dir = nullptr;
  lib.easy_getinfo(curl, CURLINFO_CAINFO, &file);
  lib.easy_getinfo(curl, CURLINFO_CAPATH, &dir);
  // Without either, libcurl leaves the choice to its TLS library; keep out of that case.
  if (file == nullptr && dir == nullptr) return std::nullopt;
  return Sources{file != nullptr ? file : "", dir != nullptr ? dir : ""};
}

// The store as libcurl would build it for one connection; null when a source cannot be loaded.
X509_STORE* buildStore(const OpenSsl& ssl, const Sources& sources) {
  X509_STORE* store = ssl.store_new();
  if (store == nullptr) return nullptr;
  bool ok = (sources.file.empty() || ssl.load_file(store, sources.file.c_str()) == 1) &&
            (sources.dir.empty() || ssl.load_path(store, sources.dir.c_str()) == 1) &&
            ssl.set_flags(store, kStoreFlags) == 1;
  if (!ok) {
    ssl.store_free(store);
    return nullptr;
  }
  return store;
}

// The one store of the process. Never freed at exit: OpenSSL may already have been cleaned up by
// then, and the memory goes with the process anyway.
struct SharedStore {
  const OpenSsl* ssl;
  Sources sources;
  X509_STORE* store = nullptr;
  std::chrono::steady_clock::time_point built;
};

SharedStore* shared = nullptr;

// The current store, built on first use and again when a day old; null when it cannot be built
// (the connection then fails, as libcurl's does when it cannot load its CA file).
X509_STORE* currentStore() {
  const auto now = std::chrono::steady_clock::now();
  if (shared->store != nullptr && now - shared->built < kStoreLifetime) return shared->store;
  X509_STORE* fresh = buildStore(*shared->ssl, shared->sources);
  // TLS contexts that still hold the old store keep their own reference to it.
  if (shared->store != nullptr) shared->ssl->store_free(shared->store);
  shared->store = fresh;
  shared->built = now;
  return fresh;
}

CURLcode onSslContext(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = currentStore();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  // The context takes its own reference; libcurl's empty store is released.
  shared->ssl->ctx_set1_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace

bool UseSharedSystemTrust(const http_curl::CurlFunctions& lib, CURL* curl) {
  const OpenSsl& ssl = openSsl(lib);
  if (!ssl.loaded) return false;
  if (shared == nullptr) {
    std::optional<Sources> sources = builtInSources(lib, curl);
    if (!sources) return false;
    shared = new SharedStore{.ssl = &ssl, .sources = std::move(*sources), .store = nullptr, .built = {}};
  }
  // libcurl then loads nothing itself and verifies against what the callback installs.
  if (lib.easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onSslContext) != CURLE_OK) return false;
  lib.easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(nullptr));
  lib.easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  lib.easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  return true;
}

}  // namespace velm
