# What the Windows build uses in place of the Linux packages: zlib for mingw, minizip built
# from zlib's source (Debian builds it for no mingw target), the header-only libraries from the
# host's packages, and GoogleTest from Debian's source. scripts/setup-windows.sh provides them.

# zlib is linked in: Windows has no zlib1.dll (wine has a copy of its own, which hides the need).
set(ZLIB_USE_STATIC_LIBS ON)
if(ZLIB_LIBRARY_RELEASE MATCHES "\\.dll\\.a$")  # the import library a build before this rule found
  unset(ZLIB_LIBRARY_RELEASE CACHE)
  unset(ZLIB_LIBRARY CACHE)
endif()
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# Only the libraries' own folders: adding the host's /usr/include itself breaks the build.
set(qm_host_includes ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${qm_host_includes})
file(CREATE_LINK /usr/include/nlohmann ${qm_host_includes}/nlohmann SYMBOLIC)
file(CREATE_LINK /usr/include/toml++ ${qm_host_includes}/toml++ SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${qm_host_includes})
add_library(utf8cpp INTERFACE IMPORTED)
set_target_properties(utf8cpp PROPERTIES INTERFACE_INCLUDE_DIRECTORIES /usr/include/utf8cpp)

set(QM_MINIZIP_DIR "${CMAKE_SOURCE_DIR}/.tools/windows/zlib/contrib/minizip" CACHE PATH
    "minizip's sources (contrib/minizip of zlib's source package)")
if(NOT EXISTS ${QM_MINIZIP_DIR}/unzip.c)
  message(FATAL_ERROR "minizip's sources are not in ${QM_MINIZIP_DIR}: run scripts/setup-windows.sh")
endif()
add_library(minizip STATIC ${QM_MINIZIP_DIR}/unzip.c ${QM_MINIZIP_DIR}/ioapi.c)
target_include_directories(minizip SYSTEM PUBLIC ${QM_MINIZIP_DIR})
# Reading only: no encryption support, and the 64-bit file functions are our own callbacks.
target_compile_definitions(minizip PRIVATE NOUNCRYPT)
target_compile_options(minizip PRIVATE -w)
target_link_libraries(minizip PUBLIC ZLIB::ZLIB)

if(QM_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)  # defines GTest::gtest_main
endif()
