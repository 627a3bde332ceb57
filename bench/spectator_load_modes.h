// The modes of the spectators' load tool (bench/spectator_load.cc tells
// their command lines). Each returns the program's exit status.
#ifndef PADDLEBALL_BENCH_SPECTATOR_LOAD_MODES_H_
#define PADDLEBALL_BENCH_SPECTATOR_LOAD_MODES_H_

#include "bench/arguments.h"

namespace paddleball::bench::spectators {

int FreePorts(const Arguments& args);          // ports (spectator_load_ports.cc)
int WaitForPorts(const Arguments& args);       // wait (spectator_load_ports.cc)
int WaitForBrokers(const Arguments& args);     // brokers (spectator_load_brokers.cc)
int PrintStreamLeader(const Arguments& args);  // stream-leader (spectator_load_brokers.cc)
int Run(const Arguments& args);                // run (spectator_load_run.cc)

}  // namespace paddleball::bench::spectators

#endif  // PADDLEBALL_BENCH_SPECTATOR_LOAD_MODES_H_
