// The digest server against raw local sockets, in one run:
// - a snapshot through the real server on a new connection, the session built from a 10-turn
//   digest.log, against a raw ping-pong of the same bytes on a new connection;
// - one change reaching 100 subscribers through the hub and their relays, against the same delta
//   frame written to 100 raw sockets.
// Prints the ratio server / raw for each pair.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json_schema.hpp"
#include "daemon/client.hpp"
#include "daemon/frame.hpp"
#include "daemon/handshake.hpp"
#include "daemon/hub.hpp"
#include "daemon/payloads.hpp"
#include "daemon/server.hpp"
#include "daemon/session_build.hpp"
#include "platform/env.hpp"
#include "platform/local_socket.hpp"
#include "store/home.hpp"
#include "store/info.hpp"
#include "support.hpp"

namespace {

using namespace kav;
using namespace kav::daemon;

constexpr int fan_out = 100;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string unique_name(const char* what) {
  std::random_device rd;
  return std::string("kav-bench-") + what + "-" + std::to_string(rd());
}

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

template <class T>
std::string frame_bytes(std::string_view kind, const T& payload) {
  StringStream s;
  if (!send_frame(s, kind, payload)) fail("frame failed");
  return std::move(s.out);
}

// A home of its own with one session whose digest.log holds 10 turns (the default window keeps
// the last 3); removed at exit.
class Home {
 public:
  Home() : path_(std::filesystem::temp_directory_path() / unique_name("home")) {
    std::filesystem::create_directories(path_);
    if (!platform::set_env("KAV_HOME", path_.string())) fail("cannot set KAV_HOME");
    const auto folder = store::session_dir("bench");
    std::filesystem::create_directories(folder);
    std::string log;
    for (int i = 0; i < 10; ++i) {
      const std::string n = std::to_string(i);
      log += R"({"role":"input","text":"please look at module )" + n +
             R"( and fix the failing test in it"})"
             "\n";
      log += R"({"role":"agent","text":"I read the module and the test. The failure comes from an )"
             R"(off-by-one in the loop that walks the buffer; I changed the bound."})"
             "\n";
      for (const char* tool : {"Read", "Edit", "Bash"}) {
        log += R"({"role":"tool","text":"","tool":{"name":")" + std::string(tool) +
               R"(","arg":"src/module_)" + n +
               R"(.cpp"}})"
               "\n";
      }
    }
    // A session as the host writes it, with no adapter: its records come from digest.log.
    if (!store::write_info(folder, store::InfoJson("bench", "0", 1, "bench-run", "live_agent"))) {
      fail("cannot write info.json");
    }
    FILE* f = std::fopen((folder / "digest.log").string().c_str(), "wb");
    if (!f || std::fwrite(log.data(), 1, log.size(), f) != log.size()) fail("cannot write log");
    std::fclose(f);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

// The real server on its own endpoint; it is never stopped and ends with the process.
std::string start_server(std::shared_ptr<DigestHub> hub, Projector project = project_session) {
  const std::string name = unique_name("hub");
  std::thread([name, hub, project] { (void)serve(name, hub, project); }).detach();
  for (int i = 0; i < 10000; ++i) {
    if (platform::connect(name)) return name;
    std::this_thread::yield();
  }
  fail("server did not start");
}

// The raw side of a snapshot: read the greeting's and the request's bytes, write the reply's.
class RawPingPong {
 public:
  RawPingPong(std::string hello, std::string request, std::string reply)
      : name_(unique_name("raw")),
        hello_(std::move(hello)),
        request_(std::move(request)),
        reply_(std::move(reply)) {
    auto l = platform::listen(name_);
    if (!l) fail("listen failed: " + l.error().to_string());
    std::thread([this, l = std::move(*l)]() mutable {
      std::string in(hello_.size() + request_.size(), '\0');
      for (;;) {
        auto s = l.accept();
        if (!s) return;
        if (read_exact(*s, in.data(), in.size())) (void)write_all(*s, reply_.data(), reply_.size());
      }
    }).detach();
  }

  bool round_trip() const {
    auto s = platform::connect(name_);
    std::string in(reply_.size(), '\0');
    return s && write_all(*s, hello_.data(), hello_.size()) &&
           write_all(*s, request_.data(), request_.size()) && read_exact(*s, in.data(), in.size());
  }

  const std::string& reply() const { return reply_; }

 private:
  std::string name_;
  std::string hello_, request_, reply_;
};

struct Fixture {
  Home home;
  std::shared_ptr<DigestHub> snapshot_hub = std::make_shared<DigestHub>();
  std::string server = start_server(snapshot_hub);
  // The same server handing out a digest built once: what the server costs without the build.
  term::Digest built = project_session("bench", {});
  std::string stored_server =
      start_server(std::make_shared<DigestHub>(),
                   [this](std::string_view, const DigestOverride&) { return built; });
  RawPingPong raw = [] {
    auto built = project_session("bench", {});
    return RawPingPong(frame_bytes("hello", Hello(Role::brain)),
                       frame_bytes(snapshot_kind, DigestReq{"bench", 0, {}}),
                       frame_bytes(result_kind, DigestResult{built, 1}));
  }();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool server_snapshot(const std::string& endpoint) {
  auto r = request_snapshot(endpoint, "bench");
  return r && *r;
}

// Readers that count the frames they have read; the writer waits until all have one.
class Readers {
 public:
  explicit Readers(std::vector<platform::LocalStream> streams)
      : count_(static_cast<int>(streams.size())) {
    for (auto& s : streams) {
      std::thread([this, s = std::move(s)]() mutable {
        while (receive_frame(s)) {
          if (arrived_.fetch_add(1) + 1 == count_) arrived_.notify_one();
        }
      }).detach();
    }
  }

  void reset() { arrived_ = 0; }
  void wait_all() {
    for (int n = arrived_.load(); n < count_; n = arrived_.load()) arrived_.wait(n);
  }

 private:
  const int count_;
  std::atomic<int> arrived_{0};
};

// 100 subscribers of one session through the real server; each change alternates the last turn.
class HubFanOut {
 public:
  HubFanOut() : hub_(std::make_shared<DigestHub>()) {
    digests_[0] = digest("first");
    digests_[1] = digest("second");
    const std::string name =
        start_server(hub_, [this](std::string_view, const DigestOverride&) { return digests_[0]; });
    std::vector<platform::LocalStream> streams;
    for (int i = 0; i < fan_out; ++i) {
      auto s = connect_hub(name);
      if (!s || !send_frame(*s, subscribe_kind, DigestReq{"fan", 0, {}})) fail("subscribe failed");
      // The first delta, the whole digest, is out of the way before the readers start.
      if (!receive_frame(*s)) fail("no first delta");
      streams.push_back(std::move(*s));
    }
    readers_ = std::make_unique<Readers>(std::move(streams));
  }

  void change() {
    readers_->reset();
    next_ ^= 1;
    hub_->publish("fan", digests_[next_]);
    readers_->wait_all();
  }

  // A delta as the relays write it, for the raw side.
  std::string delta_frame() const {
    return daemon::delta_frame(DigestUpdate{7, 9, {digests_[1].turns.back()}});
  }

 private:
  static term::Digest digest(const std::string& last) {
    term::Digest d = project_session("bench", {});
    while (d.turns.size() < 10) d.turns.push_back(d.turns.front());
    d.turns.back().entries.push_back(term::digest_entry_agent("and then " + last));
    return d;
  }

  std::shared_ptr<DigestHub> hub_;
  term::Digest digests_[2];
  int next_ = 0;
  std::unique_ptr<Readers> readers_;
};

// The same frame written to 100 raw sockets by one thread.
class RawFanOut {
 public:
  explicit RawFanOut(std::string frame) : frame_(std::move(frame)) {
    const std::string name = unique_name("raw-fan");
    auto l = platform::listen(name);
    if (!l) fail("listen failed");
    std::vector<platform::LocalStream> readers;
    for (int i = 0; i < fan_out; ++i) {
      auto c = platform::connect(name);
      auto s = l->accept();
      if (!c || !s) fail("raw connect failed");
      readers.push_back(std::move(*c));
      writers_.push_back(std::move(*s));
    }
    readers_ = std::make_unique<Readers>(std::move(readers));
  }

  void change() {
    readers_->reset();
    for (auto& w : writers_) {
      if (!write_all(w, frame_.data(), frame_.size())) fail("raw write failed");
    }
    readers_->wait_all();
  }

 private:
  std::string frame_;
  std::vector<platform::LocalStream> writers_;
  std::unique_ptr<Readers> readers_;
};

HubFanOut& hub_fan_out() {
  static HubFanOut f;
  return f;
}
RawFanOut& raw_fan_out() {
  static RawFanOut f(hub_fan_out().delta_frame());
  return f;
}

void BM_SnapshotThroughServer(benchmark::State& state) {
  for (auto _ : state) {
    if (!server_snapshot(fixture().server)) state.SkipWithError("snapshot failed");
  }
}

void BM_SnapshotRawPingPong(benchmark::State& state) {
  for (auto _ : state) {
    if (!fixture().raw.round_trip()) state.SkipWithError("raw round trip failed");
  }
}

void BM_ChangeTo100Subscribers(benchmark::State& state) {
  for (auto _ : state) hub_fan_out().change();
}

void BM_FrameTo100RawSockets(benchmark::State& state) {
  for (auto _ : state) raw_fan_out().change();
}

BENCHMARK(BM_SnapshotThroughServer)->UseRealTime();
BENCHMARK(BM_SnapshotRawPingPong)->UseRealTime();
BENCHMARK(BM_ChangeTo100Subscribers)->UseRealTime();
BENCHMARK(BM_FrameTo100RawSockets)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::size_t reply_bytes = fixture().raw.reply().size();  // the home comes first
  std::printf("snapshot: reply %zu bytes; delta to each subscriber %zu bytes\n", reply_bytes,
              hub_fan_out().delta_frame().size());
  kav::bench::SecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto ratio = [&](const char* ours, const char* raw) {
    auto o = reporter.seconds.find(ours);
    auto r = reporter.seconds.find(raw);
    if (o == reporter.seconds.end() || r == reporter.seconds.end()) return;
    std::printf("ratio %s / %s: %.2f\n", ours, raw, o->second / r->second);
  };
  ratio("BM_SnapshotThroughServer", "BM_SnapshotRawPingPong");
  ratio("BM_ChangeTo100Subscribers", "BM_FrameTo100RawSockets");

  // The figures to go by: calls of each made in turn, so that drifting load weighs on both alike.
  bool failed = false;
  const auto [raw_snap, server_snap] = kav::bench::alternating_medians(
      2000, [&] { failed |= !fixture().raw.round_trip(); },
      [&] { failed |= !server_snapshot(fixture().server); });
  const auto [raw_snap2, stored_snap] = kav::bench::alternating_medians(
      2000, [&] { failed |= !fixture().raw.round_trip(); },
      [&] { failed |= !server_snapshot(fixture().stored_server); });
  const auto [raw_fan, hub_fan] = kav::bench::alternating_medians(
      500, [&] { raw_fan_out().change(); }, [&] { hub_fan_out().change(); });
  if (failed) fail("alternating runs failed");
  std::printf(
      "alternating snapshots on new connections, medians of 2000 each: raw %.1f us, server %.1f "
      "us, ratio %.2f (target <= 2.0)\n",
      raw_snap * 1e6, server_snap * 1e6, server_snap / raw_snap);
  std::printf(
      "the same without the build (a digest built once), medians of 2000 each: raw %.1f us, "
      "server %.1f us, ratio %.2f\n",
      raw_snap2 * 1e6, stored_snap * 1e6, stored_snap / raw_snap2);
  std::printf(
      "alternating changes to %d readers, medians of 500 each: raw %.1f us, hub %.1f us, ratio "
      "%.2f (target <= 2.0)\n",
      fan_out, raw_fan * 1e6, hub_fan * 1e6, hub_fan / raw_fan);
  return 0;
}
