# Compiler flags of the fuzz build, included by the top-level build before any source folder so that
# every library the targets link carries the coverage instrumentation and the sanitizers.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "RAVESK_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-16")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  # Older clang lacks conditionally trivial special members, which libstdc++'s std::expected needs.
  message(FATAL_ERROR "RAVESK_FUZZ needs clang 16 or later (Debian 12: clang-16, libclang-rt-16-dev)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# The GCC-only warning switches of the top-level build are unknown to clang.
add_compile_options(-Wno-unknown-warning-option)
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # clang 16-18 implement everything libstdc++'s <expected> needs but still announce the older
  # concepts level, which hides std::expected; announce the level they implement.
  add_compile_options(-Wno-macro-redefined -Wno-builtin-macro-redefined -D__cpp_concepts=202002L)
endif()
