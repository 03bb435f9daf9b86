// Cost of vetting one command's signature: Verify as the cycle calls it (Base64 of the key and
// of the signature decoded, the nine-line text built, one Ed25519 check), for a good signature
// and for a forged one. "decode_and_verify" adds decoding the command from its JSON object, which
// is the whole per-command work between the poll reply and the dispatcher.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/crypto/signature.h"
#include "internal/testing/signed_command.h"
#include "internal/testing/signing_key.h"

namespace velm::crypto {
namespace {

struct SignedFixture {
  std::string public_key_b64;
  SignedCommand command;
  std::string json;

  SignedFixture() {
    const testing::SigningKey key(1);
    public_key_b64 = key.PublicKeyB64();
    command.ID = "cmd-7f3a9c21-4b8e-4d2a-9c61-0e5b7a1d3f88";
    command.DeviceID = "dev-2b9e41c7-55aa-4f0e-8d3b-91c2e7f60a14";
    command.Action = "INSTALL_PACKAGE";
    command.PackageName = "vim";
    command.PackageVersion = "2:9.0.1378-2";
    command.PayloadHash = std::string(64, 'a');
    command.Nonce = "n-5d1c9e0f7a3b";
    command.IssuedAtUnix = 1765774200;
    command.ExpiresAtUnix = 1765774500;
    command.SignatureB64 = key.SignB64(Canonical(command));
    json = R"({"id":")" + command.ID + R"(","device_id":")" + command.DeviceID + R"(","action":")" +
           command.Action + R"(","package_name":")" + command.PackageName +
           R"(","package_version":")" + command.PackageVersion + R"(","payload_hash":")" +
           command.PayloadHash + R"(","nonce":")" + command.Nonce +
           R"(","issued_at_unix":1765774200,"expires_at_unix":1765774500,"signature":")" +
           command.SignatureB64 + R"("})";
  }
};

const SignedFixture& fixture() {
  static const SignedFixture f;
  return f;
}

void BM_Verify(benchmark::State& state) {
  const SignedFixture& f = fixture();
  if (!Verify(f.public_key_b64, f.command)) state.SkipWithError("good signature rejected");
  for (auto _ : state) benchmark::DoNotOptimize(Verify(f.public_key_b64, f.command));
}

void BM_VerifyForged(benchmark::State& state) {
  const SignedFixture& f = fixture();
  SignedCommand forged = f.command;
  forged.PackageName = "vim-tiny";
  if (Verify(f.public_key_b64, forged)) state.SkipWithError("forged signature accepted");
  for (auto _ : state) benchmark::DoNotOptimize(Verify(f.public_key_b64, forged));
}

void BM_DecodeAndVerify(benchmark::State& state) {
  const SignedFixture& f = fixture();
  for (auto _ : state) {
    auto command = testing::DecodeSignedCommand(f.json);
    if (!command || !Verify(f.public_key_b64, *command)) {
      state.SkipWithError("decoded command rejected");
      break;
    }
  }
}

BENCHMARK(BM_Verify)->Name("verify")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyForged)->Name("verify_forged")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAndVerify)->Name("decode_and_verify")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velm::crypto

BENCHMARK_MAIN();
