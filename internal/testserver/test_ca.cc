// The throw-away certificate authority, made with the openssl command line: it is made once per
// test process, so its cost does not matter and the command line keeps this file short.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/testing/temp_dir.h"
#include "internal/testserver/test_server.h"

namespace velm::testing {
namespace {

// Output is discarded. Any non-zero status, including the one a missing openssl gives, aborts the
// process, because no test can run without its certificates.
void run(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    std::fprintf(stderr, "test CA: command failed: %s\n", command.c_str());
    std::abort();
  }
}

TestCa makeCa(const ScopedTempDir& dir) {
  TestCa ca{.ca_file = dir.Join("ca.pem"),
            .cert_file = dir.Join("server.pem"),
            .key_file = dir.Join("server.key"),
            .untrusted_ca_file = dir.Join("untrusted-ca.pem"),
            .untrusted_cert_file = dir.Join("untrusted-server.pem"),
            .wrong_host_cert_file = dir.Join("wrong-host.pem"),
            .expired_cert_file = dir.Join("expired.pem"),
            .release_host_cert_file = dir.Join("release-host.pem")};
  const std::string ca_key = dir.Join("ca.key");
  const std::string csr = dir.Join("server.csr");
  const std::string ext = dir.Join("server.ext");
  const std::string wrong_host_ext = dir.Join("wrong-host.ext");
  const std::string release_host_ext = dir.Join("release-host.ext");
  // Extensions shared by every server certificate: a leaf that may only serve TLS server
  // authentication.
  const std::string usage =
      "basicConstraints=critical,CA:FALSE\n"
      "keyUsage=critical,digitalSignature\n"
      "extendedKeyUsage=serverAuth\n";
  WriteTestFile(ext, "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n" + usage);
  WriteTestFile(wrong_host_ext, "subjectAltName=DNS:wrong.example\n" + usage);
  WriteTestFile(release_host_ext, "subjectAltName=DNS:releases.corvane.org\n" + usage);
  // A fresh P-256 key with no passphrase, so openssl never prompts.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // A self-signed CA certificate valid for 3 days. Names and paths are wrapped in single quotes
  // for the shell, so none of them may contain one.
  auto make_ca = [&](const std::string& name, const std::string& key, const std::string& out) {
    run("openssl req -x509 " + ec + " -days 3 -subj '/CN=" + name + "' -keyout '" + key +
        "' -out '" + out +
        "' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign'");
  };
  // One key for every server certificate; a negative validity makes an expired certificate.
  auto sign = [&](const std::string& issuer, const std::string& issuer_key,
                  const std::string& extensions, int serial, int days, const std::string& out) {
    run("openssl x509 -req -days " + std::to_string(days) + " -in '" + csr + "' -CA '" + issuer +
        "' -CAkey '" + issuer_key + "' -set_serial " + std::to_string(serial) + " -extfile '" +
        extensions + "' -out '" + out + "'");
  };
  make_ca("velm test CA", ca_key, ca.ca_file);
  // The request's subject is only a name: the host names a client checks come from the extension
  // file given at signing.
  run("openssl req " + ec + " -subj '/CN=localhost' -keyout '" + ca.key_file + "' -out '" + csr +
      "'");
  // Each certificate gets its own serial, 2 to 6, so no issuer repeats one.
  sign(ca.ca_file, ca_key, ext, 2, 3, ca.cert_file);
  sign(ca.ca_file, ca_key, wrong_host_ext, 3, 3, ca.wrong_host_cert_file);
  sign(ca.ca_file, ca_key, ext, 4, -1, ca.expired_cert_file);
  sign(ca.ca_file, ca_key, release_host_ext, 6, 3, ca.release_host_cert_file);
  const std::string untrusted_key = dir.Join("untrusted-ca.key");
  make_ca("velm untrusted CA", untrusted_key, ca.untrusted_ca_file);
  // Uses the same request and extensions as cert_file, so only the issuer differs.
  sign(ca.untrusted_ca_file, untrusted_key, ext, 5, 3, ca.untrusted_cert_file);
  return ca;
}

}  // namespace

const TestCa& SharedTestCa() {
  // dir is constructed before ca and so destroyed after it, at process exit, which removes the
  // files. C++ initialises these statics once, even with concurrent callers.
  static const ScopedTempDir dir;
  static const TestCa ca = makeCa(dir);
  return ca;
}

}  // namespace velm::testing
