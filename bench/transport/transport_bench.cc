// Signed GET requests per second through the round tripper over keep-alive
// HTTPS to a loopback server, beside the same requests sent by bare libcurl
// (one easy handle per thread, no signing), with 1 and 8 client threads.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "cloudsdk/common/signer/signer.h"
#include "common/crypto/keys.h"
#include "common/io/round_tripper.h"
#include "tools/testhttp/certs.h"
#include "tools/transporttest/stream_server.h"

namespace {

namespace th = vireth::tools::testhttp;
namespace io = vireth::common::io;
namespace tp = vireth::common::trustpoolmanager;
namespace signer = vireth::cloudsdk::common::signer;
using vireth::common::utils::Result;

class BenchKeys : public vireth::cloudsdk::common::keys::KeyProvider {
 public:
  BenchKeys() : key_(*vireth::common::crypto::PrivateKey::GenerateRsa(2048)) {}
  Result<std::string> KeyID() override { return std::string("ST$bench-session-token"); }
  Result<vireth::common::crypto::PrivateKey> PrivateRSAKey() override { return key_; }

 private:
  vireth::common::crypto::PrivateKey key_;
};

struct World {
  th::KeyPair ca = th::MintCa("bench root");
  th::TempDir dir;
  std::unique_ptr<vireth::tools::transporttest::FixedServer> server;
  std::shared_ptr<tp::TrustPoolManager> pool;
  std::shared_ptr<io::RoundTripper> signed_rt;
  std::shared_ptr<io::RoundTripper> unsigned_rt;
  std::string url;

  World() {
    th::WriteFile(dir.File("ca.pem"), ca.cert_pem);
    server = std::make_unique<vireth::tools::transporttest::FixedServer>(
        th::MintLeaf(ca, "localhost", {"localhost", "127.0.0.1"}), R"({"ok":true})");
    url = server->BaseUrl() + "/20160918/agents/config";
    tp::Sources s = tp::Sources::Host();
    pool = tp::TrustPoolManager::Create({dir.path()}, vireth::common::logging::Logger(),
                                        vireth::common::utils::Clock::System(), s)
               .manager;
    auto keys = std::make_shared<BenchKeys>();
    auto sig = std::make_shared<signer::KelvraRequestSigner>(keys, signer::DefaultGenericHeaders(),
                                                             signer::DefaultBodyHeaders(),
                                                             signer::DefaultBodyHashPredicate);
    auto headers = std::make_shared<vireth::common::http::Headers>();
    headers->Add("agent-id", "bench-agent");
    signed_rt = io::RoundTripper::DefaultRoundTripper();
    signed_rt->WithTrustPoolManager(pool).WithRequestSigning(sig).WithPersistentHeader(headers);
    unsigned_rt = io::RoundTripper::DefaultRoundTripper();
    unsigned_rt->WithTrustPoolManager(pool).WithPersistentHeader(headers);
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

void RoundTrip(benchmark::State& state, io::RoundTripper& rt) {
  const auto ctx = vireth::common::utils::Context::Background();
  for (auto _ : state) {
    vireth::common::http::Request req;
    req.url = TheWorld().url;
    auto r = rt.Do(ctx, req);
    if (!r.ok() || r->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RoundTripperSigned(benchmark::State& state) { RoundTrip(state, *TheWorld().signed_rt); }
void BM_RoundTripperUnsigned(benchmark::State& state) { RoundTrip(state, *TheWorld().unsigned_rt); }

size_t Discard(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, '\0');
  return size * n;
}

void BM_BareLibcurl(benchmark::State& state) {
  World& w = TheWorld();
  CURL* e = curl_easy_init();
  std::string body;
  curl_blob ca{const_cast<char*>(w.ca.cert_pem.data()), w.ca.cert_pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(e, CURLOPT_URL, w.url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    long status = 0;
    if (curl_easy_perform(e) != CURLE_OK ||
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  curl_easy_cleanup(e);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RoundTripperSigned)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RoundTripperUnsigned)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareLibcurl)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TheWorld();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
