# Builds the fonts (from the installed font packages) and the window icon into tallowick_ui. The font files are
# never copied into the source tree; the generated source only names them.
find_file(TALLOWICK_DEJAVU_SANS DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu NO_DEFAULT_PATH REQUIRED)
find_file(TALLOWICK_HACK_REGULAR Hack-Regular.ttf PATHS /usr/share/fonts/truetype/hack NO_DEFAULT_PATH REQUIRED)

# The icon at the sizes window managers show, smallest first (drawn by assets/make_icon.py).
set(icon_files)
set(TALLOWICK_ICON_EMBEDS)
set(TALLOWICK_ICON_SPANS)
foreach(size 16 32 48 64 128 256)
  set(file ${CMAKE_CURRENT_LIST_DIR}/assets/icon-${size}.png)
  list(APPEND icon_files ${file})
  string(APPEND TALLOWICK_ICON_EMBEDS "TALLOWICK_EMBED(icon_${size}, \"${file}\")\n")
  string(APPEND TALLOWICK_ICON_SPANS "      {tallowick_embedded_icon_${size}_begin, tallowick_embedded_icon_${size}_end},\n")
endforeach()

set(embedded_source ${CMAKE_CURRENT_BINARY_DIR}/ui/embedded.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/embedded.cpp.in ${embedded_source} @ONLY)
set_source_files_properties(${embedded_source} PROPERTIES
  OBJECT_DEPENDS "${TALLOWICK_DEJAVU_SANS};${TALLOWICK_HACK_REGULAR};${icon_files}")
target_sources(tallowick_ui PRIVATE ${embedded_source})
