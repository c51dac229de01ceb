# The async run time: worker pool and blocking-thread pool.
target_sources(morvane_platform_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/runtime.cc)
