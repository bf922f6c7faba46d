#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine.
#   ./build.sh test       install what is missing, build, run the test suite
#   ./build.sh sanitize   the same in build-asan/ with AddressSanitizer and UBSan
#                         ("sanitize clang": built with clang++ in build-asan-clang/)
#   ./build.sh tsan       the threaded tests (platform, model, engine, C interface)
#                         in build-tsan/ with ThreadSanitizer
#   ./build.sh clang      install, build and run the suite in build-clang/ with clang++
#   ./build.sh bench      build (Release, in build-bench/) and run the benchmarks
#   ./build.sh run        build, then run KolvanTamber against the stand-ins in build/demo/
# test, sanitize and tsan (the builds of .ci/run) treat compiler warnings as
# errors (KOLVAN_WERROR).
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  cmake g++ clang make pkg-config ca-certificates
  libxml2-dev libxslt1-dev libssl-dev zlib1g-dev libminizip-dev uuid-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tzdata python3 openssl xsltproc libxml2-utils zip unzip tinyproxy locales
  qt6-base-dev libxcb1-dev xvfb xauth fonts-dejavu-core
)

need_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

jobs=$(nproc 2>/dev/null || echo 4)

configure_build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$jobs"
}

run_tests() { # dir
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 300
}

cmd=${1:-test}
case "$cmd" in
  test)
    need_packages
    configure_build build -DKOLVAN_WERROR=ON
    run_tests build
    ;;
  sanitize)
    # ./build.sh sanitize [clang]: with "clang" the instrumented build is made
    # with clang++ (CI does so: one build checks both the sanitizers and clang).
    need_packages
    if [ "${2:-}" = clang ]; then
      configure_build build-asan-clang -DKOLVAN_SANITIZE=ON -DKOLVAN_BENCH=OFF -DKOLVAN_WERROR=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
      asan_dir=build-asan-clang
    else
      configure_build build-asan -DKOLVAN_SANITIZE=ON -DKOLVAN_BENCH=OFF -DKOLVAN_WERROR=ON
      asan_dir=build-asan
    fi
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_tests "$asan_dir"
    ;;
  tsan)
    need_packages
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVAN_TSAN=ON -DKOLVAN_BENCH=OFF \
      -DKOLVAN_WERROR=ON
    # Only the programs of the threaded tests are built (and run, by label).
    cmake --build build-tsan -j "$jobs" --target kolvan_threaded_tests
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
      ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 \
        -L 'platform|model|engine|macosx'
    ;;
  clang)
    need_packages
    configure_build build-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    run_tests build-clang
    ;;
  bench)
    # Optimised, in a folder of its own (build/ stays as it is); only the
    # benchmarks and what they need are built.
    need_packages
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKOLVAN_BENCH=ON
    cmake --build build-bench -j "$jobs" --target kolvan_benchmarks
    for b in build-bench/bench/bench_*; do [ -x "$b" ] && "$b"; done
    ;;
  run)
    # ./build.sh run: builds what is missing, then runs KolvanTamber against
    # the stand-in HIN client and Trust Center in a fresh build/demo/ (under
    # xvfb-run, with a screenshot, when there is no display).
    need_packages
    configure_build build
    python3 app/demo/run_demo.py --build build --folder build/demo
    ;;
  *)
    echo "usage: $0 test|sanitize [clang]|tsan|clang|bench|run" >&2
    exit 2
    ;;
esac
