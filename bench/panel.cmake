# The panel commands in the real dialog: a click on RX, TX or State to the
# end of the indicators' repaint, and a scan of sixteen ports without a
# device, each against a plain Qt click measured in the same run.
if(NOT TARGET zorvane_panel)
  return()
endif()
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

add_executable(panel_bench panel_bench.cpp)
target_link_libraries(panel_bench PRIVATE zorvane_panel zorvane_sim zorvane_test_support Qt6::Widgets Qt6::Test benchmark::benchmark)
