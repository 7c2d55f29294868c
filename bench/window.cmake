# The window: painting an indicator, and the whole program's start-up
# against a minimal Qt Widgets dialog.
if(NOT TARGET zorvane_app_objects)
  return()
endif()
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_executable(window_paint_bench window_paint_bench.cpp)
target_link_libraries(window_paint_bench PRIVATE zorvane_panel zorvane_allocation_count Qt6::Widgets benchmark::benchmark)

# The program and the baseline, each closing itself after its first paint.
add_executable(zorvane_first_paint window_first_paint_main.cpp)
target_link_libraries(zorvane_first_paint PRIVATE zorvane_app_objects zorvane_version_note Qt6::Widgets)
add_executable(window_baseline window_baseline.cpp)
target_link_libraries(window_baseline PRIVATE Qt6::Widgets)

add_executable(window_startup_bench window_startup_bench.cpp)
target_compile_definitions(window_startup_bench PRIVATE
  ZORVANE_FIRST_PAINT="$<TARGET_FILE:zorvane_first_paint>"
  BASELINE_FIRST_PAINT="$<TARGET_FILE:window_baseline>")
add_dependencies(window_startup_bench zorvane_first_paint window_baseline)
