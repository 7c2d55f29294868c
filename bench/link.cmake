add_executable(link_bench link_bench.cpp)
target_link_libraries(link_bench PRIVATE zorvane_link zorvane_sim benchmark::benchmark)
target_compile_definitions(link_bench PRIVATE ZORVANE_CTL="$<TARGET_FILE:zorvane-ctl>")
