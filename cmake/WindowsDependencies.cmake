# The libraries of the Windows build, cross-built from Debian's source packages by
# scripts/windows-deps.sh into TALVIK_WIN_PREFIX (a cache outside the work tree). Every library
# is static, so that the programs need no DLL beside them. The targets carry the same names as
# the native build's, so that no module's link line knows which of the two it is in.
if(NOT TALVIK_WIN_PREFIX OR NOT EXISTS ${TALVIK_WIN_PREFIX}/.complete)
  message(FATAL_ERROR "TALVIK_WIN_PREFIX must name the prefix scripts/windows-deps.sh prints")
endif()
# Package folders are looked up below the roots: "/" is the prefix itself.
list(PREPEND CMAKE_PREFIX_PATH /)
set(p ${TALVIK_WIN_PREFIX})

find_package(Threads REQUIRED)

# Boost: the host's Debian headers (only their boost/ folder, so that no Linux header can
# shadow a Windows one); JSON and URL are compiled from their sources once.
set(TALVIK_BOOST_INCLUDE /usr/include CACHE PATH "folder that holds the boost/ headers")
set(_boost_only ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${_boost_only})
if(NOT EXISTS ${_boost_only}/boost)
  file(CREATE_LINK ${TALVIK_BOOST_INCLUDE}/boost ${_boost_only}/boost SYMBOLIC)
endif()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_boost_only}
  INTERFACE_INCLUDE_DIRECTORIES ${_boost_only}
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB;BOOST_USE_WINDOWS_H"
  # Asio on IOCP: Winsock and its Microsoft extensions (AcceptEx, ConnectEx).
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
set(_boost_src ${CMAKE_BINARY_DIR}/boost-src)
file(WRITE ${_boost_src}/json.cpp "#include <boost/json/src.hpp>\n")
file(WRITE ${_boost_src}/url.cpp "#include <boost/url/src.hpp>\n")
add_library(talvik_boost_json STATIC ${_boost_src}/json.cpp)
target_link_libraries(talvik_boost_json PUBLIC Boost::headers)
add_library(talvik_boost_url STATIC ${_boost_src}/url.cpp)
target_link_libraries(talvik_boost_url PUBLIC Boost::headers)
add_library(Boost::json ALIAS talvik_boost_json)
add_library(Boost::url ALIAS talvik_boost_url)

function(_talvik_static name lib)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${p}/lib/${lib}
                                           INTERFACE_INCLUDE_DIRECTORIES ${p}/include)
  if(ARGN)
    set_target_properties(${name} PROPERTIES INTERFACE_LINK_LIBRARIES "${ARGN}")
  endif()
endfunction()

_talvik_static(ZLIB::ZLIB libz.a)
set(ZLIB_FOUND TRUE)
set(ZLIB_LIBRARY ${p}/lib/libz.a)
set(ZLIB_INCLUDE_DIR ${p}/include)
# OpenSSL on Windows needs the socket, crypto and user libraries of the system.
_talvik_static(OpenSSL::Crypto libcrypto.a ws2_32 crypt32 advapi32 user32 bcrypt)
_talvik_static(OpenSSL::SSL libssl.a OpenSSL::Crypto)
_talvik_static(SQLite::SQLite3 libsqlite3.a)
# libzip's headers export its functions from a DLL unless told that the library is static.
_talvik_static(PkgConfig::LIBZIP libzip.a ZLIB::ZLIB bcrypt advapi32)
set_target_properties(PkgConfig::LIBZIP PROPERTIES INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)

# Protobuf: the library from the prefix, and the host's protoc (the same 3.21) as a program.
find_package(Protobuf CONFIG REQUIRED)
find_program(TALVIK_HOST_PROTOC protoc NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(NOT TARGET protobuf::protoc)
  add_executable(protobuf::protoc IMPORTED GLOBAL)
  set_target_properties(protobuf::protoc PROPERTIES IMPORTED_LOCATION ${TALVIK_HOST_PROTOC})
endif()
set(Protobuf_PROTOC_EXECUTABLE ${TALVIK_HOST_PROTOC})

find_package(yaml-cpp CONFIG REQUIRED)
if(NOT TARGET yaml-cpp AND TARGET yaml-cpp::yaml-cpp)
  add_library(yaml-cpp ALIAS yaml-cpp::yaml-cpp)
endif()
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED)
if(TALVIK_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
unset(p)
