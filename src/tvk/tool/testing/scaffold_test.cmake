# A new project as an author makes it: `talvik-pack new`, configure and build against the SDK,
# `talvik-pack pack`, `talvik-pack info`. Run by ctest with -DPACK -DLANG -DSDK -DWORK
# -DGENERATOR [-DLAUNCHER].

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_out "${out}" PARENT_SCOPE)
  set(step_err "${err}" PARENT_SCOPE)
endfunction()

set(name hello_${LANG})
set(project ${WORK}/${name})
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

step("talvik-pack new" ${PACK} new ${name} --lang ${LANG} -o ${project})

# No path of this machine is baked into the project: it must build wherever it is copied.
file(READ ${project}/CMakeLists.txt cmake_text)
string(FIND "${cmake_text}" "${SDK}" baked)
if(NOT baked EQUAL -1)
  message(FATAL_ERROR "the new CMakeLists.txt names this machine's SDK path ${SDK}")
endif()

# The SDK through the environment, as the generated CMakeLists.txt documents it.
set(ENV{TALVIK_SDK_DIR} ${SDK})
set(launcher)
if(LAUNCHER)
  set(launcher -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
# The project is built without the sanitizers of the surrounding test build.
unset(ENV{CFLAGS})
unset(ENV{CXXFLAGS})
unset(ENV{LDFLAGS})
step("configure" ${CMAKE_COMMAND} -S ${project} -B ${project}/build -G ${GENERATOR}
     -DCMAKE_BUILD_TYPE=Debug ${launcher})
step("build" ${CMAKE_COMMAND} --build ${project}/build)
if(NOT EXISTS ${project}/${name}.so)
  message(FATAL_ERROR "the build did not put ${name}.so next to manifest.json")
endif()

step("talvik-pack pack" ${PACK} pack ${project} --trust-dir ${WORK}/trust -o ${WORK}/${name}.tvk)
# Sources, build tree and CMake files are ignored and the library exports only the entry
# points: nothing to warn about.
if(step_err MATCHES "警告|清单未用到|错误")
  message(FATAL_ERROR "pack complained about a fresh project:\n${step_err}")
endif()
if(NOT step_out MATCHES "已打包 .*${name}.tvk（2 个文件")
  message(FATAL_ERROR "unexpected pack output:\n${step_out}\n${step_err}")
endif()

step("talvik-pack info" ${PACK} info ${WORK}/${name}.tvk)
if(NOT step_out MATCHES "入口 \\(linux\\): ${name}.so" OR NOT step_out MATCHES "文件 \\(2\\):")
  message(FATAL_ERROR "unexpected info output:\n${step_out}")
endif()
message(STATUS "${name}: built, packed and inspected")
