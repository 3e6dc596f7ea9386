// RSA-2048 signatures and SHA-256 body hashing through the crypto bridge and
// the request signer. Compare with `openssl speed rsa2048` and
// `openssl speed -bytes 1048576 sha256` on the same machine: the library's own
// figures are the limit these can reach.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "cloudsdk/common/signer/signer.h"
#include "common/crypto/digest.h"
#include "common/crypto/keys.h"

namespace {

namespace crypto = vireth::common::crypto;
namespace signer = vireth::cloudsdk::common::signer;

const crypto::PrivateKey& Key() {
  static const crypto::PrivateKey key = crypto::PrivateKey::GenerateRsa(2048).value();
  return key;
}

class StaticKeyProvider : public vireth::cloudsdk::common::keys::KeyProvider {
 public:
  vireth::common::utils::Result<std::string> KeyID() override { return std::string("ST$token"); }
  vireth::common::utils::Result<crypto::PrivateKey> PrivateRSAKey() override { return Key(); }
};

void BM_RsaSign2048(benchmark::State& state) {
  const std::string digest = crypto::DigestBytes(crypto::Sha256("signing string"));
  for (auto _ : state) {
    auto sig = Key().SignDigest(crypto::HashAlgorithm::kSha256, digest);
    benchmark::DoNotOptimize(sig);
  }
  state.counters["signatures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RsaSign2048)->Unit(benchmark::kMicrosecond);

// A whole GET signature: signing string, SHA-256, RSA, base64, header.
void BM_SignGetRequest(benchmark::State& state) {
  auto s = signer::DefaultRequestSigner(std::make_shared<StaticKeyProvider>());
  for (auto _ : state) {
    auto req = signer::Request::New("GET", "https://dp.example.com/20240101/configs?limit=5");
    req->AddHeader("Date", "Thu, 05 Jan 2014 21:31:40 GMT");
    auto status = s->Sign(*req);
    benchmark::DoNotOptimize(status);
  }
  state.counters["signatures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignGetRequest)->Unit(benchmark::kMicrosecond);

void BM_Sha256_1MB(benchmark::State& state) {
  const std::string body(1 << 20, 'b');
  for (auto _ : state) {
    auto d = crypto::Sha256(body);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_Sha256_1MB)->Unit(benchmark::kMicrosecond);

// The body hash of a 1 MB POST as the signer does it (buffering included).
void BM_BodyHash_1MB(benchmark::State& state) {
  const std::string body(1 << 20, 'b');
  for (auto _ : state) {
    auto req = signer::Request::New("POST", "https://dp.example.com/logs");
    req->SetBody(body);
    auto hash = signer::GetBodyHash(*req);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_BodyHash_1MB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
