# One way to declare every library and test of the project.

set(QVX_WARNINGS -Wall -Wextra -Wpedantic -Werror)

# qvx_library(name SOURCES ... [DEPS ...])
function(qvx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QVX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# qvx_test(name SOURCES ... [DEPS ...]): a GoogleTest binary registered with CTest.
# Tests run in the build tree with QVX_SOURCE_DIR and QVX_PYTHON in the environment.
function(qvx_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QVX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qvx_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  # The environment is set on the discovered tests afterwards: gtest_discover_tests splits a
  # list-valued property into separate arguments, which keeps only its first variable.
  set(environment "QVX_SOURCE_DIR=${PROJECT_SOURCE_DIR};QVX_PYTHON=${QVX_PYTHON};QT_QPA_PLATFORM=offscreen")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(WRITE "${script}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${environment}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
