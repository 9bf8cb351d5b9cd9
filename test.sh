#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, and runs every test: once in a plain
# build and once under AddressSanitizer and UndefinedBehaviorSanitizer; then
# the tests that hand works to the worker thread, and the pass's, under
# ThreadSanitizer (CTest's label threads, in build-tsan/, which builds only
# them). Every build's tests run whatever the others found; the script
# fails at the end if any failed. It ends with what each build's tests
# skipped, and why (tests/skips.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc)
failed=()

"$here/scripts/setup.sh" "$here/build" -DBUILD_TESTING=ON

# The code keeps the layout of .clang-format.
if command -v clang-format >/dev/null; then
    (cd "$here" && find app bench platform tests transfer window -name '*.cpp' -o -name '*.h' |
        sort | xargs clang-format --dry-run --Werror) || failed+=("the layout of .clang-format")
fi

# Runs a build's tests (CTest's options after the folder); CTest's own
# output is kept beside its log.
run_tests() {
    local build=$1
    shift
    (cd "$build" && ctest --output-on-failure --parallel "$jobs" "$@") 2>&1 | tee "$build/Testing/ctest-output.txt"
    return "${PIPESTATUS[0]}"
}

mkdir -p "$here/build/Testing"
run_tests "$here/build" || failed+=("the tests of build/")
# How long each scenario of the real-kernel suite took.
grep -ho 'TestRealKernel::.* time: .*' "$here/build/Testing/Temporary/LastTest.log" | sed 's/^.* time: /real kernel: /' || true

if "$here/scripts/setup.sh" "$here/build-asan" -DBUILD_TESTING=ON -DOSTRIVEL_SANITIZE=ON; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export LSAN_OPTIONS=suppressions="$here/tests/lsan.supp"
    mkdir -p "$here/build-asan/Testing"
    run_tests "$here/build-asan" || failed+=("the tests of build-asan/")
else
    failed+=("the sanitizer build")
fi

# The packages are in place from the first build: configured here, and only
# the tests it runs built.
tsan_started=$SECONDS
if cmake -S "$here" -B "$here/build-tsan" -DBUILD_TESTING=ON -DOSTRIVEL_TSAN=ON >/dev/null &&
    cmake --build "$here/build-tsan" --parallel "$jobs" --target thread_tests; then
    tsan_built=$SECONDS
    mkdir -p "$here/build-tsan/Testing"
    run_tests "$here/build-tsan" -L threads || failed+=("the tests of build-tsan/")
    echo "ThreadSanitizer: built in $((tsan_built - tsan_started)) s, tests run in $((SECONDS - tsan_built)) s"
else
    failed+=("the ThreadSanitizer build")
fi

echo
echo "Skipped (Qt Test's SKIP lines in each build's Testing/Temporary/LastTest.log):"
"$here/tests/skips.sh" "$here/build" "$here/build/Testing/ctest-output.txt"
"$here/tests/skips.sh" "$here/build-asan" "$here/build-asan/Testing/ctest-output.txt"
"$here/tests/skips.sh" "$here/build-tsan" "$here/build-tsan/Testing/ctest-output.txt"
if ((${#failed[@]})); then
    printf 'FAILED: %s\n' "${failed[@]}"
    exit 1
fi
echo "All tests passed in every build."
