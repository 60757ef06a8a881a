# One way to declare every library and test of the project.

set(QVX_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# Clang checks the lock annotations (platform/thread_annotations.h); other compilers ignore them.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QVX_WARNINGS -Wthread-safety)
endif()

# qvx_library(name SOURCES ... [DEPS ...])
function(qvx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QVX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# qvx_test(name SOURCES ... [DEPS ...] [ENVIRONMENT VAR=value ...]): a GoogleTest binary
# registered with CTest. Tests run in the build tree with QVX_SOURCE_DIR and QVX_PYTHON, and the
# variables given, in the environment.
function(qvx_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QVX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qvx_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  # The environment is set on the discovered tests afterwards: gtest_discover_tests splits a
  # list-valued property into separate arguments, which keeps only its first variable.
  set(environment "QVX_SOURCE_DIR=${PROJECT_SOURCE_DIR};QVX_PYTHON=${QVX_PYTHON};QT_QPA_PLATFORM=offscreen")
  list(APPEND environment ${ARG_ENVIRONMENT})
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(WRITE "${script}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${environment}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# qvx_fuzz_target(name SOURCES ... [DEPS ...]): a fuzz target over one parser of outside input,
# defining LLVMFuzzerTestOneInput. Its seed corpus is the folder corpus/<name>/ beside the calling
# CMakeLists.txt, its optional dictionary <name>.dict there. With QVX_FUZZ the target is a
# libFuzzer binary (scripts/fuzz runs it); otherwise it replays its corpus once under CTest, so
# every seed and every kept finding stays a regression case in the ordinary builds.
function(qvx_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
  if(NOT IS_DIRECTORY "${corpus}")
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus in ${corpus}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QVX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qvx_fuzz_support)
  if(QVX_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(qvx_fuzz ${name})
  else()
    target_link_libraries(${name} PRIVATE qvx_fuzz_replay)
    add_test(NAME fuzz_${name}_corpus COMMAND ${name} "${corpus}")
    set_tests_properties(fuzz_${name}_corpus PROPERTIES
      ENVIRONMENT "QVX_SOURCE_DIR=${PROJECT_SOURCE_DIR};QVX_PYTHON=${QVX_PYTHON}"
      TIMEOUT 300)
  endif()
endfunction()
