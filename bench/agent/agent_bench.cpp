// The tunnel's hot path: decoding a call, encoding a result, and a whole replay against a
// local panel on loopback, with bodies up to the 3 MiB limit.

#include <benchmark/benchmark.h>

#include <string>

#include "agent/json_body.h"
#include "agent/nodetunnel.h"
#include "agent/tunnel.h"
#include "net/http_client.h"
#include "net/io_runner.h"
#include "platform/stub_server.h"

namespace {

using namespace talvik;

std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so the low byte of i * 131 takes all 256 values in each 256-byte block. The XOR
  // with i >> 7 makes neighbouring blocks differ: index 0 gives 0x00, index 256 gives 0x02.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return s;
}

void BM_DecodeCall(benchmark::State& state) {
  nodetunnel::Call call{.ID = "c1",
                        .Method = "POST",
                        .Path = "/api/apps/upload",
                        .Headers = {{"content-type", "application/octet-stream"}},
                        .Body = bytes(static_cast<std::size_t>(state.range(0)))};
  std::string json = nodetunnel::encode_call(call);
  for (auto _ : state) {
    auto c = nodetunnel::decode_call(json);
    benchmark::DoNotOptimize(c);
  }
  // Counts the whole encoded call, not just the body, so this rate does not compare directly with
  // BM_EncodeResult, which counts body bytes before encoding.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}
BENCHMARK(BM_DecodeCall)->Arg(1024)->Arg(64 << 10)->Arg(3 << 20);

void BM_EncodeResult(benchmark::State& state) {
  nodetunnel::Result r;
  r.Status = 200;
  r.Headers["Content-Type"] = {"application/json"};
  r.Headers["Set-Cookie"] = {"a=1; Path=/", "b=2; Path=/"};
  r.Body = bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string s = nodetunnel::encode_result(r);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeResult)->Arg(1024)->Arg(64 << 10)->Arg(3 << 20);

void BM_DoLocal(benchmark::State& state) {
  net::IoRunner io(1);
  auto http = net::HttpClient::create(io.executor()).value();
  std::string body = bytes(static_cast<std::size_t>(state.range(0)));
  // The handler holds body by reference, so body must stay declared before panel: locals are
  // destroyed in reverse order, and the server goes first.
  auto panel = fakes::StubServer::start(io.executor(), [&](const net::ServerRequest&) {
                 return net::ServerResponse::text(200, body, "application/octet-stream");
               }).value();
  for (auto _ : state) {
    // Built anew in each iteration because doLocal takes the call by move; its construction is
    // therefore part of the measured time.
    nodetunnel::Call call{.ID = "c", .Path = "/api/stats"};
    auto r = io.run(agent::doLocal(http, panel->base_url(), std::move(call)));
    if (r.Status != 200) state.SkipWithError("panel did not answer");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Wall time, because the default CPU time of the benchmark thread would leave out its waiting for
// the loopback exchange.
BENCHMARK(BM_DoLocal)->Arg(1024)->Arg(3 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
