# Third-party libraries. Natively they come from Debian's packages through find_package; a cross
# build must not see the host's /usr/include (its libc headers would shadow the target's), so there
# the header-only libraries are reached through a folder holding links to just their directories.

if(CMAKE_CROSSCOMPILING)
  # At -O0, C++23 code comparing typeid and mingw's static libstdc++ both define
  # std::type_info::operator==, and linking fails.
  if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
  elseif(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    message(FATAL_ERROR "a cross build links as Release or RelWithDebInfo, not ${CMAKE_BUILD_TYPE}")
  endif()

  set(kav_hdr_dir "${CMAKE_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${kav_hdr_dir}")
  foreach(lib nlohmann toml++)
    if(NOT EXISTS "/usr/include/${lib}")
      message(FATAL_ERROR "/usr/include/${lib} not found: run scripts/bootstrap.sh --windows")
    endif()
    if(NOT EXISTS "${kav_hdr_dir}/${lib}")
      file(CREATE_LINK "/usr/include/${lib}" "${kav_hdr_dir}/${lib}" SYMBOLIC)
    endif()
  endforeach()
  add_library(kav_json INTERFACE)
  target_include_directories(kav_json SYSTEM INTERFACE "${kav_hdr_dir}")
  add_library(kav_toml INTERFACE)
  target_include_directories(kav_toml SYSTEM INTERFACE "${kav_hdr_dir}")

  if(KAV_BUILD_TESTS)
    # GoogleTest is built from Debian's sources for the target.
    if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
      message(FATAL_ERROR "GoogleTest sources not found: run scripts/bootstrap.sh --windows")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
    # Its own build defines the GTest:: names as the installed package does; older sources may not.
    foreach(lib gtest gtest_main gmock)
      if(NOT TARGET GTest::${lib})
        add_library(GTest::${lib} ALIAS ${lib})
      endif()
    endforeach()
  endif()
else()
  find_package(nlohmann_json 3 REQUIRED)
  add_library(kav_json INTERFACE)
  target_link_libraries(kav_json INTERFACE nlohmann_json::nlohmann_json)
  # toml++ is used header-only on every platform (Debian's compiled library exists natively only).
  add_library(kav_toml INTERFACE)
  if(NOT EXISTS /usr/include/toml++/toml.h)
    message(FATAL_ERROR "toml++ headers not found: run scripts/bootstrap.sh")
  endif()
  if(KAV_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(KAV_BUILD_BENCH)
    find_package(benchmark REQUIRED)
    # The transcript benchmark's baselines, optional.
    find_package(simdjson QUIET)
    find_package(RapidJSON QUIET)
  endif()
endif()

# Header-only, and reporting parse failures as values rather than exceptions.
target_compile_definitions(kav_toml INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0)

find_package(Threads REQUIRED)
