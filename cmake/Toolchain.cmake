# Compiler flags shared by every target of the tree.
add_compile_options(
  -Wall -Wextra -Wpedantic -Wshadow=local $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  -Wno-missing-field-initializers $<$<COMPILE_LANGUAGE:CXX>:-Wno-interference-size>)

# Debug information is kept small: full -g on Beast-heavy files costs far more compile time
# than it ever gives back.
foreach(flags CMAKE_CXX_FLAGS_DEBUG CMAKE_CXX_FLAGS_RELWITHDEBINFO)
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" ${flags} "${${flags}}")
endforeach()
# and stored compressed: the sanitizer test programs are 100-300 MB each and there are some
# seventy of them, which with their objects would otherwise take over 6 GB of a CI disk.
add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-gz>)
add_link_options($<$<CONFIG:Debug,RelWithDebInfo>:-gz>)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 sees Asio's coroutine frames allocated by its recycling allocator and freed by the
  # frame's sized operator delete, and calls the pair mismatched wherever it inlines both (a
  # known false positive with coroutines). A real mismatch is still caught: ASan checks every
  # allocation's pairing in the test build.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The flags above are GCC's; Clang warns about the ones it does not know.
  add_compile_options(-Wno-unknown-warning-option)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    # libstdc++ withholds <expected> from Clang before 16; fuzz/compat stands in.
    include_directories(BEFORE SYSTEM ${PROJECT_SOURCE_DIR}/fuzz/compat)
  endif()
endif()

if(TALVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALVIK_FUZZ needs Clang (CC=clang CXX=clang++)")
  endif()
  # Every library gets coverage feedback; only the fuzz executables link libFuzzer's main.
  # Clang 14 cannot emit UBSan's function-type check for the split parts of a coroutine that
  # also carries coverage counters ("Cannot represent a difference across sections"); the
  # other undefined-behaviour checks stay.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TALVIK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(TALVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Tests are registered with this so that every module's test target looks the same.
#   talvik_add_test(NAME store_test SOURCES a_test.cpp LIBS talvik_store)
#   COST: a rough run time in seconds, for a test binary that takes far longer than the rest;
#   ctest starts the costly ones first, so that a parallel run does not end waiting on one.
function(talvik_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;COST" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT TALVIK_BUILD_TESTS)
    return()
  endif()
  set(wine)
  if(WIN32)
    # The Windows build runs the tests of what reaches the OS (TALVIK_WINE_TESTS), under Wine.
    # The others are defined (their folders still refer to them) but never built or run.
    if(NOT T_NAME IN_LIST TALVIK_WINE_TESTS)
      add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
      return()
    endif()
    set(wine LABELS wine)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  talvik_test_pch(${T_NAME} ${T_LIBS})
  if(TALVIK_TEST_LINKER)
    target_link_options(${T_NAME} PRIVATE -fuse-ld=${TALVIK_TEST_LINKER})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_COST AND DEFINED TALVIK_TEST_COST_${T_NAME})
    set(T_COST ${TALVIK_TEST_COST_${T_NAME}})
  endif()
  set(cost)
  if(T_COST)
    set(cost COST ${T_COST})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${TALVIK_TEST_ENV}" ${cost} ${wine}
               ${T_PROPERTIES})
endfunction()

# The test programs of the Windows build: those of the modules whose code differs on Windows.
# launcher_payload_test: the Windows launcher carries the Windows programs byte for byte.
# windows_roots_test: the system's ROOT store in OpenSSL's trust (tests/windows).
set(TALVIK_WINE_TESTS platform_test store_test tvk_test host_test agent_test
                      launcher_payload_test host_worker_win32_test windows_roots_test)

# The test programs whose cases run for many seconds (measured on two cores), in one place
# so that a parallel ctest starts them first whichever folder defines them.
set(TALVIK_TEST_COST_panel_browser_e2e_test 25)
set(TALVIK_TEST_COST_agent_e2e_test 11)
set(TALVIK_TEST_COST_power_cut_test 7)
set(TALVIK_TEST_COST_agent_process_test 5)
set(TALVIK_TEST_COST_gateway_chaos_test 4)

# Precompiled headers for the test programs. A third of a test file's compile time is parsing
# GoogleTest, fmt, Boost and the standard library; one precompiled copy of them serves every
# test program that links Asio (and so gets its separate-compilation macros; a precompiled
# header is only valid where the macros it depends on are the same). The first such test
# builds it, the others reuse it. The other test programs (core, platform, tvk, launcher) are
# small and would not win back a header of their own: every compile that uses one also hashes
# its 250 MB for ccache. Where GCC finds the header does not fit (-Winvalid-pch says so), it
# reads the headers as usual: the result is the same program, only the time differs.
option(TALVIK_TEST_PCH "Precompiled headers for the test programs" ON)
set(TALVIK_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <expected>
  <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <random>
  <set> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <vector>
  <boost/json.hpp> <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp>)

# The test programs are linked with LLD where it is installed (it comes with the fuzz build's
# Clang): about half the time of the default linker for these large ASan programs, and there
# are some thirty of them. The programs under test (talvik, the agent, the example apps) keep
# the default linker, as in the release build.
find_program(TALVIK_LLD ld.lld)
if(TALVIK_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TALVIK_TEST_LINKER lld)
endif()

# True in `out` when one of `libs` brings talvik_asio's usage requirements (its PUBLIC
# macros travel through PUBLIC and INTERFACE links only).
function(talvik_links_asio out)
  set(queue ${ARGN})
  set(seen)
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue t)
    if(t STREQUAL "talvik_asio")
      set(found TRUE)
      break()
    endif()
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    foreach(d IN LISTS deps)
      if(NOT d MATCHES "^\\$<")
        list(APPEND queue ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(talvik_test_pch target)
  if(NOT TALVIK_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  talvik_links_asio(asio ${ARGN})
  if(NOT asio)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY TALVIK_TEST_PCH_OWNER)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${TALVIK_TEST_PCH_HEADERS})
    set_property(GLOBAL PROPERTY TALVIK_TEST_PCH_OWNER ${target})
  endif()
  # ccache caches compiles that use a precompiled header only when told to trust it.
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CCACHE_PROGRAM}")
  endif()
endfunction()

# Leak checking stops the process's threads at exit the way a debugger does; where that is
# refused (some containers forbid ptrace), LeakSanitizer would fail every test at exit, so a
# probe decides once per build folder.
set(TALVIK_LEAK_CHECK 0)
if(TALVIK_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  if(NOT DEFINED CACHE{TALVIK_LEAK_CHECK_WORKS})
    set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/lsan_probe.cpp)
    file(WRITE ${probe} "int main() { return 0; }\n")
    try_run(probe_rc probe_built ${CMAKE_BINARY_DIR}/CMakeFiles/lsan_probe ${probe}
            COMPILE_DEFINITIONS -fsanitize=address LINK_OPTIONS -fsanitize=address
            RUN_OUTPUT_VARIABLE probe_out)
    if(probe_built AND probe_rc EQUAL 0)
      set(TALVIK_LEAK_CHECK_WORKS ON CACHE INTERNAL "LeakSanitizer runs here")
    else()
      set(TALVIK_LEAK_CHECK_WORKS OFF CACHE INTERNAL "LeakSanitizer runs here")
      message(STATUS "LeakSanitizer cannot run here; tests run without leak checking")
    endif()
  endif()
  if(TALVIK_LEAK_CHECK_WORKS)
    set(TALVIK_LEAK_CHECK 1)
  endif()
endif()

# The app host installs its own signal guard around app code; the sanitizers must leave
# those signals to it. Leak checking is on where it can run: a test fails when its process, or
# a program it starts (which inherits this environment), ends with memory no one can reach.
set(TALVIK_TEST_ENV
  "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_handler=1:detect_leaks=${TALVIK_LEAK_CHECK}"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "NO_COLOR=1")

if(WIN32)
  # The Windows build (mingw-w64): wide Windows calls throughout, no DLL beside the programs
  # (the C++ runtime and the thread library are linked in), and objects with more sections
  # than the PE format's default allows (Beast's templates exceed it).
  # _POSIX_THREAD_SAFE_FUNCTIONS: mingw-w64 then offers gmtime_r and localtime_r (over the C
  # runtime's _s forms).
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                          _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
  add_compile_options(-Wa,-mbig-obj $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  add_link_options(-static -static-libgcc -static-libstdc++ $<$<CONFIG:Release,MinSizeRel>:-s>)
  # GCC 12 in C++23 mode emits std::type_info::operator== inline in every object that compares
  # type_info, and mingw-w64's static libstdc++ defines it too; the linker keeps the first copy.
  add_link_options(-Wl,--allow-multiple-definition)
  # Tests and test discovery run the programs under Wine.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh)
endif()
