# hp_module(NAME SOURCES ... DEPS ...): the library of module NAME, `hp_NAME`.
function(hp_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    # A module with headers only (so far).
    add_library(hp_${name} INTERFACE)
    target_include_directories(hp_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(hp_${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(hp_${name} STATIC ${A_SOURCES})
  target_include_directories(hp_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(hp_${name} PUBLIC ${A_DEPS})
endfunction()

# hp_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): a GoogleTest binary whose
# cases each become a CTest test. GTEST_SKIP() shows as skipped in CTest's summary.
function(hp_test name)
  if(NOT HP_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE HP_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
