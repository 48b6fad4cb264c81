# The .cpp files of a folder that belong to the system being built: a file
# named *_darwin.cpp only on macOS, *_linux.cpp everywhere else.
function(kirv_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(APPLE)
    list(FILTER srcs EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_darwin\\.cpp$")
  endif()
  set(${out} "${srcs}" PARENT_SCOPE)
endfunction()

# kirv_module(<name> [DEPS <targets>...])
# Builds the calling folder's sources (see kirv_sources) into the static
# library kirv_<name>.
# DEPS names exactly what the module may use, so a wrong arrow fails to link.
function(kirv_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  kirv_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  if(srcs)
    add_library(kirv_${name} STATIC ${srcs})
    target_include_directories(kirv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kirv_${name} PUBLIC ${M_DEPS})
  else()
    # A module whose first source has not landed yet.
    add_library(kirv_${name} INTERFACE)
    target_include_directories(kirv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kirv_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# kirv_test(<module> [DEPS <targets>...])
# One GoogleTest binary per test folder; each test case becomes a CTest test.
function(kirv_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  kirv_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT srcs)
    return()
  endif()
  add_executable(kirv_${name}_test ${srcs})
  target_link_libraries(kirv_${name}_test PRIVATE ${T_DEPS} kirv_testkit GTest::gmock GTest::gtest_main)
  target_compile_definitions(kirv_${name}_test PRIVATE
    KIRV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KIRV_BINARY="$<TARGET_FILE:kirv>")
  gtest_discover_tests(kirv_${name}_test DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300)
endfunction()
