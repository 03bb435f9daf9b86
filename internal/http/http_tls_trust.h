// The system's trust roots, parsed once per process and shared by every HTTPS connection of every
// HttpClient that trusts the system.
//
// libcurl (7.88) reads and parses the whole CA bundle again for every new TLS connection while a
// CA path is configured, as Debian's build does by default; with about 140 roots that is some
// 25 ms of CPU per connection. Its own cache of the parsed store lives in one easy handle's
// private multi handle, so even without a CA path every client would parse the bundle once.
// Here the store is built once, from the very files libcurl would load (its built-in CA bundle
// and CA directory, with the verification flags libcurl sets), and handed to each new TLS context
// through CURLOPT_SSL_CTX_FUNCTION. It is built again when a day old, so that an update of the
// system's roots reaches a long-running service.
//
//   CURL* c = ...;
//   lib->easy_reset(c);
//   UseSharedSystemTrust(*lib, c);  // before easy_perform, for clients without their own CA file
#pragma once

#include <curl/curl.h>

#include "internal/http/http_curl.h"

namespace velm {

// Sets the options that make the next transfers of `curl` verify peers against the shared store
// (and makes libcurl load no CA file or directory itself). Returns false, leaving libcurl's own
// defaults in place, when the shared store cannot serve libcurl's TLS library (libcurl not built
// with OpenSSL 3). Peer and host verification stay on; a store that cannot be loaded fails the
// connection, as libcurl does with an unreadable CA file.
bool UseSharedSystemTrust(const http_curl::CurlFunctions& lib, CURL* curl);

}  // namespace velm
