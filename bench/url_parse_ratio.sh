#!/usr/bin/env bash
# URL parse throughput of the library (through url-json --bench) against
# node's URL on the same corpus. Builds nothing: give it a built url-json.
# Each side runs long enough for at least 2 s of timed parsing.
#
#   bench/url_parse_ratio.sh [URL_JSON] [CORPUS]
#     URL_JSON  default build/tools/url-json
#     CORPUS    default tests/url/corpus/inputs.jsonl
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-"$root/build/tools/url-json"}
corpus=${2:-"$root/tests/url/corpus/inputs.jsonl"}
min_seconds=2

if [[ ! -x "$tool" ]]; then
  echo "url_parse_ratio: no url-json at $tool (build the url-json target first)" >&2
  exit 2
fi

field() {  # field NAME JSON
  node -e 'process.stdout.write(String(JSON.parse(process.argv[2])[process.argv[1]]))' "$1" "$2"
}

# Runs COMMAND ITER with ITER grown from a short probe until the timed part
# lasts at least min_seconds; prints the last result.
run_long_enough() {  # run_long_enough COMMAND...
  local iterations=3 result seconds
  while :; do
    result=$("$@" "$iterations")
    seconds=$(field seconds "$result")
    if node -e 'process.exit(Number(process.argv[1]) >= Number(process.argv[2]) ? 0 : 1)' \
      "$seconds" "$min_seconds"; then
      break
    fi
    iterations=$(node -e 'const [i, s, t] = process.argv.slice(1).map(Number);
      process.stdout.write(String(Math.ceil(i * 1.25 * t / Math.max(s, 1e-3))))' \
      "$iterations" "$seconds" "$min_seconds")
  done
  echo "$result"
}

ours_cmd=("$tool" --bench "$corpus")
node_cmd=(node "$root/bench/url_node.mjs" "$corpus")

ours=$(run_long_enough "${ours_cmd[@]}")
theirs=$(run_long_enough "${node_cmd[@]}")

ours_ups=$(field urls_per_second "$ours")
node_ups=$(field urls_per_second "$theirs")
echo "corpus: $corpus ($(field inputs "$ours") cases)"
echo "ours (url-json --bench): $ours_ups URLs/s over $(field seconds "$ours") s, $(field parsed "$ours") cases parse"
echo "node $(node --version) (new URL): $node_ups URLs/s over $(field seconds "$theirs") s, $(field parsed "$theirs") cases parse"
node -e 'console.log("ratio ours/node: " + (Number(process.argv[1]) / Number(process.argv[2])).toFixed(3))' \
  "$ours_ups" "$node_ups"
