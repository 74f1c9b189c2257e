# Precompiled headers shared by every target: most of a unit's parse time goes
# to the same library headers (the standard library, fmt, Boost.JSON, and
# GoogleTest in tests), so they are parsed once per build rather than once per
# unit. Only library headers belong here: the project's own headers change too
# often, and a change to one would rebuild everything.
#
# A precompiled header is only used where a unit compiles with the same
# definitions and flags it was made with (CMake adds -Winvalid-pch, which warns
# of a mismatch rather than parsing the headers again in silence). So that one
# header serves every target, the definitions the libraries bring are set for
# every target (they only select how a library is linked).
#
# A unit with a precompiled header sees those library headers whether it
# includes them or not; ZT_PCH=OFF builds without them, to check that every
# file includes what it uses.

if(NOT ZT_PCH)
  function(zt_use_pch target kind)
  endfunction()
  return()
endif()

foreach(lib Boost::json Boost::container Boost::url fmt::fmt)
  get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
  if(defs)
    add_compile_definitions(${defs})
  endif()
endforeach()

set(ZT_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
  <thread> <tuple> <utility> <vector>
  <fmt/format.h> <boost/json.hpp>)

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/empty.cpp CONTENT "")

# zt_pch_lib serves libraries and programs, zt_pch_test the test programs.
add_library(zt_pch_lib OBJECT ${CMAKE_BINARY_DIR}/pch/empty.cpp)
target_link_libraries(zt_pch_lib PRIVATE Boost::json fmt::fmt)
target_precompile_headers(zt_pch_lib PRIVATE ${ZT_PCH_HEADERS})

if(ZT_TESTS)
  add_library(zt_pch_test OBJECT ${CMAKE_BINARY_DIR}/pch/empty.cpp)
  target_link_libraries(zt_pch_test PRIVATE Boost::json fmt::fmt GTest::gmock GTest::gtest_main)
  target_precompile_headers(zt_pch_test PRIVATE ${ZT_PCH_HEADERS} <gtest/gtest.h>)
endif()

# zt_use_pch(<target> lib|test)
function(zt_use_pch target kind)
  target_precompile_headers(${target} REUSE_FROM zt_pch_${kind})
endfunction()
