# The bare C cycle is the floor that the one-shot zorvane-ctl process is
# measured against.
enable_language(C)
add_executable(bare_cycle bare_cycle.c)

add_executable(link_bench link_bench.cpp)
target_link_libraries(link_bench PRIVATE zorvane_link zorvane_sim zorvane_test_support benchmark::benchmark)
target_compile_definitions(link_bench PRIVATE ZORVANE_CTL="$<TARGET_FILE:zorvane-ctl>"
                                              ZORVANE_BARE_CYCLE="$<TARGET_FILE:bare_cycle>")
add_dependencies(link_bench zorvane-ctl bare_cycle)
