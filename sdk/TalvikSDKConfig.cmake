# The Talvik app SDK as a CMake package.
#
#   find_package(TalvikSDK CONFIG REQUIRED HINTS "$ENV{TALVIK_SDK_DIR}")
#   talvik_app(NAME hello SOURCES src/hello.cpp [PROTO] [OUTPUT_DIRECTORY dir] [LIBS ...])
#
# builds `hello.so` (no "lib" prefix, no soname) the way the framework expects an app library:
# hidden visibility, only the five talvik_app_* entry points exported (app.map), static
# libraries kept private (--exclude-libs). With PROTO the SDK's app.proto is compiled for the
# protobuf lite runtime, which registers nothing process-wide, and linked into the app, so the
# app's messages cannot clash with the framework's own copy; talvik/app.hpp needs it.
# OUTPUT_DIRECTORY defaults to the calling project's source folder: the library lands next to
# manifest.json, where `talvik-pack pack` expects it.
#
# The package is the `sdk` folder of a Talvik source tree (point TALVIK_SDK_DIR at it) or its
# installed copy under <prefix>/share/TalvikSDK.

get_filename_component(TALVIK_SDK_DIR "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
set(TALVIK_SDK_INCLUDE_DIR "${TALVIK_SDK_DIR}/include")
set(TALVIK_SDK_PROTO "${TALVIK_SDK_DIR}/proto/talvik/app/v2/app.proto")
set(TALVIK_SDK_APP_MAP "${TALVIK_SDK_DIR}/app.map")

if(NOT EXISTS "${TALVIK_SDK_INCLUDE_DIR}/talvik/app.h" OR NOT EXISTS "${TALVIK_SDK_APP_MAP}")
  set(TalvikSDK_FOUND FALSE)
  set(TalvikSDK_NOT_FOUND_MESSAGE "incomplete Talvik SDK at ${TALVIK_SDK_DIR}")
  return()
endif()

# The lite-runtime protobuf code, generated once per project on first use.
function(_talvik_sdk_proto_target)
  if(TARGET talvik_sdk_proto_lite)
    return()
  endif()
  find_package(Protobuf REQUIRED)
  set(root "${CMAKE_BINARY_DIR}/talvik_sdk_proto")
  set(proto "${root}/talvik/app/v2/app.proto")
  file(READ "${TALVIK_SDK_PROTO}" text)
  # Rewritten only when it changes, so protoc does not run again on every configure.
  file(CONFIGURE OUTPUT "${proto}" CONTENT "${text}\noption optimize_for = LITE_RUNTIME;\n"
       @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TALVIK_SDK_PROTO}")
  add_custom_command(
    OUTPUT "${root}/talvik/app/v2/app.pb.cc" "${root}/talvik/app/v2/app.pb.h"
    COMMAND protobuf::protoc --cpp_out=${root} -I ${root} ${proto}
    DEPENDS "${proto}" protobuf::protoc
    COMMENT "protoc app.proto (lite)")
  set_source_files_properties("${root}/talvik/app/v2/app.pb.cc" PROPERTIES COMPILE_OPTIONS "-w")
  add_library(talvik_sdk_proto_lite OBJECT "${root}/talvik/app/v2/app.pb.cc")
  target_include_directories(talvik_sdk_proto_lite SYSTEM PUBLIC "${root}")
  target_link_libraries(talvik_sdk_proto_lite PUBLIC protobuf::libprotobuf-lite)
  set_target_properties(talvik_sdk_proto_lite PROPERTIES
    POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

function(talvik_app)
  cmake_parse_arguments(A "PROTO" "NAME;OUTPUT_DIRECTORY" "SOURCES;LIBS" ${ARGN})
  if(NOT A_NAME OR NOT A_SOURCES)
    message(FATAL_ERROR "talvik_app(NAME <name> SOURCES <files...> [PROTO] [LIBS ...])")
  endif()
  if(NOT A_OUTPUT_DIRECTORY)
    set(A_OUTPUT_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_library(${A_NAME} MODULE ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE "${TALVIK_SDK_INCLUDE_DIR}")
  if(A_PROTO)
    _talvik_sdk_proto_target()
    target_link_libraries(${A_NAME} PRIVATE talvik_sdk_proto_lite)
  endif()
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
  if(WIN32)
    # A Windows node loads `<name>.dll` (built with mingw-w64: a toolchain file with
    # CMAKE_SYSTEM_NAME Windows). It exports the entry points marked TALVIK_APP_EXPORT
    # (__declspec(dllexport)) and carries its own C++ runtime and thread library, so that it
    # needs no DLL beside it.
    target_link_options(${A_NAME} PRIVATE -static -static-libgcc -static-libstdc++)
    set_target_properties(${A_NAME} PROPERTIES
      PREFIX "" SUFFIX ".dll"
      LIBRARY_OUTPUT_DIRECTORY "${A_OUTPUT_DIRECTORY}"
      RUNTIME_OUTPUT_DIRECTORY "${A_OUTPUT_DIRECTORY}")
    return()
  endif()
  target_link_options(${A_NAME} PRIVATE "-Wl,--version-script=${TALVIK_SDK_APP_MAP}"
                      "-Wl,--exclude-libs,ALL")
  set_target_properties(${A_NAME} PROPERTIES
    PREFIX "" SUFFIX ".so" NO_SONAME ON
    LIBRARY_OUTPUT_DIRECTORY "${A_OUTPUT_DIRECTORY}"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${TALVIK_SDK_APP_MAP}")
endfunction()

set(TalvikSDK_FOUND TRUE)
