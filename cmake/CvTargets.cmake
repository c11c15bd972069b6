# cv_library(<target> [DEPS <libs>...] [EXTRA_DIRS <subdirs>...] [EXCLUDE <files>...])
#   One library per source folder: every *.cpp of the folder (and of EXTRA_DIRS) is compiled in,
#   except the EXCLUDE files of the folder (a program's main beside its library).
#   A folder without sources yet gives an interface target, so dependants still configure.
function(cv_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_DIRS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(d IN LISTS ARG_EXTRA_DIRS)
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.h)
    list(APPEND srcs ${more})
  endforeach()
  foreach(f IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  set(cpps ${srcs})
  list(FILTER cpps INCLUDE REGEX "\\.cpp$")
  if(cpps)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# cv_test(<target> [LABEL unit|e2e] [PATTERN glob] [DEPS <libs>...] [TIMEOUT s] [RESOURCE_LOCK name])
#   One GoogleTest executable from the folder's test files (default pattern test_*.cpp),
#   registered with ctest test by test. Display-less Qt, and a per-test data root is the
#   tests' own business (tests/support). RESOURCE_LOCK: the tests never run in parallel with
#   other tests holding the same lock (a fixed port, for instance).
function(cv_test target)
  cmake_parse_arguments(ARG "" "LABEL;PATTERN;TIMEOUT;RESOURCE_LOCK" "DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_PATTERN)
    set(ARG_PATTERN "test_*.cpp")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_PATTERN})
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} cv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    CV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" CV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    CV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  set(lock_props)
  if(ARG_RESOURCE_LOCK)
    set(lock_props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${lock_props}
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen;CV_BINARY_DIR=${CMAKE_BINARY_DIR};CV_AGENT_TEST_NETWORKS=127.0.0.1/32")
endfunction()
