# Helpers shared by every folder's CMakeLists.

# movra_collect_sources(<out var> <pattern>)
# Every file matching <pattern> below the calling folder, except those below
# a sub-folder that has a CMakeLists.txt of its own: that folder is a part of
# its own and compiles its files itself, so no file lands in two targets.
function(movra_collect_sources out pattern)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  file(GLOB_RECURSE nested LIST_DIRECTORIES false CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file IN LISTS nested)
    get_filename_component(part_dir ${list_file} DIRECTORY)
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" part_re "${part_dir}")
    list(FILTER found EXCLUDE REGEX "^${part_re}/")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# movra_add_library(<target> [DEPS <targets>...])
# An internal static library made of every .cpp below the calling folder,
# except tests/, the test helpers of testing/ (a library of their own, see
# movra_add_testing_library) and the platform backends, which platform/ picks
# itself. A part of headers only is an interface library.
function(movra_add_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  movra_collect_sources(sources *.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  list(FILTER sources EXCLUDE REGEX "/testing/")
  list(FILTER sources EXCLUDE REGEX "/(posix|windows)/")
  if(NOT sources)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(MOVRA_PCH)
    target_precompile_headers(${target} REUSE_FROM movra_std_pch)
  endif()
endfunction()

# movra_light_test_code(<target>): see MOVRA_LIGHT_TEST_CODE. At -Og GCC 12
# sees values "maybe uninitialized" in std::variant and std::string that are
# not: the warning stays on for the libraries, at -O2.
function(movra_light_test_code target)
  if(MOVRA_LIGHT_TEST_CODE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -Og)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()

# movra_add_testing_library(<target> [DEPS <targets>...])
# The fakes and stand-ins of the calling folder's testing/ for the test
# programs and benchmarks: a static library, so their bodies are compiled once
# rather than in every test file that uses them.
function(movra_add_testing_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(MOVRA_PCH)
    target_precompile_headers(${target} REUSE_FROM movra_std_pch)
  endif()
endfunction()

# A long test a parallel run starts first, so that it does not end the run
# alone: the order of a run from scratch, before ctest has timed a test.
set(MOVRA_SLOW_TEST_COST 100)

# movra_add_tests(<name> [SLOW] [NO_LEAK_CHECK] [DEPS <targets>...])
# One GoogleTest executable from the tests/ folder beside the code it tests.
# SLOW: a program whose tests take the longest; sharded, it runs as twice the
# shards, each started first (MOVRA_SLOW_TEST_COST).
function(movra_add_tests name)
  if(NOT MOVRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_LEAK_CHECK;SLOW" "" "DEPS" ${ARGN})
  movra_collect_sources(sources tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(MOVRA_PCH)
    target_precompile_headers(${name} REUSE_FROM movra_test_pch)
  endif()
  # A test program is not position independent: it starts without relocating
  # its data, which under the sanitizers is a third of its start.
  target_link_options(${name} PRIVATE -no-pie)
  movra_light_test_code(${name})
  # NO_LEAK_CHECK: a program that loads and unloads the stand-in hand
  # libraries, whose exit LeakSanitizer's walk of the threads can crash on
  # (its tracer takes a signal once a library's thread storage is gone),
  # aborting a run whose tests all passed. AddressSanitizer still checks it.
  set(environment "")
  if(ARG_NO_LEAK_CHECK AND MOVRA_SANITIZE MATCHES "address")
    list(APPEND environment "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0")
  endif()
  if(MOVRA_TEST_SHARDS GREATER 0)
    set(shards ${MOVRA_TEST_SHARDS})
    set(cost 0)
    if(ARG_SLOW)
      math(EXPR shards "2 * ${MOVRA_TEST_SHARDS}")
      set(cost ${MOVRA_SLOW_TEST_COST})
    endif()
    foreach(index RANGE 1 ${shards})
      math(EXPR shard "${index} - 1")
      add_test(NAME ${name}.shard${index} COMMAND ${name})
      set(shard_environment ${environment} "GTEST_TOTAL_SHARDS=${shards}" "GTEST_SHARD_INDEX=${shard}")
      set_tests_properties(${name}.shard${index} PROPERTIES ENVIRONMENT "${shard_environment}" TIMEOUT 600
                                                            LABELS ${name} COST ${cost})
    endforeach()
  else()
    # Listing a program's tests runs it at build time; a busy machine can make
    # that slow, and a timeout here fails the whole build.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 300 PROPERTIES TIMEOUT 120 LABELS ${name}
                         ENVIRONMENT "${environment}")
  endif()
endfunction()

# movra_check_unity_batches(<folder>)
# Stops the configuration when a target below <folder> has more files of one
# language than a batch holds (CMAKE_UNITY_BUILD_BATCH_SIZE). The files of
# two batches are never compiled together, so two of them could define the
# same name at namespace scope (an anonymous-namespace helper, say) and
# build until an added file moves the batch boundary; with every target in
# one batch, what compiles once compiles together.
function(movra_check_unity_batches folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(unity ${target} UNITY_BUILD)
    get_target_property(mode ${target} UNITY_BUILD_MODE)
    get_target_property(sources ${target} SOURCES)
    # A target in named batches (UNITY_BUILD_MODE GROUP) sets each file's
    # batch itself, so no added file moves another to a new batch.
    if(NOT unity OR NOT sources OR mode STREQUAL "GROUP")
      continue()
    endif()
    foreach(language_pattern "\\.c$" "\\.(cc|cpp|cxx)$")
      set(files ${sources})
      list(FILTER files INCLUDE REGEX "${language_pattern}")
      list(LENGTH files count)
      if(count GREATER CMAKE_UNITY_BUILD_BATCH_SIZE)
        message(FATAL_ERROR "${target} has ${count} files, more than one unity batch "
                            "(${CMAKE_UNITY_BUILD_BATCH_SIZE}) holds: raise CMAKE_UNITY_BUILD_BATCH_SIZE")
      endif()
    endforeach()
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS folders)
    movra_check_unity_batches(${sub})
  endforeach()
endfunction()
