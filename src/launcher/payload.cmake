# Shared by the native build and the Windows cross build (win32/CMakeLists.txt).
set(_talvik_launcher_dir ${CMAKE_CURRENT_LIST_DIR})

# talvik_launcher_payload(<target> <framework target> <agent target> <worker target>): an
# object library that embeds the three programs' files byte for byte. Target names may be
# generator expressions, so a target defined anywhere in the tree (even after this folder) is
# resolved at generate time.
function(talvik_launcher_payload name framework agent worker)
  set(TALVIK_FRAMEWORK_FILE "$<TARGET_FILE:${framework}>")
  set(TALVIK_AGENT_FILE "$<TARGET_FILE:${agent}>")
  set(TALVIK_WORKER_FILE "$<TARGET_FILE:${worker}>")
  configure_file(${_talvik_launcher_dir}/payload.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp.in
                 @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp.gen
       INPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp.in)
  # The source is copied anew whenever an embedded program is rebuilt, so that the object
  # that holds it is assembled again.
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp.gen
            ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp.gen ${TALVIK_FRAMEWORK_FILE} ${TALVIK_AGENT_FILE}
            ${TALVIK_WORKER_FILE}
    VERBATIM)
  add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
endfunction()
