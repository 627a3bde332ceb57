// What /proc tells about a running process: resident memory, thread count
// and CPU time used so far.
#ifndef PADDLEBALL_BENCH_PROC_FIGURES_H_
#define PADDLEBALL_BENCH_PROC_FIGURES_H_

#include <sys/types.h>

namespace paddleball::bench {

struct ProcFigures {
  bool ok = false;           // false when the process is gone or unreadable
  long rss_kib = 0;          // VmRSS
  long threads = 0;          // Threads
  double cpu_seconds = 0.0;  // user + system time of all its threads
};

// Reads /proc/`pid`/status and /proc/`pid`/stat.
ProcFigures ReadProcFigures(pid_t pid);

}  // namespace paddleball::bench

#endif  // PADDLEBALL_BENCH_PROC_FIGURES_H_
