// The spectators' load tool of `make bench`: thousands of MQTT subscribers
// of the published game states, and the two players whose moves they watch,
// all in one process so that one clock times a move from its command line to
// the last spectator that sees it. Figures go out as "key value" lines on
// standard output, notes to standard error. Every mode is bounded in time.
//
//   spectator_load ports N
//       prints "ports P1 P2 ... PN": N loopback ports that were free a moment
//       ago (for the brokers' listeners).
//   spectator_load wait --ports A,B [--timeout S]
//       waits until every port accepts a connection; exits 1 on time-out.
//   spectator_load brokers --ports A,B [--timeout S]
//       waits until an MQTT broker on every port accepts a session (CONNECT
//       answered by a CONNACK that accepts it); exits 1 on time-out.
//   spectator_load stream-leader --ports A,B [--stream $MQTT_rmsgs] [--timeout S]
//       prints "leader NAME": the server that leads the JetStream stream, as
//       the first nats-server monitoring port (/jsz) that knows it says;
//       exits 1 on time-out.
//   spectator_load run --player-port P [--topic paddleball]
//                      [--mqtt-ports A,B] [--ws-ports C,D] [--spectators N]
//                      [--ws-spectators W] [--moves-per-s 60] [--seconds 20]
//                      [--threads 2] [--connect-timeout 240] [--server-pid PID]
//                      [--viewers V --viewer-port Q] [--tail 1] [--tail-max 20]
//                      [--broker-pids A,B,C] [--kill-pid PID [--kill-after S]]
//       connects N spectators, each its own connection, taking the ports of
//       the lists in turn (the first W of them over WebSocket, path /mqtt,
//       subprotocol "mqtt", the rest over TCP); each subscribes to
//       "<topic>/state" and reads the retained state. Then two players send
//       their moves for --seconds (red and green, each --moves-per-s a
//       second, each move a position no state showed before); the spectators
//       read on for --tail seconds, and until each saw both last moves (at
//       most --tail-max seconds: tail_s tells how long).
//       Figures: spectators (subscribed), ws_spectators, states_published
//       (from the first state that shows a move to the first that shows both
//       last moves), delivered_share (states the spectators got / states
//       published times spectators), delivered_min_share (the worst
//       spectator), delivered_missing (the states they missed together),
//       moves, moves_seen_by_all, spectators_failed (at the start or later),
//       latency_p50_ms and latency_p99_ms (a move's command line sent -> the
//       last spectator sees that position or a later one; left out when that
//       rank is a move some spectator never saw), connect_s; with --server-pid
//       server_cpu_per_s (its utime + stime per second of the moves), with
//       --broker-pids broker_cpu_per_s (theirs together), and this tool's
//       own as load_cpu_per_s; with
//       V viewers of the ball's position stream reading flat out meanwhile,
//       viewer_lines_per_s; threads (--threads); gap_p50_ms, gap_p99_ms and
//       gap_max_ms (each spectator's longest wait between two states, from
//       its first of the run to the one that showed it both last moves, or
//       to the end of reading). With --kill-pid that process gets SIGKILL
//       --kill-after seconds into the moves (default: half-way), and
//       killed_after_s, after_gap_states and after_gap_delivered_share,
//       _min_share and _missing count the states from the end of the gap
//       on: the state whose first arrival came the longest after the one
//       before it, among those that came after the kill.
//
// The modes live in files of their own (spectator_load_modes.h says which);
// what they share, in spectator_load_shared.h.
#include <iostream>

#include "bench/arguments.h"
#include "bench/spectator_load_modes.h"

int main(int argc, char** argv) {
  namespace spectators = paddleball::bench::spectators;
  const paddleball::bench::Arguments args = paddleball::bench::ParseArguments(argc, argv);
  if (args.mode == "ports") return spectators::FreePorts(args);
  if (args.mode == "wait") return spectators::WaitForPorts(args);
  if (args.mode == "brokers") return spectators::WaitForBrokers(args);
  if (args.mode == "run") return spectators::Run(args);
  if (args.mode == "stream-leader") return spectators::PrintStreamLeader(args);
  std::cerr << "usage: spectator_load ports|wait|brokers|stream-leader|run [options]\n";
  return 2;
}
