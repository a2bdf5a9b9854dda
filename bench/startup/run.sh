#!/usr/bin/env bash
# Start-up of the two extension programs against the shared libraries they load (run by
# scripts/bench after the default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
echo '```'
python3 bench/startup/startup_bench.py --build-dir build/default
echo '```'
