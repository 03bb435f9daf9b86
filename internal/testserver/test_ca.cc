// The throw-away certificate authority, made with the openssl command line: it is made once per
// test process, so its cost does not matter and the command line keeps this file short.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/testing/temp_dir.h"
#include "internal/testserver/test_server.h"

namespace velm::testing {
namespace {

void run(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    std::fprintf(stderr, "test CA: command failed: %s\n", command.c_str());
    std::abort();
  }
}

TestCa makeCa(const ScopedTempDir& dir) {
  TestCa ca{dir.Join("ca.pem"), dir.Join("server.pem"), dir.Join("server.key")};
  const std::string ca_key = dir.Join("ca.key");
  const std::string csr = dir.Join("server.csr");
  const std::string ext = dir.Join("server.ext");
  WriteTestFile(ext,
                "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n");
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509 " + ec + " -days 3 -subj '/CN=velm test CA' -keyout '" + ca_key +
      "' -out '" + ca.ca_file +
      "' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign'");
  run("openssl req " + ec + " -subj '/CN=localhost' -keyout '" + ca.key_file + "' -out '" + csr +
      "'");
  run("openssl x509 -req -days 3 -in '" + csr + "' -CA '" + ca.ca_file + "' -CAkey '" + ca_key +
      "' -set_serial 2 -extfile '" + ext + "' -out '" + ca.cert_file + "'");
  return ca;
}

}  // namespace

const TestCa& SharedTestCa() {
  static const ScopedTempDir dir;
  static const TestCa ca = makeCa(dir);
  return ca;
}

}  // namespace velm::testing
