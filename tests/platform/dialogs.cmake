morvane_unit_test(fake_dialogs_test
  SOURCES fake_dialogs_test.cc
)
target_include_directories(fake_dialogs_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)

morvane_unit_test(dialogs_gtk_test
  SOURCES dialogs_gtk_test.cc
  LIBS morvane_platform_gtk
)

# Real GTK dialogs under Xvfb, answered with xdotool.
add_executable(dialogs_e2e dialogs_e2e_main.cc)
target_link_libraries(dialogs_e2e PRIVATE morvane_platform_gtk PkgConfig::GTK3 Threads::Threads)
find_program(MORVANE_XVFB_RUN xvfb-run)
find_program(MORVANE_XDOTOOL xdotool)
find_program(MORVANE_IMPORT import)
find_package(Python3 COMPONENTS Interpreter)
if(MORVANE_XVFB_RUN AND MORVANE_XDOTOOL AND MORVANE_IMPORT AND Python3_Interpreter_FOUND)
  add_test(NAME dialogs_e2e
    COMMAND ${MORVANE_XVFB_RUN} -a -s "-screen 0 1600x1200x24"
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dialogs_e2e.py
            $<TARGET_FILE:dialogs_e2e> ${CMAKE_CURRENT_BINARY_DIR}/dialogs_e2e.png)
  set_tests_properties(dialogs_e2e PROPERTIES LABELS "gtk" TIMEOUT 240
    ENVIRONMENT "GDK_BACKEND=x11;NO_AT_BRIDGE=1;GSETTINGS_BACKEND=memory")
else()
  message(WARNING "dialogs_e2e needs xvfb-run, xdotool, ImageMagick import and python3; not registered")
endif()

morvane_unit_test(core_plugins_test
  SOURCES core_plugins_test.cc
  LIBS morvane_platform_gtk
)
target_include_directories(core_plugins_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
