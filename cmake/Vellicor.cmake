# Helpers that give every package the same shape: one static library
# vellicor_<name>, one test executable <name>_test, optional benchmarks.

# Precompiled headers: the standard headers nearly every unit reads are
# compiled once into vellicor_pch, and with GoogleTest's into
# vellicor_testpch; the libraries and benchmarks reuse the first, the tests
# the second. A unit reuses a precompiled header only when its flags match
# those it was made with, so every unit is compiled with -pthread (see the
# top CMakeLists.txt). They are left out of builds with another compiler
# than g++ and of the fuzz build, and by -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON.
set(VELLICOR_STD_HEADERS
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility> <vector>)

function(vellicor_add_pch_targets)
  add_library(vellicor_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_precompile_headers(vellicor_pch PRIVATE ${VELLICOR_STD_HEADERS})
  add_library(vellicor_testpch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(vellicor_testpch PRIVATE GTest::gtest)
  target_precompile_headers(vellicor_testpch PRIVATE <gtest/gtest.h> ${VELLICOR_STD_HEADERS})
endfunction()

# vellicor_use_pch(<target> LIBRARY|TEST)
function(vellicor_use_pch target kind)
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM vellicor_testpch)
  else()
    target_precompile_headers(${target} REUSE_FROM vellicor_pch)
  endif()
endfunction()

# Test code is compiled with -O1 in the default build: it takes a quarter
# less time to compile than -O2, and what the tests exercise (the libraries
# and the program) keeps the optimization of the build. The precompiled
# header made at -O2 still applies.
function(vellicor_test_optimization target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
endfunction()

# vellicor_library(<name> SOURCES ... [DEPS ...])
function(vellicor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vellicor_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vellicor_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(vellicor_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  vellicor_use_pch(vellicor_${name} LIBRARY)
endfunction()

# vellicor_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
function(vellicor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  vellicor_use_pch(${name}_test TEST)
  vellicor_test_optimization(${name}_test)
  target_compile_definitions(${name}_test PRIVATE VELLICOR_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
                                                  VELLICOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                  VELLICOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 600)
  # A sanitizer finding ends the test, whoever runs ctest.
  if(VELLICOR_SANITIZE STREQUAL "address")
    list(APPEND props ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  elseif(VELLICOR_SANITIZE STREQUAL "thread")
    list(APPEND props ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# vellicor_bench(<name> SOURCES ... [DEPS ...])
function(vellicor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  vellicor_use_pch(${name}_bench LIBRARY)
endfunction()

# vellicor_fuzz(<name> SOURCE <file> LIBRARY <library>): a fuzz target of
# the library. With clang, a libFuzzer binary, the library instrumented so
# that coverage reaches its code; with another compiler, the target with a
# main (fuzz_replay.cpp) that replays the files it is given.
function(vellicor_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE;LIBRARY" "" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${ARG_LIBRARY} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    add_executable(${name} ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARY})
endfunction()

# Turns a file into a C++ array: <var>_data and <var>_size in namespace
# vellicor::embedded, declared in the generated header embedded/<var>.h.
function(vellicor_embed target var file)
  set(out_h ${PROJECT_BINARY_DIR}/embedded/${var}.h)
  set(out_cpp ${PROJECT_BINARY_DIR}/embedded/${var}.cpp)
  add_custom_command(
    OUTPUT ${out_h} ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DVAR=${var} -DIN=${file} -DOUT_H=${out_h} -DOUT_CPP=${out_cpp}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
endfunction()

# The runner's own binary links the libraries that Debian also ships as
# static archives from those archives: fewer shared objects for the loader
# to map and relocate at every start. Tests and benchmarks link the shared
# ones (quicker links). A target asks for the archives with the property
# VELLICOR_STATIC_DEPS.
#
# vellicor_link_choice(<out var> <shared item> <archive name> [extra items...])
# gives the link items for either case; without the archive only the shared.
# An extra item named *.a is an archive the archive needs, one named
# lib<name>.so* a shared library it needs: without either, too, only the
# shared. The global property VELLICOR_ARCHIVE_TAKEN_<archive>
# tells whether the archive was taken.
function(vellicor_link_choice out shared archive)
  set(extras)
  foreach(name IN LISTS archive ARGN)
    if(name MATCHES "\\.so\\*$")
      # A shared library the archive needs, by its file name: Debian ships
      # the unversioned link only with the library's own -dev package.
      file(GLOB found /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/${name})
      list(SORT found)
      if(NOT found)
        set(${out} ${shared} PARENT_SCOPE)
        return()
      endif()
      list(GET found 0 first)
      list(APPEND extras ${first})
      continue()
    endif()
    if(NOT name MATCHES "\\.a$")
      list(APPEND extras ${name})
      continue()
    endif()
    find_file(VELLICOR_ARCHIVE_${name} ${name} PATHS ${CMAKE_LIBRARY_ARCHITECTURE_PATHS}
              /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib NO_DEFAULT_PATH)
    if(NOT VELLICOR_ARCHIVE_${name} OR NOT VELLICOR_SANITIZE STREQUAL "")
      set(${out} ${shared} PARENT_SCOPE)
      return()
    endif()
    list(APPEND extras ${VELLICOR_ARCHIVE_${name}})
  endforeach()
  set_property(GLOBAL PROPERTY VELLICOR_ARCHIVE_TAKEN_${archive} TRUE)
  set(on "$<BOOL:$<TARGET_PROPERTY:VELLICOR_STATIC_DEPS>>")
  set(items "$<$<NOT:${on}>:${shared}>")
  foreach(extra IN LISTS extras)
    list(APPEND items "$<${on}:${extra}>")
  endforeach()
  set(${out} ${items} PARENT_SCOPE)
endfunction()

# The same for an imported pkg-config target: its link items are replaced.
function(vellicor_prefer_archive target archive)
  get_target_property(shared ${target} INTERFACE_LINK_LIBRARIES)
  vellicor_link_choice(items "${shared}" ${archive} ${ARGN})
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${items}")
endfunction()

# vellicor_header_check(ORDERS "<a.h> <b.h>" ... LIBRARIES ...)
# Builds one unit for each of our headers, which includes it twice and
# nothing else, and one unit for each order given, which includes those
# headers in that order (LIBRARIES give the include paths). A header that
# needs another to come first, or lacks its include guard, breaks the
# build. The orders (target header_order_check) are part of the default
# build; the unit per header (target header_check, `make headers`) costs
# minutes of compiling and is built on demand. The units share the
# precompiled standard headers of the libraries; what they show is our own
# headers' includes.
function(vellicor_header_check)
  cmake_parse_arguments(ARG "" "" "ORDERS;LIBRARIES" ${ARGN})
  file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/support/*.h ${PROJECT_SOURCE_DIR}/engine/*.h ${PROJECT_SOURCE_DIR}/internal/*.h
       ${PROJECT_SOURCE_DIR}/protocol/*.h ${PROJECT_SOURCE_DIR}/tests/*.h)
  list(FILTER headers EXCLUDE REGEX "(^|/)(node_modules|testdata)/")
  set(dir ${PROJECT_BINARY_DIR}/header_check)
  set(units)
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${header} id)
    file(CONFIGURE OUTPUT ${dir}/${id}.cpp CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
    list(APPEND units ${dir}/${id}.cpp)
  endforeach()
  set(orders)
  set(n 0)
  foreach(order IN LISTS ARG_ORDERS)
    separate_arguments(order)
    set(content "")
    foreach(header IN LISTS order)
      string(APPEND content "#include \"${header}\"\n")
    endforeach()
    math(EXPR n "${n} + 1")
    file(CONFIGURE OUTPUT ${dir}/order_${n}.cpp CONTENT "${content}")
    list(APPEND orders ${dir}/order_${n}.cpp)
  endforeach()
  add_library(header_check OBJECT EXCLUDE_FROM_ALL ${units})
  add_library(header_order_check OBJECT ${orders})
  foreach(target header_check header_order_check)
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
    # What the test executables are given, for the testing headers.
    target_compile_definitions(${target} PRIVATE VELLICOR_TESTDATA="${PROJECT_SOURCE_DIR}/tests/testdata"
                                                 VELLICOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                 VELLICOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
    vellicor_use_pch(${target} LIBRARY)
  endforeach()
endfunction()
