# One static library per folder under src/, one test executable per folder under tests/.
# Sources are globbed so that adding a file needs no edit here; a platform file ends in
# _posix.cpp or _windows.cpp and only the one for the target is compiled.

set(KAV_MODULES "")

function(kav_platform_filter out)
  set(kept "")
  foreach(f IN LISTS ARGN)
    if(WIN32 AND f MATCHES "_posix\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_windows\\.cpp$")
      continue()
    endif()
    list(APPEND kept "${f}")
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

function(kav_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${name}/*.cpp")
  kav_platform_filter(srcs ${srcs})
  if(srcs)
    set(scope PUBLIC)
    add_library(kav_${name} STATIC ${srcs})
    set_target_properties(kav_${name} PROPERTIES LINKER_LANGUAGE CXX)
  else()
    set(scope INTERFACE)  # headers only, so far
    add_library(kav_${name} INTERFACE)
  endif()
  target_include_directories(kav_${name} ${scope} "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(kav_${name} ${scope} ${ARG_DEPS})
  if(srcs)
    target_link_libraries(kav_${name} PRIVATE kav_options)
  endif()
  if(WIN32)
    target_compile_definitions(kav_${name} ${scope} UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  endif()
  set(KAV_MODULES ${KAV_MODULES} ${name} PARENT_SCOPE)
endfunction()

# The tests of a module that start and end threads by the hundred, as gtest filter patterns.
# Under Wine, processes that do so at once in one prefix lose threads in Wine itself (some starts
# refused, some started threads never run), which these tests cannot tell from a fault of the
# system's own. Natively they run beside everything else.
set(kav_thread_churn_platform
  # Thousands of detached starts, up to a thousand unfinished at once.
  StartDetached.EveryBodyRunsOnceUnderChurn)
set(kav_thread_churn_daemon
  # Hundreds of client threads, and a server thread for each of thousands of connections.
  ServerLoad.*
  # A server thread for each of 1024 connections held at once.
  ServerAccept.HeldConnectionsAreAllServedUpToTheCapAndOneMoreIsClosedAtOnce
  # A server thread for each of 1000 connections, one after the other.
  Server.SubscribersThatGoLeaveNothingBehind)

# A whole suite's limit: the daemon's took 581 s under ThreadSanitizer on a loaded machine.
set(kav_suite_timeout 1200)

function(kav_module_tests)
  file(GLOB support CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/support/*.cpp")
  kav_platform_filter(support ${support})
  add_library(kav_test_support STATIC ${support})
  target_include_directories(kav_test_support PUBLIC "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(kav_test_support PUBLIC kav_common GTest::gtest GTest::gmock)
  target_link_libraries(kav_test_support PRIVATE kav_options)
  set_target_properties(kav_test_support PROPERTIES LINKER_LANGUAGE CXX)

  foreach(name IN LISTS KAV_MODULES)
    file(GLOB tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp")
    kav_platform_filter(tests ${tests})
    if(NOT tests)
      continue()
    endif()
    add_executable(kav_${name}_tests ${tests})
    target_link_libraries(kav_${name}_tests PRIVATE kav_${name} kav_test_support GTest::gtest_main
      kav_options)
    # One ctest entry per executable: cheap under an emulator, and the gtest output stays whole.
    # In a Windows build the tests that churn threads get an entry per pattern, no two such
    # entries run at once, and the module's own entry runs the rest.
    if(WIN32 AND kav_thread_churn_${name})
      set(earlier "")
      foreach(pattern IN LISTS kav_thread_churn_${name})
        # Each leaves out what an earlier pattern runs, so that no test runs twice. A pattern that
        # no longer matches a test of its own would quietly take that test out of the lock.
        set(filter "${pattern}")
        if(earlier)
          list(JOIN earlier ":" skip)
          string(APPEND filter "-${skip}")
        endif()
        set(entry "${name}_thread_churn.${pattern}")
        add_test(NAME ${entry} COMMAND kav_${name}_tests --gtest_filter=${filter})
        set_tests_properties(${entry} PROPERTIES RESOURCE_LOCK wine_threads
          FAIL_REGULAR_EXPRESSION "Running 0 tests" TIMEOUT ${kav_suite_timeout})
        list(APPEND earlier "${pattern}")
      endforeach()
      list(JOIN kav_thread_churn_${name} ":" churn)
      add_test(NAME ${name} COMMAND kav_${name}_tests --gtest_filter=-${churn})
    else()
      add_test(NAME ${name} COMMAND kav_${name}_tests)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${kav_suite_timeout})
  endforeach()

  # The shell scripts' own tests, which run them against stand-ins for the tools they call. They
  # run in the native build only: a checked or cross build compiles nothing they use. The limit
  # bounds a hang only: each takes seconds, and several times that on a loaded machine.
  if(NOT WIN32 AND NOT KAV_SANITIZE)
    foreach(script bootstrap repeat)
      add_test(NAME scripts_${script}
        COMMAND bash "${PROJECT_SOURCE_DIR}/tests/scripts/${script}_test.sh")
      set_tests_properties(scripts_${script} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800)
    endforeach()
  endif()
endfunction()

# One benchmark program, linked to what it uses only.
function(kav_benchmark stem)
  add_executable(bench_${stem} "${PROJECT_SOURCE_DIR}/bench/${stem}.cpp")
  target_link_libraries(bench_${stem} PRIVATE ${ARGN} kav_options)
endfunction()

function(kav_benchmarks)
  kav_benchmark(command_runner_bench kav_registry)
  kav_benchmark(registry_bench kav_registry kav_toml)
  kav_benchmark(session_build_bench kav_daemon)
  kav_benchmark(wire_bench kav_daemon)
  kav_benchmark(hub_bench kav_daemon)
  # The transcript readers' baselines are benchmark-only packages; without them, that one
  # program is left out.
  if(TARGET simdjson::simdjson AND RapidJSON_FOUND)
    kav_benchmark(transcript_bench kav_term kav_json simdjson::simdjson)
    target_include_directories(bench_transcript_bench SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIRS})
    # simdjson's On-Demand reader uses the instruction set it is compiled for: give it its best.
    target_compile_options(bench_transcript_bench PRIVATE -march=native)
  else()
    message(STATUS "simdjson or RapidJSON not found: bench_transcript_bench left out")
  endif()
endfunction()

# The end-to-end program kav_core: its scenario runs under GoogleTest as the program's one entry.
# The scenario and its helpers form a library that the helpers' own tests link as well.
function(kav_e2e_program)
  set(dir "${PROJECT_SOURCE_DIR}/tests/e2e")
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  list(REMOVE_ITEM srcs ${tests} "${dir}/main.cpp")
  add_library(kav_e2e STATIC ${srcs})
  target_include_directories(kav_e2e PUBLIC "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(kav_e2e PUBLIC kav_daemon GTest::gtest PRIVATE kav_options)

  add_executable(kav_core "${dir}/main.cpp")
  target_link_libraries(kav_core PRIVATE kav_e2e kav_options)
  add_test(NAME e2e COMMAND kav_core)
  # The harness lists exactly the one entry (Wine's console ends lines with CR LF).
  add_test(NAME e2e_list COMMAND kav_core --gtest_list_tests)
  set_tests_properties(e2e_list PROPERTIES PASS_REGULAR_EXPRESSION
    "^e2e\\.\r?\n  harness_hosted_digest_projects_and_pushes_deltas\r?\n$")

  if(tests)
    add_executable(kav_e2e_tests ${tests})
    target_link_libraries(kav_e2e_tests PRIVATE kav_e2e kav_test_support GTest::gtest_main
      kav_options)
    add_test(NAME e2e_helpers COMMAND kav_e2e_tests)
    set_tests_properties(e2e_helpers PROPERTIES TIMEOUT 600)
  endif()
  set_tests_properties(e2e e2e_list PROPERTIES TIMEOUT 120)
endfunction()
