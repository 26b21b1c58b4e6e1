#!/usr/bin/env bash
# Sets up this machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test; the concurrency tests run once more under ThreadSanitizer first, and every fuzz
# target runs briefly on its corpus (a clang build of its own). First, the include direction of
# the agent host's folders is checked.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc)
bash "$here/scripts/check-layout.sh"
bash "$here/scripts/setup.sh"
bash "$here/scripts/setup-test-deps.sh"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"

# Both sanitizer builds keep line tables only (-g1): the sanitizers' stack traces keep their files
# and lines, and compiling and linking write half the debug information of -g.
cmake -S "$here" -B "$here/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DVELTRANE_SANITIZE=thread -DVELTRANE_TEST_FILTER=test_base_async >/dev/null
cmake --build "$here/build/tsan" -j "$jobs" --target built_tests
(cd "$here/build/tsan" && ctest -j "$jobs" --output-on-failure --no-tests=ignore)

JOBS=$jobs bash "$here/scripts/fuzz.sh" all 15

cmake -S "$here" -B "$here/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DVELTRANE_SANITIZE=address,undefined >/dev/null
cmake --build "$here/build/test" -j "$jobs"
cd "$here/build/test"
# Most tests wait on child processes and servers more than they compute: two per core.
ctest -j "$((jobs * 2))" --output-on-failure --timeout 300
