#!/usr/bin/env bash
# Runs every benchmark binary of a build (default build-bench) and prints its
# table. Extra arguments go to each binary (e.g. --benchmark_filter=Pack).
set -euo pipefail
build=${1:-build-bench}
shift || true
status=0
found=0
# Runs one benchmark; a failed one is named and fails the whole run.
run_one() {  # name command...
  local name=$1
  shift
  echo "== $name"
  "$@" || { echo "run: $name failed" >&2; status=1; }
}
for bin in "$build"/bench/*_bench; do
  [ -x "$bin" ] || continue
  found=1
  run_one "$(basename "$bin")" "$bin" "$@"
done
# HTTP load against the Release binary, next to nginx serving the same bytes.
if [ -x "$build/quayside" ]; then
  found=1
  run_one http_bench "$(dirname "$0")/http_bench.sh" "$build"
  # git clone and push against the binary, next to git http-backend.
  run_one git_bench "$(dirname "$0")/git_bench.sh" "$build"
  # The memory writes leave behind, and large bodies from unknown callers.
  run_one write_memory python3 "$(dirname "$0")/write_memory.py" "$build/quayside"
  run_one hostile_bodies python3 "$(dirname "$0")/hostile_bodies.py" "$build/quayside"
  # Pushes that send 255 MiB and stall: what they hold, what a GET waits.
  run_one stalled_pushes python3 "$(dirname "$0")/stalled_pushes.py" "$build/quayside"
  # Chunk framing, head-only declarations, a long drain and a burst under an address-space limit.
  run_one front_door python3 "$(dirname "$0")/front_door.py" "$build/quayside"
  # 40 readers of 39.5 MB lists that read a byte a second: what their answers hold, what a GET waits.
  run_one slow_readers python3 "$(dirname "$0")/slow_readers.py" "$build/quayside"
  # Pushes of many commits over few distinct blobs: the lock and memory they hold.
  run_one push_cost python3 "$(dirname "$0")/push_cost.py" "$build/quayside"
  # Storms of mixed requests under a low address-space limit: alive, nothing acknowledged lost.
  run_one oom_storm python3 "$(dirname "$0")/oom_storm.py" "$build/quayside"
  # A storm beside an idle keep-alive client under ulimit -v 250000: reads and a reset answer after it.
  run_one oom_storm_held python3 "$(dirname "$0")/oom_storm.py" "$build/quayside" held
  # One caller's 40 slow readers (a stranger's, the owner's): what the owner's list and write wait.
  run_one slow_callers python3 "$(dirname "$0")/slow_callers.py" "$build/quayside"
  # A 40,000-commit push: memory after a reset, and a stop during it.
  run_one push_life python3 "$(dirname "$0")/push_life.py" "$build/quayside"
  # 900 small GraphQL documents at once: the memory they raise and leave.
  run_one graphql_burst python3 "$(dirname "$0")/graphql_burst.py" "$build/quayside"
  # GraphQL documents under a network delay, and small ones beside re-posted 16 MB and 249 KB ones.
  run_one graphql_turns python3 "$(dirname "$0")/graphql_turns.py" "$build/quayside"
  # What one GraphQL document costs, and what a GET waits behind it.
  run_one graphql_cost python3 "$(dirname "$0")/graphql_cost.py" "$build/quayside"
  # A document that reaches the same lists again through their rows' repository, beside the same rows side by side.
  run_one graphql_chain python3 "$(dirname "$0")/graphql_chain.py" "$build/quayside"
  # The resident memory one and eight nine-level GraphQL chains (12.7 MB answers) leave behind.
  run_one chain_memory python3 "$(dirname "$0")/chain_memory.py" "$build/quayside"
  # Large answers asked now and then rather than back to back, and the memory answers and bodies leave.
  run_one spaced_answers python3 "$(dirname "$0")/spaced_answers.py" "$build/quayside"
  # One pull request's read as the comments grow, and issue creation as the issues grow.
  run_one counts_world python3 "$(dirname "$0")/counts_world.py" "$build/quayside"
  # Lists, pages, counts and review summaries after a write, as #41's comments and #42's reviews grow.
  run_one grown_reads python3 "$(dirname "$0")/grown_reads.py" "$build/quayside"
  # A review comment's reads, and its reactions counted, beside others' reactions.
  run_one review_reaction_reads python3 "$(dirname "$0")/review_reaction_reads.py" "$build/quayside"
  # What the work budget admits on grown worlds, and a GET beside it.
  run_one budget_repro python3 "$(dirname "$0")/budget_repro.py" "$build/quayside"
  # Reads that walk long lists (rollups, cursor slices, commit walks) on grown worlds.
  run_one walks_repro python3 "$(dirname "$0")/walks_repro.py" "$build/quayside"
  # Issues whose bodies are 16 MB arrays, and the list of sixty of them.
  run_one stored_values python3 "$(dirname "$0")/stored_values.py" "$build/quayside"
  # 200 issues whose bodies hold far more in memory than their text: what is kept, what it holds.
  run_one stored_values_deep python3 "$(dirname "$0")/stored_values.py" "$build/quayside" deep
  # A GET beside one and eight 39.5 MB lists: reads are made into bytes after the lock.
  run_one lock_reads python3 "$(dirname "$0")/lock_reads.py" "$build/quayside"
  # 16 MB bodies of 8 M numbers re-posted to REST, GraphQL and the control plane; six GraphQL bodies under a delay.
  run_one decoded_bodies python3 "$(dirname "$0")/decoded_bodies.py" "$build/quayside"
  # 26.4 MB lists read 8 and 16 at once, a reset and a stop after 80,000 commits, a stranger's 10.2 MB error answers beside a GET, memory after wrk.
  run_one caller_turns python3 "$(dirname "$0")/caller_turns.py" "$build/quayside"
  # Other users' and the owner's small reads beside held 10.2 MB error answers, slow 26.4 MB lists and held GraphQL reads.
  run_one answer_room python3 "$(dirname "$0")/answer_room.py" "$build/quayside"
  # Printed event lines against acknowledged comments beside large answers, and GET pulls/41's rate per event scope.
  run_one event_lines python3 "$(dirname "$0")/event_lines.py" "$build/quayside"
  # Clients that give up large reads at 80 a second, one caller under two spellings, a stranger's 16 MiB documents.
  run_one gone_clients python3 "$(dirname "$0")/gone_clients.py" "$build/quayside"
  # Who pays at the connection cap (a stranger's made-up names, a full cap of silent or fast connections, honest pools), a caller's next request after a whole answer, and half-closed small reads.
  run_one connection_cap python3 "$(dirname "$0")/connection_cap.py" "$build/quayside"
fi
[ "$found" = 1 ] || { echo "no benchmarks in $build/bench" >&2; exit 1; }
exit $status
