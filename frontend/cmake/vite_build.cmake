# Type-checks and builds the front end into a folder of the build tree, then holds the initial
# script to its size budget.
#   cmake -DSRC=<frontend dir> -DNODE=<node> -DOUT=<output dir> -DSTAMP=<stamp file> -P vite_build.cmake

file(LOCK "${SRC}/.build.lock" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_rc)
if(lock_rc)
  message(FATAL_ERROR "front end: cannot lock ${SRC}/.build.lock: ${lock_rc}")
endif()

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${SRC}" RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "front end: ${what} failed (${rc})")
  endif()
endfunction()

run("type check" "${NODE}" node_modules/typescript/bin/tsc --noEmit -p tsconfig.json)
run("vite build" "${NODE}" node_modules/vite/bin/vite.js build --outDir "${OUT}" --emptyOutDir
    --logLevel warn)
run("size budget" "${NODE}" scripts/budget.mjs "${OUT}")

file(TOUCH "${STAMP}")
