# One static library per component folder: include/ is public, src/ (recursively) is the implementation,
# tests/*.cpp become one GoogleTest binary (one CTest entry) and bench/*.cpp one benchmark binary each.
set(NOMVEL_WARNINGS -Wall -Wextra)
set(NOMVEL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Precompiled headers: the standard headers nearly every file includes, GoogleTest for the test binaries and Google
# Benchmark for the benchmarks. Each set is compiled once per tree, by a small target of its own (nomvel_pch_<kind>),
# and every target of that kind reuses it (nomvel_use_pch): a copy per target compiled the same headers with the same
# flags some fifty times a tree. Clang refuses a precompiled header built with other language or sanitizer flags,
# so each set of flags has its kind: libraries, test binaries, benchmarks (uninstrumented in a sanitizer tree) and,
# in the ThreadSanitizer tree, the uninstrumented libraries. A target may add definitions of its own (Clang defines
# them after the precompiled headers), so no definition that the standard headers or GoogleTest read (_GLIBCXX_*,
# GTEST_*) may be given to one target only: it belongs to the whole tree.
# GLib's flags (through pkg-config) compile some targets with -pthread, which Clang also records in a precompiled
# header: the whole tree compiles with it (it only defines _REENTRANT on this system), so that every target can share
# its kind's header.
option(NOMVEL_PCH "Precompile the common standard and test headers" ON)
if(NOMVEL_PCH)
  add_compile_options(-pthread)
endif()
set(NOMVEL_PCH_STD <algorithm> <array> <cstddef> <cstdint> <expected> <functional> <limits> <map> <memory>
    <optional> <set> <span> <string> <string_view> <utility> <variant> <vector>)
set(NOMVEL_PCH_TEST ${NOMVEL_PCH_STD} <gtest/gtest.h> <gmock/gmock.h>)

# Under Clang the precompiled header is compiled from a file that holds only its #include lines, kept outside the
# checkout and the build folder (NOMVEL_PCH_HEADERS_DIR) and named after its text. Clang writes the absolute path of
# that file into the precompiled header, and the compiler cache hashes the header's bytes into the key of every
# compile that reads it: compiled from a file in the build folder (as CMake's own precompiled headers are), each
# clone's header named its own folder, and no compile of another clone of the same commit was ever found in the cache.
# The header itself stays in the build folder, where the cache names it relative to the checkout. GCC keeps CMake's
# precompiled headers.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
    set(nomvel_pch_headers_default "$ENV{XDG_CACHE_HOME}/nomvel-pch")
  elseif(DEFINED ENV{HOME} AND IS_ABSOLUTE "$ENV{HOME}")
    set(nomvel_pch_headers_default "$ENV{HOME}/.cache/nomvel-pch")
  else()
    set(nomvel_pch_headers_default "${CMAKE_BINARY_DIR}/pch")
  endif()
  set(NOMVEL_PCH_HEADERS_DIR "${nomvel_pch_headers_default}" CACHE PATH
      "Folder shared by all checkouts for the files the precompiled headers are compiled from")
endif()

# nomvel_pch_owner(KIND HEADERS... [OPTIONS options...] [LINK targets...]): the target that compiles one kind's
# precompiled header, from an empty source file (GCC) or from the shared file of its #include lines (Clang).
function(nomvel_pch_owner kind)
  cmake_parse_arguments(ARG "" "" "HEADERS;OPTIONS;LINK" ${ARGN})
  set(owner nomvel_pch_${kind})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(source ${CMAKE_BINARY_DIR}/pch/${kind}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Compiles the precompiled header of the ${kind} targets.\n")
    add_library(${owner} OBJECT ${source})
    target_compile_options(${owner} PRIVATE ${NOMVEL_WARNINGS} ${ARG_OPTIONS})
    target_link_libraries(${owner} PRIVATE ${ARG_LINK})
    target_precompile_headers(${owner} PRIVATE ${ARG_HEADERS})
    return()
  endif()
  set(text "// The headers of a precompiled header of the nomvel build.\n")
  foreach(header IN LISTS ARG_HEADERS)
    string(APPEND text "#include ${header}\n")
  endforeach()
  string(SHA256 key "${text}")
  string(SUBSTRING ${key} 0 20 key)
  # The build folder's copy is written at configure time; the shared one at build time, and again whenever it is
  # missing, atomically (two checkouts may build at once) and only when its text differs, so that its time stamp,
  # which every compile that reads the header depends on, stays put.
  set(local ${CMAKE_BINARY_DIR}/pch/${key}.cpp)
  set(shared ${NOMVEL_PCH_HEADERS_DIR}/${key}.cpp)
  file(CONFIGURE OUTPUT ${local} CONTENT "${text}")
  get_property(published GLOBAL PROPERTY nomvel_pch_published)
  if(NOT key IN_LIST published)
    set_property(GLOBAL APPEND PROPERTY nomvel_pch_published ${key})
    add_custom_command(OUTPUT ${shared}
                       COMMAND ${CMAKE_COMMAND} -DFROM=${local} -DTO=${shared} -P ${NOMVEL_CMAKE_DIR}/publish-file.cmake
                       DEPENDS ${local} ${NOMVEL_CMAKE_DIR}/publish-file.cmake VERBATIM)
    add_custom_target(nomvel_pch_header_${key} DEPENDS ${shared})
  endif()
  add_library(${owner} OBJECT ${shared})
  add_dependencies(${owner} nomvel_pch_header_${key})
  target_compile_options(${owner} PRIVATE ${NOMVEL_WARNINGS} ${ARG_OPTIONS} "SHELL:-Xclang -emit-pch")
  target_link_libraries(${owner} PRIVATE ${ARG_LINK})
  # What the targets that read the header wait for: a target's compiles do not wait for an object library's.
  add_custom_target(${owner}_ready DEPENDS $<TARGET_OBJECTS:${owner}>)
endfunction()

# The test binaries' own files compile without line tables in the sanitizer trees: a failing expectation names its
# file and line itself, a sanitizer's report still names the test's functions, and the frames of the code under test
# keep their lines. It saves a sixth of each test file's compile time.
set(NOMVEL_TEST_OPTIONS)
if(NOMVEL_SANITIZE OR NOMVEL_TSAN)
  set(NOMVEL_TEST_OPTIONS -g0)
endif()

if(NOMVEL_PCH)
  nomvel_pch_owner(library HEADERS ${NOMVEL_PCH_STD})
  if(NOMVEL_TSAN)
    nomvel_pch_owner(unthreaded_library HEADERS ${NOMVEL_PCH_STD} OPTIONS -fno-sanitize=thread -g0)
  endif()
  if(NOMVEL_TESTS)
    nomvel_pch_owner(test HEADERS ${NOMVEL_PCH_TEST} OPTIONS ${NOMVEL_TEST_OPTIONS} LINK GTest::gtest GTest::gmock)
  endif()
  if(NOMVEL_BENCH)
    if(NOMVEL_SANITIZE OR NOMVEL_TSAN)
      set(bench_options -fno-sanitize=all -g0)
    endif()
    nomvel_pch_owner(bench HEADERS ${NOMVEL_PCH_STD} <benchmark/benchmark.h> OPTIONS ${bench_options}
                     LINK benchmark::benchmark)
  endif()
endif()

# nomvel_use_pch(TARGET KIND): the target compiles with the precompiled header of its kind (library,
# unthreaded_library, test, bench); it must have that kind's flags.
function(nomvel_use_pch target kind)
  if(NOT NOMVEL_PCH)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # -include-pch is a path option: the compiler cache names the header relative to the checkout.
    target_compile_options(${target} PRIVATE "SHELL:-Winvalid-pch -include-pch $<TARGET_OBJECTS:nomvel_pch_${kind}>")
    add_dependencies(${target} nomvel_pch_${kind}_ready)
  else()
    target_precompile_headers(${target} REUSE_FROM nomvel_pch_${kind})
  endif()
endfunction()

# Unity build: a component's sources, and its tests, compile in batches of about NOMVEL_UNITY_BYTES of source each,
# so the inline code and templates that several files use (the large variants above all) are parsed, instantiated
# and generated once per batch rather than once per file. The batches are cut by size rather than by count: memory
# and time grow with what a batch holds, and the test files are on average half as large again as the sources.
# On the core library and its tests, batches of about 400 kB took two fifths less CPU time than batches of sixteen
# files, and batches of about 800 kB a fifth less again. At about 1.6 MB most components' sources, and their tests,
# are one batch each: the second batch of a component mostly repeated the first one's headers, templates and inline
# code (the store library's two batches took 79 CPU-seconds, one batch 63), at up to about 7 GB of memory per
# compile (the job pool below bounds how many run at once). A file's own helpers therefore live in a namespace
# named after the file (tests), or carry names that no other file of the component uses (sources); a clash shows as
# a compile error in the batch.
# Set NOMVEL_UNITY=OFF to compile file by file, or a smaller NOMVEL_UNITY_BYTES where memory is short.
option(NOMVEL_UNITY "Compile each component's sources and tests in batches" ON)
set(NOMVEL_UNITY_BYTES 1600000 CACHE STRING "Bytes of source per unity batch")

# nomvel_unity(TARGET [BYTES]): TARGET's C++ sources compile in unity batches of about BYTES (or NOMVEL_UNITY_BYTES
# when that is smaller), in the order of its source list. Files marked SKIP_UNITY_BUILD_INCLUSION still compile
# alone, and so does every file that includes Xlib's, GLib's or GTK's headers: their macros (None, Status, Bool,
# Success; TRUE, FALSE) would break the files after it in a batch.
function(nomvel_unity target)
  if(NOT NOMVEL_UNITY)
    return()
  endif()
  set(batch_bytes ${NOMVEL_UNITY_BYTES})
  if(ARGC GREATER 1 AND ARGV1 LESS batch_bytes)
    set(batch_bytes ${ARGV1})
  endif()
  # The batches are cut once the folder's CMakeLists.txt has ended: it may still add sources or mark some to compile
  # alone.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL nomvel_unity_batches [[${target}]] [[${batch_bytes}]])")
endfunction()

function(nomvel_unity_batches target batch_bytes)
  get_target_property(sources ${target} SOURCES)
  set(group 0)
  set(bytes 0)
  set(groups)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(alone ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(alone)
      continue()
    endif()
    if(IS_ABSOLUTE ${source})
      set(path ${source})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
    file(STRINGS ${path} xlib REGEX "^#include <(X11/|gio/|glib|gtk/|gdk/)" LIMIT_COUNT 1)
    if(xlib)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    file(SIZE ${path} size)
    if(bytes GREATER 0 AND bytes GREATER_EQUAL batch_bytes)
      math(EXPR group "${group} + 1")
      set(bytes 0)
    endif()
    math(EXPR bytes "${bytes} + ${size}")
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(batch_${group})
    endif()
    list(APPEND batch_${group} ${path})
    set_source_files_properties(${source} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  # The batches are files of this function's own rather than CMake's unity build, whose batches name their files by
  # absolute path: the compiler cache hashes a batch's text, so a batch naming its checkout missed the cache in every
  # other checkout of the same commit. These name their files relative to the batch.
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/unity)
  foreach(group IN LISTS groups)
    set(text "// A unity batch of ${target}, written by cmake/component.cmake.\n")
    foreach(path IN LISTS batch_${group})
      file(RELATIVE_PATH relative ${folder} ${path})
      string(APPEND text "#include \"${relative}\"\n")
    endforeach()
    set(batch ${folder}/${target}_${group}.cpp)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${text}")
    target_sources(${target} PRIVATE ${batch})
  endforeach()
endfunction()

# nomvel_test_paths(TARGET NAME=PATH...): the paths of this checkout and build that TARGET's tests read (its source
# folder, the shared test data, programs it starts), as constants declared in "nomvel_test_paths.hpp" under NAME and
# defined in a file compiled on its own. As definitions on the command line, or text in a header the tests include,
# they made every test batch of another checkout of the same commit a compiler-cache miss. PATH may hold generator
# expressions ($<TARGET_FILE:...>).
function(nomvel_test_paths target)
  set(declarations)
  set(definitions)
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "=" at)
    string(SUBSTRING "${pair}" 0 ${at} name)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${pair}" ${at} -1 path)
    string(TOLOWER ${name} constant)
    string(APPEND declarations "extern const char ${constant}[];\n#define ${name} ${constant}\n")
    string(APPEND definitions "extern const char ${constant}[] = \"${path}\";\n")
  endforeach()
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths)
  file(GENERATE OUTPUT ${folder}/nomvel_test_paths.hpp CONTENT "#pragma once\n${declarations}")
  file(GENERATE OUTPUT ${folder}/nomvel_test_paths.cpp CONTENT "#include \"nomvel_test_paths.hpp\"\n${definitions}")
  set_source_files_properties(${folder}/nomvel_test_paths.cpp PROPERTIES GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${folder}/nomvel_test_paths.cpp)
  target_include_directories(${target} PRIVATE ${folder})
endfunction()

# Compiles run in a pool bounded by memory as well as by the job count: a sanitized batch takes up to about 7 GB
# while it compiles, and a machine with many cores and little memory would otherwise run out of it.
# A tree compiled file by file (NOMVEL_UNITY=OFF) takes far less per compile: NOMVEL_COMPILE_MB says how much.
set(NOMVEL_COMPILE_MB 7000 CACHE STRING "Memory in MB one compile is assumed to take, for the compile job pool")
cmake_host_system_information(RESULT nomvel_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR nomvel_compile_jobs "${nomvel_memory_mb} / ${NOMVEL_COMPILE_MB}")
if(nomvel_compile_jobs LESS 1)
  set(nomvel_compile_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS nomvel_compile=${nomvel_compile_jobs})
set(CMAKE_JOB_POOL_COMPILE nomvel_compile)

# What marks a source file as touching state that several threads share: atomics, locks, threads, and shared
# ownership (whose reference counts are the synchronisation between the threads that hold one).
set(NOMVEL_SHARED_STATE_PATTERN
    "std::(atomic|mutex|shared_mutex|condition_variable|thread|jthread|shared_ptr|weak_ptr|make_shared)|Shared[A-Z]")

# nomvel_fuzz_target(TARGET SOURCE LIBRARY): one libFuzzer program over a component's library. With NOMVEL_FUZZ it is
# the fuzzer (its targets are named fuzz_*, which scripts/fuzz finds and runs, starting from the seeds); in the
# AddressSanitizer test tree it is TARGET_replay, a test that runs every seed of fuzz/corpus/TARGET once, so that a
# known input that regresses fails the tests. A target's dictionary, where its format has one, is fuzz/TARGET.dict.
function(nomvel_fuzz_target target source library)
  if(NOMVEL_FUZZ)
    add_executable(${target} ${source})
    target_compile_options(${target} PRIVATE ${NOMVEL_WARNINGS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE ${library})
  elseif(NOMVEL_TESTS AND NOMVEL_SANITIZE AND NOT NOMVEL_TSAN)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target})
    if(NOT IS_DIRECTORY ${corpus})
      message(FATAL_ERROR "${target} has no seeds: add them under ${corpus}")
    endif()
    add_executable(${target}_replay ${source} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_compile_options(${target}_replay PRIVATE ${NOMVEL_WARNINGS})
    target_link_libraries(${target}_replay PRIVATE ${library})
    add_test(NAME ${target}_replay COMMAND ${target}_replay ${corpus})
    set_tests_properties(${target}_replay PROPERTIES LABELS "asan;fuzz" ENVIRONMENT
                         "NOMVEL_SHARED_DIR=${NOMVEL_SHARED_DIR}")
  endif()
endfunction()

function(nomvel_component name)
  cmake_parse_arguments(ARG "UNTHREADED" "TEST_SHARDS;TEST_COST;UNITY_BYTES"
                        "DEPS;PRIVATE_DEPS;TEST_DEPS;BENCH_DEPS;THREADED_TESTS;SHARED_STATE_SOURCES;TEST_PATHS" ${ARGN})
  set(target nomvel_${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  # An UNTHREADED library starts no threads and its code runs on whichever thread calls it. The ThreadSanitizer
  # tree (which compiles it only because threaded tests link it) compiles it without instrumentation and line
  # tables: ThreadSanitizer tolerates uninstrumented code, and the synchronisation it must see is in the threaded
  # libraries' instrumented code and in its interceptors (locks, thread starts, allocation, static initialisation).
  # The exceptions are the files that touch shared state (SHARED_STATE_SOURCES, checked against the pattern above
  # so that a new one cannot be missed): an atomic or a reference count changed out of its sight would hide an
  # ordering between threads and show as a false race. They compile instrumented in a batch of their own.
  set(shared_state)
  if(NOMVEL_TSAN AND ARG_UNTHREADED)
    foreach(source IN LISTS sources)
      file(STRINGS ${source} marks REGEX "${NOMVEL_SHARED_STATE_PATTERN}" LIMIT_COUNT 1)
      file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR}/src ${source})
      if(marks AND NOT relative IN_LIST ARG_SHARED_STATE_SOURCES)
        message(FATAL_ERROR "${source} touches state shared between threads: add it to SHARED_STATE_SOURCES")
      endif()
    endforeach()
    list(TRANSFORM ARG_SHARED_STATE_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/ OUTPUT_VARIABLE shared_state)
    foreach(source IN LISTS shared_state)
      if(NOT EXISTS ${source})
        message(FATAL_ERROR "SHARED_STATE_SOURCES names ${source}, which does not exist")
      endif()
    endforeach()
    list(REMOVE_ITEM sources ${shared_state})
  endif()
  add_library(${target} STATIC ${sources})
  add_library(nomvel::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${NOMVEL_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(NOMVEL_TSAN AND ARG_UNTHREADED)
    nomvel_use_pch(${target} unthreaded_library)
  else()
    nomvel_use_pch(${target} library)
  endif()
  # UNITY_BYTES: smaller batches for a library whose one batch would compile alone for minutes on the way to the X
  # session's binary, which the test command builds first: two batches compile side by side.
  if(ARG_UNITY_BYTES)
    nomvel_unity(${target} ${ARG_UNITY_BYTES})
  else()
    nomvel_unity(${target})
  endif()
  if(NOMVEL_TSAN AND ARG_UNTHREADED)
    target_compile_options(${target} PRIVATE -fno-sanitize=thread -g0)
    if(shared_state)
      set(instrumented ${target}_shared_state)
      add_library(${instrumented} OBJECT ${shared_state})
      target_include_directories(${instrumented} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_compile_options(${instrumented} PRIVATE ${NOMVEL_WARNINGS})
      target_link_libraries(${instrumented} PRIVATE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
      nomvel_use_pch(${instrumented} library)
      nomvel_unity(${instrumented})
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:${instrumented}>)
    endif()
  endif()

  if(NOMVEL_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    # The ThreadSanitizer tree builds only the test files that start threads (THREADED_TESTS, where a component
    # names them): the rest are single-threaded and would only add to the slowest tree's build.
    if(NOMVEL_TSAN AND ARG_THREADED_TESTS)
      list(TRANSFORM ARG_THREADED_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/ OUTPUT_VARIABLE tests)
    endif()
    if(tests)
      add_executable(${target}_tests ${tests})
      target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_compile_options(${target}_tests PRIVATE ${NOMVEL_WARNINGS} ${NOMVEL_TEST_OPTIONS})
      nomvel_test_paths(${target}_tests NOMVEL_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
                        NOMVEL_SHARED_DIR=${NOMVEL_SHARED_DIR} ${ARG_TEST_PATHS})
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      nomvel_use_pch(${target}_tests test)
      nomvel_unity(${target}_tests)
      # One CTest entry per binary: a process per test case would spend most of the run starting sanitized
      # binaries, and GoogleTest's own report already names each failing case. A binary whose run outlasts the
      # others' builds and runs together (TEST_SHARDS) is split into that many GoogleTest shards, so it does not
      # run alone on one core while the others stand idle.
      # The sanitizer names the test (nomvel_store_tests_tsan_0) and labels it, so that one CTest run over both
      # sanitizer trees (scripts/test) reports each tree's verdict apart.
      # TEST_COST is about the seconds a run (each shard's) takes: CTest starts the costliest tests first, so that on
      # CI's two cores the long runs do not start last and end alone while the other core stands idle. A CTest run
      # that has timed the tests before orders them by its own figures instead.
      set(test ${target}_tests)
      set(label)
      if(NOMVEL_TSAN)
        set(test ${test}_tsan)
        set(label tsan)
      elseif(NOMVEL_SANITIZE)
        set(label asan)
      endif()
      if(ARG_TEST_SHARDS)
        math(EXPR last "${ARG_TEST_SHARDS} - 1")
        foreach(shard RANGE ${last})
          add_test(NAME ${test}_${shard} COMMAND ${target}_tests --gtest_brief=1)
          set_tests_properties(${test}_${shard} PROPERTIES LABELS "${label}" ENVIRONMENT
            "NOMVEL_SHARED_DIR=${NOMVEL_SHARED_DIR};GTEST_TOTAL_SHARDS=${ARG_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
          if(ARG_TEST_COST)
            set_tests_properties(${test}_${shard} PROPERTIES COST ${ARG_TEST_COST})
          endif()
        endforeach()
      else()
        add_test(NAME ${test} COMMAND ${target}_tests --gtest_brief=1)
        set_tests_properties(${test} PROPERTIES LABELS "${label}" ENVIRONMENT "NOMVEL_SHARED_DIR=${NOMVEL_SHARED_DIR}")
        if(ARG_TEST_COST)
          set_tests_properties(${test} PROPERTIES COST ${ARG_TEST_COST})
        endif()
      endif()
    endif()
  endif()

  if(NOMVEL_BENCH)
    # One benchmark binary per component, with the precompiled headers: built file by file as binaries of their own,
    # the benchmarks cost a tenth of the test tree's build for code that CI only compiles.
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
    if(benches)
      set(bt bench_${name})
      add_executable(${bt} ${benches})
      set_target_properties(${bt} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
      target_compile_options(${bt} PRIVATE ${NOMVEL_WARNINGS})
      target_link_libraries(${bt} PRIVATE ${target} ${ARG_BENCH_DEPS} benchmark::benchmark benchmark::benchmark_main)
      # In a sanitizer tree the benchmarks are only compiled and linked, never run: their own files skip the
      # sanitizers' instrumentation and the line tables (they still link the instrumented libraries).
      if(NOMVEL_SANITIZE OR NOMVEL_TSAN)
        target_compile_options(${bt} PRIVATE -fno-sanitize=all -g0)
      endif()
      nomvel_use_pch(${bt} bench)
      nomvel_unity(${bt})
    endif()
  endif()
endfunction()

# Embeds scripts in `target` as functions returning their text, generated again whenever one of them changes:
#   nomvel_embed_scripts(target NAME source-name HEADER header NAMESPACE ns ENTRIES function=file+file ...)
# with the files relative to the calling folder.
function(nomvel_embed_scripts target)
  cmake_parse_arguments(ARG "" "NAME;HEADER;NAMESPACE" "ENTRIES" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/${ARG_NAME}.cpp)
  set(entries)
  set(depends)
  foreach(entry IN LISTS ARG_ENTRIES)
    string(FIND "${entry}" "=" at)
    string(SUBSTRING "${entry}" 0 ${at} function)
    math(EXPR after "${at} + 1")
    string(SUBSTRING "${entry}" ${after} -1 files)
    string(REPLACE "+" ";" files "${files}")
    list(TRANSFORM files PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    list(APPEND depends ${files})
    string(REPLACE ";" "+" files "${files}")
    list(APPEND entries "${function}=${files}")
  endforeach()
  string(REPLACE ";" "|" entries "${entries}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} "-DENTRIES=${entries}" -DHEADER=${ARG_HEADER} -DNAMESPACE=${ARG_NAMESPACE}
            -DOUTPUT=${output} -P ${PROJECT_SOURCE_DIR}/cmake/embed_scripts.cmake
    DEPENDS ${depends} ${PROJECT_SOURCE_DIR}/cmake/embed_scripts.cmake
    COMMENT "Embedding ${ARG_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
