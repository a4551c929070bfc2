# Checked builds; the default build uses neither.
#   KAV_SANITIZE=address,undefined (or thread): every target of the project is built with those
#     sanitizers, and any report fails the program (nothing recovers).
#   KAV_FUZZ=ON: the libFuzzer targets under fuzz/, with clang; the code under test is
#     instrumented for coverage and built with AddressSanitizer and UndefinedBehaviorSanitizer
#     unless KAV_SANITIZE names others.

set(KAV_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address,undefined or thread")
option(KAV_FUZZ "Build the fuzz targets (clang with libFuzzer)" OFF)

if(KAV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KAV_FUZZ needs clang with libFuzzer: scripts/fuzz.sh sets it up")
  endif()
  if(NOT KAV_SANITIZE)
    set(KAV_SANITIZE address,undefined)
  endif()
  target_compile_options(kav_options INTERFACE -fsanitize=fuzzer-no-link)
  # libstdc++ 12's std::stable_sort calls its own deprecated get_temporary_buffer, which clang
  # reports at the caller; the g++ builds still catch the project's own deprecated calls.
  target_compile_options(kav_options INTERFACE -Wno-deprecated-declarations)
endif()

if(KAV_SANITIZE)
  target_compile_options(kav_options INTERFACE
    -fsanitize=${KAV_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(kav_options INTERFACE -fsanitize=${KAV_SANITIZE})
endif()
