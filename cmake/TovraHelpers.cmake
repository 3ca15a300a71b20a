# Adds every direct child folder of DIR that has a CMakeLists.txt, in name order.
function(tovra_add_children dir)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

find_package(GTest REQUIRED)

# tovra_gtest(NAME SOURCES a.cpp b.cpp LIBS x y [NETNS] [TIMEOUT s] [ENV K=V ...])
# One CTest test per binary. NETNS runs it in a private network namespace with loopback up,
# so tests that bind fixed ports can run side by side.
function(tovra_gtest name)
  cmake_parse_arguments(T "NETNS" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_NETNS)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/run-in-netns $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}>)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TOVRA_ROOT=${TOVRA_STAGE_ROOT};TOVRA_BIN=${CMAKE_BINARY_DIR}/bin;TOVRA_SOURCE=${PROJECT_SOURCE_DIR};QT_QPA_PLATFORM=offscreen;${T_ENV}")
endfunction()
