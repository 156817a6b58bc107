# Build rules shared by every folder of the tree.

include(${CMAKE_CURRENT_LIST_DIR}/VersionNote.cmake)

# Our own code builds without a warning: each target takes these privately, and the
# headers of Qt, GoogleTest, Google Benchmark and libjpeg come in as system headers
# (imported targets), whose warnings are not ours to mend. A warning is an error only
# where the test command and CI ask for it (VISTREL_WERROR): a user's build, at any
# optimisation level, never stops on a compiler's false positive.
option(VISTREL_WERROR "Treat warnings in our own code as errors" OFF)
set(VISTREL_WARNINGS -Wall -Wextra -Wshadow -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual
    -Wunused-parameter -Wno-missing-field-initializers)
if(VISTREL_WERROR)
  list(APPEND VISTREL_WARNINGS -Werror)
endif()
# The test programs are compiled without optimisation in every build type: they are
# most of the tree's compile time and their own speed does not matter, while the
# product libraries they test keep the build type's optimisation. Line tables are
# enough for a failing test's stack.
set(VISTREL_TEST_OPTIONS $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0> $<$<CONFIG:RelWithDebInfo>:-g1>)
set(VISTREL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# LLVM's linker links the many sanitizer-instrumented test programs in about half
# the time of the default one (scripts/packages/build.txt installs it).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VISTREL_HAVE_LLD)
if(VISTREL_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# ThreadSanitizer cannot share a process with AddressSanitizer: the two are separate builds.
if(VISTREL_TSAN AND (VISTREL_SANITIZE OR VISTREL_FUZZ))
  message(FATAL_ERROR "VISTREL_TSAN excludes VISTREL_SANITIZE and VISTREL_FUZZ; use a build folder of its own")
endif()

if(VISTREL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # A test that cannot run under ThreadSanitizer skips itself with GTEST_SKIP and the reason.
  add_compile_definitions(VISTREL_TSAN_BUILD=1)
elseif(VISTREL_FUZZ)
  # The libraries carry coverage instrumentation so that libFuzzer sees inside them.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VISTREL_SANITIZE)
  add_compile_options(${VISTREL_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds every subfolder of `parent` that has a CMakeLists.txt.
function(vistrel_add_subdirectories parent)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${parent} ${CMAKE_SOURCE_DIR}/${parent}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${parent}/${child} AND EXISTS ${CMAKE_SOURCE_DIR}/${parent}/${child}/CMakeLists.txt)
      add_subdirectory(${parent}/${child})
    endif()
  endforeach()
endfunction()

# vistrel_library(<name> [DEPS <vistrel libs>] [LIBS <other libs>])
# A static library `vistrel_<name>` of every .cpp in the calling folder (tests/ excluded).
function(vistrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  # In the sanitizer trees the libraries are shared: each of the many instrumented
  # test programs then links only its own code instead of a copy of every library,
  # which took most of those trees' link time. A user's build links them statically.
  if(VISTREL_SANITIZE OR VISTREL_TSAN)
    add_library(vistrel_${name} SHARED ${sources})
  else()
    add_library(vistrel_${name} STATIC ${sources})
  endif()
  target_include_directories(vistrel_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vistrel_${name} PRIVATE ${VISTREL_WARNINGS})
  if(VISTREL_TSAN)
    # The libraries at -O1 run the instrumented suite much faster and every access is
    # still seen; the test programs stay at -O0, where they compile in half the time.
    target_compile_options(vistrel_${name} PRIVATE -O1)
  endif()
  set(deps "")
  foreach(d ${ARG_DEPS})
    list(APPEND deps vistrel_${d})
  endforeach()
  target_link_libraries(vistrel_${name} PUBLIC ${deps} ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY VISTREL_LIBRARIES vistrel_${name})
endfunction()

# vistrel_timing_sensitive(<test program> <test name>... REASON <why>)
# Labels tests "timing": their pass depends on how quickly a loaded machine answers,
# and the AddressSanitizer run of the test command gives them a second try
# (scripts/test.sh). Every entry (cmake/TimingSensitive.cmake) says why the test
# cannot be made exact; a test that fails because of a race is mended instead.
function(vistrel_timing_sensitive target)
  cmake_parse_arguments(ARG "" "REASON" "" ${ARGN})
  if(NOT ARG_REASON)
    message(FATAL_ERROR "vistrel_timing_sensitive(${target}): say why (REASON)")
  endif()
  set_property(GLOBAL APPEND PROPERTY VISTREL_TIMING_${target} ${ARG_UNPARSED_ARGUMENTS})
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/TimingSensitive.cmake)

# Each folder's tests/ (core/* and apps/*) holds one test program per test_*.cpp
# file, linked with the folder's library and the shared test support; other .cpp
# files there are helpers linked into every test program of that folder.
function(vistrel_add_test_folders parent)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${parent} ${CMAKE_SOURCE_DIR}/${parent}/*)
  list(SORT children)
  foreach(child ${children})
    set(dir ${CMAKE_SOURCE_DIR}/${parent}/${child}/tests)
    if(IS_DIRECTORY ${dir} AND TARGET vistrel_${child})
      # A folder whose tests need a main of their own (a windowed one starts a
      # QApplication) names the library that has it: VISTREL_TEST_MAIN_<folder>.
      get_property(main GLOBAL PROPERTY VISTREL_TEST_MAIN_${child})
      if(NOT main)
        set(main GTest::gtest_main)
      endif()
      vistrel_add_test_folder(${child} ${dir} "${main}")
    endif()
  endforeach()
endfunction()

# GoogleTest and GoogleMock are parsed once per build instead of once per test
# program (they are most of a test file's compile time): every test program reuses
# this target's precompiled header. A program built like it (an executable, the same
# flags); where the compiler finds the header unusable it reads the headers as usual.
function(vistrel_test_pch)
  if(TARGET vistrel_test_pch)
    return()
  endif()
  add_executable(vistrel_test_pch ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_compile_options(vistrel_test_pch PRIVATE ${VISTREL_WARNINGS} ${VISTREL_TEST_OPTIONS})
  target_link_libraries(vistrel_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(vistrel_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# The test programs of one library: vistrel_add_test_folder(<name> <tests dir> <main>),
# where <main> is the library that provides main().
function(vistrel_add_test_folder child dir main)
  vistrel_test_pch()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(REMOVE_ITEM helpers ${tests} "")
  set(helperlib "")
  if(helpers)
    # Compiled once for the folder, not once per test program.
    set(helperlib ${child}_testhelpers)
    add_library(${helperlib} STATIC ${helpers})
    target_compile_options(${helperlib} PRIVATE ${VISTREL_WARNINGS} ${VISTREL_TEST_OPTIONS})
    target_compile_definitions(${helperlib} PRIVATE VISTREL_TEST_FIXTURES="${dir}/fixtures")
    target_link_libraries(${helperlib} PUBLIC vistrel_${child} vistrel_testsupport GTest::gtest GTest::gmock)
  endif()
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(target ${child}_${stem})
    add_executable(${target} ${t})
    target_compile_options(${target} PRIVATE ${VISTREL_WARNINGS} ${VISTREL_TEST_OPTIONS})
    target_compile_definitions(${target} PRIVATE VISTREL_TEST_FIXTURES="${dir}/fixtures")
    target_link_libraries(${target} PRIVATE ${helperlib} vistrel_${child} vistrel_testsupport GTest::gtest GTest::gmock ${main})
    # Folders with a main of their own are the Qt ones, compiled as position-independent
    # code for Qt, which the shared header (built for programs) does not fit; so are the
    # tests of a program folder that marks itself with VISTREL_QT_TESTS_<folder>.
    get_property(qtTests GLOBAL PROPERTY VISTREL_QT_TESTS_${child})
    if(main STREQUAL "GTest::gtest_main" AND NOT qtTests)
      target_precompile_headers(${target} REUSE_FROM vistrel_test_pch)
    endif()
    # Programs and scripted peers that the folder's tests start.
    if(TARGET ${child}_fixtures)
      add_dependencies(${target} ${child}_fixtures)
    endif()
    gtest_discover_tests(${target}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${child} TIMEOUT 180 ENVIRONMENT "VISTREL_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
    # test_*_slow.cpp run with real timings (a minute or more); they carry the label
    # "slow" as well, so that they can be picked out or left out. Tests listed in
    # cmake/TimingSensitive.cmake carry "timing". (The discovery cannot pass a list as
    # a property, so the labels are set after it.)
    set(labels ${child})
    if(stem MATCHES "_slow$")
      list(APPEND labels slow)
    endif()
    get_property(timing GLOBAL PROPERTY VISTREL_TIMING_${target})
    if(stem MATCHES "_slow$" OR timing)
      set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
      file(WRITE ${labels_file} "foreach(t IN LISTS ${target}_TESTS)\n  set(labels \"${labels}\")\n")
      foreach(name ${timing})
        file(APPEND ${labels_file} "  if(t STREQUAL \"${name}\")\n    string(APPEND labels \";timing\")\n  endif()\n")
      endforeach()
      file(APPEND ${labels_file} "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"\${labels}\")\nendforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    endif()
  endforeach()
endfunction()

# A program of the system: vistrel_program(<name> SOURCES ... DEPS ...)
function(vistrel_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VISTREL_WARNINGS})
  set(deps "")
  foreach(d ${ARG_DEPS})
    list(APPEND deps vistrel_${d})
  endforeach()
  target_link_libraries(${name} PRIVATE ${deps} ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  # Every program carries its product version, read back by GetFileVersionNumbers.
  vistrel_version_note(${name})
endfunction()
