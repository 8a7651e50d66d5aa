# Sourced by the scripts that configure a tree, so that CI's build and the build-cost measurement are the same build
# and the program's tree is compiled as the test tree is. Callers set -euo pipefail themselves.

# The compiler of the test tree and of the program's: Clang 19 compiles the sanitized tests in about half of GCC 12's
# time and the program at -O3 in about three quarters (957 against 1,304 CPU-seconds), against the same GCC standard
# library, and at -O3 without the false -Wmaybe-uninitialized and -Wstringop-overflow reports GCC 12 prints there.
NOMVEL_TEST_CC=${NOMVEL_TEST_CC:-clang-19}
NOMVEL_TEST_CXX=${NOMVEL_TEST_CXX:-clang++-19}

# The compiler cache leaves the build folder out of its key and names the checkout's files relative to it, so the
# third-party amalgamation, compiled alike in both sanitizer trees, is compiled once, and clones share their entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Precompiled headers are cached only when the cache may leave their defines and time stamps out of its key: the
# headers themselves are still hashed, so a changed header still misses.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

# configure_tree DIR BUILD_TYPE SHARED_DIR [extra cmake arguments...]
configure_tree() {
  local dir=$1 type=$2 shared=$3
  shift 3
  # A tree configured with another compiler cannot be switched in place: start it afresh.
  if [[ -f "$dir/CMakeCache.txt" ]] &&
     ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$NOMVEL_TEST_CXX\$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  CC=$NOMVEL_TEST_CC CXX=$NOMVEL_TEST_CXX cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
    -DNOMVEL_SHARED_DIR="$shared" "$@" >/dev/null
}

# configure_test_build DIR SHARED_DIR [extra cmake arguments...]
configure_test_build() {
  local dir=$1 shared=$2
  shift 2
  configure_tree "$dir" Debug "$shared" -DNOMVEL_SANITIZE=ON "$@"
}

# configure_release_build DIR SHARED_DIR: the program's and the benchmarks' tree.
configure_release_build() {
  configure_tree "$1" Release "$2"
}

# The sanitizers' run-time options of the test runs: leaks are failures, and every sanitizer stops at its first report.
# A freed block waits in a 16 MiB quarantine rather than the default 256 MiB: the store's tests allocate through SQLite
# so much that a large quarantine keeps every allocation on fresh pages, which doubled their CPU time, while 16 MiB
# still holds thousands of blocks for a use after free to hit.
export_sanitizer_options() {
  # The runtimes do not find the symbolizer on their own here ("invalid path to external symbolizer"), and a report
  # from a test binary without names is of little use: it is named for them.
  local symbolizer
  symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
  local named=${symbolizer:+:external_symbolizer_path=$symbolizer}
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=16$named
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1$named
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1$named
}

# The folders whose test binaries the ThreadSanitizer tree builds and runs: the code that starts threads (the
# concurrency ground, the window stand-ins that take posts from other threads, the browser pipe's reader and writer
# threads, the web-view application host's main thread and its resolvers, the engine host's UI-thread tests, the actors and the page assistant's port on the engine's UI thread, the
# storage actor, the closures posted to the web-view host's container windows, the desktop's command admission and
# operation ledger, the program's start-up with its dialogs answered on threads of their own, the provider key store
# waiting on the credential lock and the lead turns' client slots built from many threads, the agent controller's
# fault-site slot and work journal raced from several threads). The store's, the
# engine's, the shell's, the desktop's, the application host's and the browser layer's binaries hold only their
# threaded test files there (THREADED_TESTS in their CMakeLists.txt); the front-end contract starts no threads.
# The tree still compiles every library those binaries link, and the largest of them (the core, the front-end
# contract, the codec, the address parser) start no threads: they are UNTHREADED in their CMakeLists.txt and compile
# here without instrumentation and line tables, except their few files that touch state other threads share (see
# cmake/component.cmake). Chosen over moving the threaded code into smaller libraries, which the threaded tests would
# not link alone anyway (the actors run the store's and the shell's code), and over dropping threaded test files,
# which would drop verdicts: every threaded test still runs here, on instrumented threaded code. It saves about a sixth
# of those libraries' compile time here: most of it is the front end's (parsing and templates), paid in every tree.
NOMVEL_TSAN_FOLDERS=(nomvel-base nomvel-voice nomvel-http nomvel-agentic nomvel-agent-controller nomvel-agent-runtime nomvel-work-composition platform/win32 platform/cdp platform/webview2/chromium platform/host webview-host nomvel-engine nomvel-app nomvel-store desktop)

# The test binary of a component folder: platform/webview2/chromium -> nomvel_platform_webview2_chromium_tests.
tests_target_of() {
  local name=${1//\//_}
  name=${name//-/_}
  [[ $name == nomvel_* ]] || name=nomvel_$name
  echo "${name}_tests"
}

# configure_tsan_tree DIR SHARED_DIR: configures the ThreadSanitizer tree.
configure_tsan_tree() {
  configure_test_build "$1" "$2" -DNOMVEL_SANITIZE=OFF -DNOMVEL_TSAN=ON -DNOMVEL_BENCH=OFF
}

# The targets of the ThreadSanitizer tree: the test binaries of NOMVEL_TSAN_FOLDERS.
tsan_targets() {
  local folder
  for folder in "${NOMVEL_TSAN_FOLDERS[@]}"; do tests_target_of "$folder"; done
}

# tsan_targets_apart DIR: the targets of the configured ThreadSanitizer tree in DIR in two lines: first those that do
# not link the bundled SQLite, then those that do. Both trees compile the amalgamation with the same command, so the
# compiler cache hands the second tree the first one's object, but only once that compile has ended: the tree built
# beside the other takes its own targets that need SQLite only after the rest.
tsan_targets_apart() {
  local dir=$1 target without=() with=()
  for target in $(tsan_targets); do
    if ninja -C "$dir" -t inputs "$target" | grep -q 'sqlite3\.c\.o$'; then with+=("$target"); else without+=("$target"); fi
  done
  echo "${without[*]}"
  echo "${with[*]}"
}

# build_tsan_tree DIR SHARED_DIR JOBS: the ThreadSanitizer tree, with the test binaries of NOMVEL_TSAN_FOLDERS.
build_tsan_tree() {
  local dir=$1 shared=$2 jobs=$3 targets
  mapfile -t targets < <(tsan_targets)
  configure_tsan_tree "$dir" "$shared" && cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
}

# How many compiles the machine's memory holds at once: the job pool of cmake/component.cmake, one per 7 GB.
compile_pool() {
  local pool=$(($(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo) / 7000))
  echo $((pool < 1 ? 1 : pool))
}

# tsan_test_folders DIR: the CTest lines that take the built tests of the ThreadSanitizer tree in DIR (the tree
# registers every component's tests, most of them never built there).
tsan_test_folders() {
  local dir=$1 folder
  for folder in "${NOMVEL_TSAN_FOLDERS[@]}"; do echo "subdirs(\"$dir/$folder\")"; done
}
