# Builds the fonts (from the installed font packages) and the window icon into tallowick_ui. The font files are
# never copied into the source tree; the generated source only names them.
find_file(TALLOWICK_DEJAVU_SANS DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu NO_DEFAULT_PATH REQUIRED)
find_file(TALLOWICK_HACK_REGULAR Hack-Regular.ttf PATHS /usr/share/fonts/truetype/hack NO_DEFAULT_PATH REQUIRED)
set(TALLOWICK_ICON_PNG ${CMAKE_CURRENT_LIST_DIR}/assets/icon.png)

set(embedded_source ${CMAKE_CURRENT_BINARY_DIR}/ui/embedded.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/embedded.cpp.in ${embedded_source} @ONLY)
set_source_files_properties(${embedded_source} PROPERTIES
  OBJECT_DEPENDS "${TALLOWICK_DEJAVU_SANS};${TALLOWICK_HACK_REGULAR};${TALLOWICK_ICON_PNG}")
target_sources(tallowick_ui PRIVATE ${embedded_source})
