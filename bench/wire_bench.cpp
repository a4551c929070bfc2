// A snapshot-sized round trip of the digest protocol (hello, request, a 10-turn digest reply)
// against a raw ping-pong of the same bytes over the same kind of local socket, in one run.
// Prints the ratio protocol / raw for each pair.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "common/json_schema.hpp"
#include "daemon/client.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"
#include "daemon/payloads.hpp"
#include "platform/local_socket.hpp"
#include "support.hpp"

namespace {

using namespace kav;
using namespace kav::daemon;

std::string endpoint_name(const char* what) {
  std::random_device rd;
  return std::string("kav-bench-") + what + "-" + std::to_string(rd());
}

term::Digest ten_turn_digest() {
  term::Digest d;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    term::Turn t;
    t.input = "please look at module " + n + " and fix the failing test in it";
    t.entries.push_back(term::digest_entry_agent(
        "I read the module and the test. The failure comes from an off-by-one in the loop that "
        "walks the buffer; I changed the bound and added a case for the empty input."));
    std::vector<term::ToolUse> tools;
    tools.push_back({"Read", "src/module_" + n + ".cpp"});
    tools.push_back({"Edit", "src/module_" + n + ".cpp"});
    tools.push_back({"Bash", "ctest -R module_" + n});
    t.entries.push_back(term::digest_entry_tool_sprint(std::move(tools)));
    term::DigestEntry context;
    context.value = term::DigestEntry::Context{"git", "M src/module.cpp", "2024-05-01T10:00:00Z"};
    t.entries.push_back(std::move(context));
    d.turns.push_back(std::move(t));
  }
  return d;
}

// Accepts connections on its own thread until destroyed; each is handed to `serve`.
class Server {
 public:
  Server(const char* what, std::function<void(platform::LocalStream&)> serve)
      : name_(endpoint_name(what)) {
    auto l = platform::listen(name_);
    if (!l) {
      std::fprintf(stderr, "listen failed: %s\n", l.error().to_string().c_str());
      std::exit(1);
    }
    thread_ = std::thread([this, l = std::move(*l), serve = std::move(serve)]() mutable {
      for (;;) {
        auto s = l.accept();
        if (!s || stop_) return;
        serve(*s);
      }
    });
  }
  ~Server() {
    stop_ = true;
    (void)platform::connect(name_);
    thread_.join();
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Bytes {
  std::string hello;    // the hello frame
  std::string request;  // the digest_snapshot frame
  std::string reply;    // the digest_result frame
};

class StringStream final : public platform::ByteStream {
 public:
  std::string out;
  std::expected<std::size_t, IoError> read(void*, std::size_t) override { return 0; }
  std::expected<std::size_t, IoError> write(const void* d, std::size_t n) override {
    out.append(static_cast<const char*>(d), n);
    return n;
  }
  std::expected<void, IoError> flush() override { return {}; }
};

const Bytes& wire_bytes() {
  static const Bytes bytes = [] {
    Bytes b;
    StringStream hello, req, rep;
    (void)send_hello(hello, Role::brain);
    (void)send_frame(req, snapshot_kind, DigestReq{"session-1", 0, {}});
    (void)send_frame(rep, result_kind, DigestResult{ten_turn_digest(), 3});
    return Bytes{std::move(hello.out), std::move(req.out), std::move(rep.out)};
  }();
  return bytes;
}

// The hub's side: greeting, then requests answered from the digest, as the server does it.
void serve_snapshots(platform::LocalStream& s) {
  static const term::Digest digest = ten_turn_digest();
  if (!read_hello(s, Role::brain)) return;
  for (;;) {
    auto frame = receive_frame(s);
    if (!frame) return;
    auto req = frame->payload_as<DigestReq>();
    if (!req) return;
    if (!send_frame(s, "digest_result", DigestResult{digest, 3})) return;
  }
}

// The same bytes without the protocol: read the greeting's and the request's bytes, write the
// reply's.
void serve_raw(platform::LocalStream& s) {
  const Bytes& b = wire_bytes();
  std::string in(b.hello.size() + b.request.size(), '\0');
  if (!read_exact(s, in.data(), b.hello.size())) return;
  for (;;) {
    if (!read_exact(s, in.data(), b.request.size())) return;
    if (!write_all(s, b.reply.data(), b.reply.size())) return;
  }
}

std::int64_t round_trip_bytes() {
  const Bytes& b = wire_bytes();
  return static_cast<std::int64_t>(b.hello.size() + b.request.size() + b.reply.size());
}

// What request_snapshot costs: connect, greet, ask, read and decode the reply.
void BM_SnapshotPerCall(benchmark::State& state) {
  Server hub("proto", serve_snapshots);
  for (auto _ : state) {
    auto r = request_snapshot(hub.name(), "session-1");
    if (!r || !*r) state.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * round_trip_bytes());
}

void BM_RawPerCall(benchmark::State& state) {
  Server raw("raw", serve_raw);
  const Bytes& b = wire_bytes();
  std::string in(b.reply.size(), '\0');
  for (auto _ : state) {
    auto s = platform::connect(raw.name());
    if (!s || !write_all(*s, b.hello.data(), b.hello.size()) ||
        !write_all(*s, b.request.data(), b.request.size()) ||
        !read_exact(*s, in.data(), in.size())) {
      state.SkipWithError("raw round trip failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * round_trip_bytes());
}

// The protocol's own share, without the connection set-up: request and reply on one connection.
void BM_SnapshotKeptConnection(benchmark::State& state) {
  Server hub("proto-kept", serve_snapshots);
  auto s = connect_hub(hub.name());
  if (!s) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!send_frame(*s, "digest_snapshot", DigestReq{"session-1", 0, {}})) {
      state.SkipWithError("write failed");
      break;
    }
    auto reply = receive_frame(*s);
    if (!reply) {
      state.SkipWithError("read failed");
      break;
    }
    auto result = reply->payload_as<DigestResult>();
    if (!result || !result->digest) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(result);
  }
}

void BM_RawKeptConnection(benchmark::State& state) {
  Server raw("raw-kept", serve_raw);
  const Bytes& b = wire_bytes();
  auto s = platform::connect(raw.name());
  if (!s || !write_all(*s, b.hello.data(), b.hello.size())) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string in(b.reply.size(), '\0');
  for (auto _ : state) {
    if (!write_all(*s, b.request.data(), b.request.size()) ||
        !read_exact(*s, in.data(), in.size())) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
}

BENCHMARK(BM_SnapshotPerCall)->UseRealTime();
BENCHMARK(BM_RawPerCall)->UseRealTime();
BENCHMARK(BM_SnapshotKeptConnection)->UseRealTime();
BENCHMARK(BM_RawKeptConnection)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("round trip: hello %zu bytes, request %zu bytes, reply %zu bytes\n",
              wire_bytes().hello.size(), wire_bytes().request.size(), wire_bytes().reply.size());
  kav::bench::SecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto ratio = [&](const char* proto, const char* raw) {
    auto p = reporter.seconds.find(proto);
    auto r = reporter.seconds.find(raw);
    if (p == reporter.seconds.end() || r == reporter.seconds.end()) return;
    std::printf("ratio %s / %s: %.2f\n", proto, raw, p->second / r->second);
  };
  ratio("BM_SnapshotPerCall", "BM_RawPerCall");
  ratio("BM_SnapshotKeptConnection", "BM_RawKeptConnection");

  // The figure to go by: calls of each made in turn, so that drifting load weighs on both alike.
  Server hub("proto-alt", serve_snapshots);
  Server raw("raw-alt", serve_raw);
  const Bytes& b = wire_bytes();
  std::string in(b.reply.size(), '\0');
  bool failed = false;
  const auto [raw_s, proto_s] = kav::bench::alternating_medians(
      2000,
      [&] {
        auto s = platform::connect(raw.name());
        failed |= !s || !write_all(*s, b.hello.data(), b.hello.size()) ||
                  !write_all(*s, b.request.data(), b.request.size()) ||
                  !read_exact(*s, in.data(), in.size());
      },
      [&] {
        auto r = request_snapshot(hub.name(), "session-1");
        failed |= !r || !*r;
      });
  if (failed) {
    std::printf("alternating runs failed\n");
    return 1;
  }
  std::printf(
      "alternating per-call round trips, medians of 2000 each: raw %.1f us, snapshot %.1f us, "
      "ratio %.2f (target <= 1.5)\n",
      raw_s * 1e6, proto_s * 1e6, proto_s / raw_s);
  return 0;
}
