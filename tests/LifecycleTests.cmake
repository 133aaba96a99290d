# The lifecycle tests of CamCfgDevManager, included from CMakeLists.txt.

# The log and the device's calls on one line of time, for the tests and for the
# exit child alike.
add_library(camcfglifecycletimeline STATIC LifecycleTimeline.cpp)
target_link_libraries(camcfglifecycletimeline PUBLIC camcfgtestsupport)

# A client process that ends while the manager serves; lifecycle_test runs it
# and reads the steps it prints.
add_executable(lifecycle_exit_child lifecycle_exit_child.cpp)
# The fake first, as in every test program.
target_link_libraries(lifecycle_exit_child PRIVATE fakecfgdriver camcfglifecycletimeline camcfgserver)

camcfg_add_test(lifecycle_test
  LifecycleFixture.cpp
  lifecycle_init_test.cpp
  lifecycle_teardown_test.cpp
  lifecycle_loop_test.cpp
  lifecycle_exit_test.cpp)
target_link_libraries(lifecycle_test PRIVATE camcfglifecycletimeline android::utils)
target_compile_definitions(lifecycle_test PRIVATE
  CAMCFG_EXIT_CHILD_PATH="$<TARGET_FILE:lifecycle_exit_child>")
add_dependencies(lifecycle_test lifecycle_exit_child)

# The singleton's construction, which only a process that has not built it yet
# can show.
camcfg_add_test(lifecycle_singleton_test lifecycle_singleton_test.cpp)
