#!/usr/bin/env bash
# End-to-end benchmark of the chat exchange (run by scripts/bench after the default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
echo '```'
python3 bench/chat/session_bench.py --build-dir build/default
echo
python3 bench/chat/https_bench.py --build-dir build/default
echo '```'
