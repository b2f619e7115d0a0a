# Compile options for the project's own code; third-party headers come in as SYSTEM and stay quiet.
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE -Wall -Wextra)
# GCC 12 takes asio's class-specific operator delete for coroutine frames as a mismatch with the operator new it
# pairs with, and says so at the end of every coroutine in optimised builds (a known false positive of GCC 12).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(project_options INTERFACE -Wno-mismatched-new-delete)
endif()
if(TALLOWICK_WERROR)
  target_compile_options(project_options INTERFACE -Werror)
endif()
if(TALLOWICK_LIBFUZZER)
  # Every library gets libFuzzer's coverage hooks; only the fuzz targets link its entry point.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  # libstdc++ 12 offers std::expected only where the compiler announces C++20 concepts in full, and asio finds
  # coroutines only with GCC; clang 16 implements what both use but announces neither.
  add_compile_definitions(__cpp_concepts=202002L ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  add_compile_options(-Wno-macro-redefined)
endif()
if(TALLOWICK_SANITIZE)
  # Every report ends the process: a finding printed by a test that still passes goes unseen in CI.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Adds a library whose sources are every .cpp below the given folders; without any it is a library of headers only.
# PUBLIC_INCLUDE is the include root its users see; PRIVATE_INCLUDE one only its own sources see.
function(tallowick_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_INCLUDE;PRIVATE_INCLUDE;LINKS" ${ARGN})
  set(files)
  foreach(dir IN LISTS ARG_SOURCES)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  if(NOT files)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_PUBLIC_INCLUDE})
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
    return()
  endif()
  add_library(${name} STATIC ${files})
  target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDE} PRIVATE ${ARG_PRIVATE_INCLUDE})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS} PRIVATE project_options)
endfunction()
