#!/usr/bin/env bash
# The desktop's media path: start-up of `handle` without --show (against a baseline program, when
# BASELINE names one), and a movie push's time to its text and to its poster on a notification
# server of our own (run by scripts/bench after the default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
echo '```'
/usr/bin/python3 bench/desktop/desktop_bench.py --build-dir build/default ${BASELINE:+--baseline "$BASELINE"}
echo '```'
