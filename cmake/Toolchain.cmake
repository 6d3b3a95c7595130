# Compiler flags shared by every target of the tree.
add_compile_options(
  -Wall -Wextra -Wpedantic -Wshadow=local $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  -Wno-missing-field-initializers $<$<COMPILE_LANGUAGE:CXX>:-Wno-interference-size>)

# Debug information is kept small: full -g on Beast-heavy files costs far more compile time
# than it ever gives back.
foreach(flags CMAKE_CXX_FLAGS_DEBUG CMAKE_CXX_FLAGS_RELWITHDEBINFO)
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" ${flags} "${${flags}}")
endforeach()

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
function(talvik_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT TALVIK_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${TALVIK_TEST_ENV}" ${T_PROPERTIES})
endfunction()

# The app host installs its own signal guard around app code; the sanitizers must leave
# those signals to it.
set(TALVIK_TEST_ENV
  "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_handler=1:detect_leaks=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "NO_COLOR=1")
