# Installs the front end's npm packages when package-lock.json changed since the last install.
#   cmake -DSRC=<frontend dir> -DNPM=<npm> -DSTAMP=<stamp file> -P npm_ci.cmake
# node_modules is shared by every build folder of this source tree, so the lock file guards it
# against two builds installing at once, and a digest of the lock file inside node_modules
# tells whether another build folder has already installed this very lock.

file(LOCK "${SRC}/.build.lock" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_rc)
if(lock_rc)
  message(FATAL_ERROR "front end: cannot lock ${SRC}/.build.lock: ${lock_rc}")
endif()

file(SHA256 "${SRC}/package-lock.json" want)
set(marker "${SRC}/node_modules/.talvik-lock-sha256")
set(have "")
if(EXISTS "${marker}")
  file(READ "${marker}" have)
endif()

if(NOT have STREQUAL want OR NOT EXISTS "${SRC}/node_modules/vite/bin/vite.js")
  message(STATUS "front end: npm ci")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${SRC}"
    RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "front end: npm ci failed (${rc})")
  endif()
  file(WRITE "${marker}" "${want}")
endif()

file(TOUCH "${STAMP}")
