#pragma once

// Both ends of a socket benchmark are threads of one process. Left to the scheduler, where those
// threads land decided a round trip's figure more than the code did (a kept connection's ratio
// moved from 0.3 to 11 between runs); on one processor a round trip costs the work of both ends
// and the switches between them, which holds from run to run. Linux only, as the raw sockets are.

#include <sched.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kav::bench {

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Per processor, by number: its idle ticks (idle and waiting on I/O) and all its ticks so far.
struct CpuTicks {
  unsigned long long idle = 0, total = 0;
};

inline std::vector<CpuTicks> cpu_ticks() {
  std::vector<CpuTicks> ticks;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // "cpuN user nice system idle iowait irq softirq steal ...": the line "cpu " sums them all.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] == ' ') continue;
    std::istringstream fields(line.substr(3));
    std::size_t cpu = 0;
    unsigned long long v[8] = {};
    if (!(fields >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7])) continue;
    if (cpu >= ticks.size()) ticks.resize(cpu + 1);
    ticks[cpu].idle = v[3] + v[4];
    for (const auto x : v) ticks[cpu].total += x;
  }
  return ticks;
}

// Pins this thread, and with it every thread it starts after, to the processor that was idlest
// over a short sample among those allowed, and says which. Called first in main, before any
// thread starts. Another process may still land on that processor later: the load average
// printed beside the figures says how likely that was.
inline void run_on_one_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    std::perror("sched_getaffinity: running unpinned, figures move with where threads land");
    return;
  }
  const auto before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const auto after = cpu_ticks();
  int best = -1;
  double best_idle = -1;
  for (std::size_t cpu = 0; cpu < before.size() && cpu < after.size() && cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const auto total = after[cpu].total - before[cpu].total;
    const double idle =
        total == 0 ? 0 : static_cast<double>(after[cpu].idle - before[cpu].idle) / total;
    if (idle > best_idle) {
      best = static_cast<int>(cpu);
      best_idle = idle;
    }
  }
  // No tick counts to choose by: the first allowed processor serves as well.
  for (int cpu = 0; cpu < CPU_SETSIZE && best < 0; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      best = cpu;
      best_idle = 0;
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  if (best >= 0) CPU_SET(best, &one);
  if (best < 0 || ::sched_setaffinity(0, sizeof one, &one) != 0) {
    std::perror("sched_setaffinity: running unpinned, figures move with where threads land");
    return;
  }
  std::printf(
      "both ends on CPU %d, the idlest of %d allowed (%.0f%% idle over 0.25 s); "
      "load average %s\n",
      best, CPU_COUNT(&allowed), best_idle * 100, load_average().c_str());
}

}  // namespace kav::bench
