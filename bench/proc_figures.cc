/*
 * Gathers a process's figures through three separate calls, so they may be moments apart.
 */
#include "bench/proc_figures.h"

#include <unistd.h>

#include "tests/support/proc_reads.h"

namespace paddleball::bench {

ProcFigures ReadProcFigures(pid_t pid) {
  ProcFigures figures;
  figures.rss_kib = testing_support::StatusField(pid, "VmRSS");
  figures.threads = testing_support::StatusField(pid, "Threads");
  const long ticks = testing_support::CpuTicks(pid);
  // Here ok stays false, though memory and threads may already be filled in.
  if (ticks < 0) return figures;
  // With 100 ticks a second, 250 ticks give 2.5.
  figures.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  figures.ok = figures.rss_kib >= 0 && figures.threads > 0;
  return figures;
}

}  // namespace paddleball::bench
