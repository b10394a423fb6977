# Helpers that turn each folder's files into targets, so that adding a source, test, benchmark
# or fuzz target is adding a file.

include(GoogleTest)

# The library folders, in dependency order. The root adds each as a library; tests/, bench/ and
# fuzz/ add the folder of the same name under them.
set(KAVO_LIBRARY_FOLDERS platform kavo-proto-wire kavo-proto kavo-proto-nwrfc store telemetry bridge)

# kavo_add_folders([EXTRA <folders>...])
# add_subdirectory() for every library folder that exists under the calling folder, then EXTRA.
function(kavo_add_folders)
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  foreach(folder ${KAVO_LIBRARY_FOLDERS} ${ARG_EXTRA})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    endif()
  endforeach()
endfunction()

# kavo_add_library(<name> [DEPS <targets>...] [EXCLUDE <files>...])
# A static library of the *.cpp files in the calling folder; the project root is on its include
# path, so headers are included as "store/store.h".
function(kavo_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# Environment of every test: no telemetry, no look at the developer's own home directory.
set(KAVO_TEST_HOME ${PROJECT_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${KAVO_TEST_HOME})
set(KAVO_TEST_ENVIRONMENT
  "LUMETRA_DISABLE_TELEMETRY=1"
  "KAVO_NOX_NO_TELEMETRY=1"
  "HOME=${KAVO_TEST_HOME}"
  "KAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "KAVO_BUILD_DIR=${PROJECT_BINARY_DIR}"
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# kavo_add_tests([LIBS <targets>...])
# Every *_test.cpp in the calling folder becomes a GoogleTest executable linked with LIBS, its
# cases registered with CTest one by one; every *_test.py runs with python3.
function(kavo_add_tests)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" prefix "${folder}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    set(target test_${prefix}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    gtest_discover_tests(${target}
      TEST_PREFIX "${folder}/"
      DISCOVERY_TIMEOUT 120
      TEST_LIST ${target}_TESTS
      PROPERTIES TIMEOUT 300)
    # The environment is set on the discovered cases afterwards: CMake 3.25's discovery splits
    # every list it is given as properties, so that all but the first variable would be lost.
    set(environment_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
    file(WRITE "${environment_file}"
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${KAVO_TEST_ENVIRONMENT}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${environment_file}")
  endforeach()
  file(GLOB scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.py)
  foreach(script ${scripts})
    get_filename_component(stem ${script} NAME_WE)
    add_test(NAME "${folder}/${stem}" COMMAND python3 ${script})
    set_tests_properties("${folder}/${stem}" PROPERTIES ENVIRONMENT "${KAVO_TEST_ENVIRONMENT}" TIMEOUT 600)
  endforeach()
endfunction()

# kavo_add_benchmarks([LIBS <targets>...])
# Every *_bench.cpp in the calling folder becomes a Google Benchmark executable.
function(kavo_add_benchmarks)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/bench ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" prefix "${folder}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    set(target bench_${prefix}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endforeach()
endfunction()

# kavo_add_fuzzers([LIBS <targets>...])
# Every *_fuzz.cpp in the calling folder becomes a libFuzzer executable; scripts/test.sh runs
# each for a short time on the seed corpus in corpus/<stem>/ beside it.
function(kavo_add_fuzzers)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" prefix "${folder}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    set(target fuzz_${prefix}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    set_target_properties(${target} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
    file(WRITE ${PROJECT_BINARY_DIR}/fuzzers/${target}.corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${stem}\n")
  endforeach()
endfunction()
