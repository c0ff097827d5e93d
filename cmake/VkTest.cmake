# vk_add_test(<name> SOURCES <files...> LIBS <targets...> [RESOURCE_LOCK <name>])
# Builds one GoogleTest executable and registers every test case in it with CTest; each case
# runs in a process of its own. Tests that share an outside resource (the local broker's work
# queue) name it in RESOURCE_LOCK so that CTest never runs them at the same time.
function(vk_add_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  set(props TIMEOUT 300)
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
