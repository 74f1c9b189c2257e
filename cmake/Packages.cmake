# zt_package(<name> [DEPS targets...] [TEST_DEPS targets...] [TEST_ENV VAR=VALUE...])
#
# Declares the library of the package in the calling folder from its *.cpp files
# (tests, *_test.cpp, and programs, main.cpp, excluded), and one test program
# from its *_test.cpp files when there are any.
function(zt_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS;TEST_ENV" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|/main)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${PKG_DEPS})
    zt_use_pch(${name} lib)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${PKG_DEPS})
  endif()
  if(ZT_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    zt_use_pch(${name}_test test)
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${PKG_TEST_ENV}" TIMEOUT 300)
  endif()
endfunction()

# zt_program(<name> SOURCES files... DEPS targets...)
function(zt_program name)
  cmake_parse_arguments(PRG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${PRG_SOURCES})
  target_link_libraries(${name} PRIVATE ${PRG_DEPS})
  zt_use_pch(${name} lib)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()
