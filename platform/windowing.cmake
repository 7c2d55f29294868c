# The windowing layer over Qt 6 Widgets: application, dialogs, owner-drawn
# buttons, device contexts, icons and the Qt message box.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(zorvane_windowing STATIC
  brush.cpp
  button.cpp
  cmdtarget.cpp
  dataexchange.cpp
  dc.cpp
  dialog.cpp
  dialog_widget.cpp
  gdiobj.cpp
  icon.cpp
  owner_draw_button.cpp
  paintdc.cpp
  pen.cpp
  qt_msgbox.cpp
  qt_text.cpp
  waitcursor.cpp
  winapp.cpp
  winuser.cpp
  wnd.cpp
)
target_include_directories(zorvane_windowing PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zorvane_windowing PUBLIC zorvane_base zorvane_res PRIVATE Qt6::Widgets)
# The help lookup tries the build tree's copy only for a program run from there.
target_compile_definitions(zorvane_windowing PRIVATE ZORVANE_BUILD_TREE="${PROJECT_BINARY_DIR}")
