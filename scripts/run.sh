#!/usr/bin/env bash
# The main job: sets up this machine, builds the system and runs it.
# Until the camera records, the job is the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
ctest --test-dir build/release -j "$(nproc)" --output-on-failure
