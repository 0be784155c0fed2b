# What makes portavex.exe a proper Windows program: the manifest, the version
# information and the icon compiled in with windres, and release builds
# stripped with their debug symbols kept beside them in portavex.exe.debug.
# Included from src/app/CMakeLists.txt for the Windows build only.

enable_language(RC)

set(PORTAVEX_DESCRIPTION "Portavex migration assistant")
set(PORTAVEX_COMPANY "The Portavex developers")
set(PORTAVEX_COPYRIGHT "Copyright (C) 2026 The Portavex developers")

# Windows keeps versions as four numbers; the project version fills them from
# the left.
set(quad "")
foreach(component MAJOR MINOR PATCH TWEAK)
  set(part "${PROJECT_VERSION_${component}}")
  if(part STREQUAL "")
    set(part 0)
  endif()
  list(APPEND quad ${part})
endforeach()
list(JOIN quad "." PORTAVEX_VERSION_QUAD)
list(JOIN quad "," PORTAVEX_VERSION_COMMAS)

set(res_dir ${CMAKE_CURRENT_SOURCE_DIR}/resources)
set(PORTAVEX_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/portavex.manifest)
set(PORTAVEX_ICON ${CMAKE_CURRENT_BINARY_DIR}/portavex.ico)
configure_file(${res_dir}/portavex.manifest ${PORTAVEX_MANIFEST} @ONLY)
configure_file(${res_dir}/portavex.rc.in ${CMAKE_CURRENT_BINARY_DIR}/portavex.rc @ONLY)

# The icon: the page's icon.svg drawn at the sizes Explorer and the taskbar ask
# for. The largest one stays PNG inside the .ico, as Windows expects.
find_program(PORTAVEX_RSVG_CONVERT rsvg-convert)
find_program(PORTAVEX_ICOTOOL icotool)
if(NOT PORTAVEX_RSVG_CONVERT OR NOT PORTAVEX_ICOTOOL)
  message(FATAL_ERROR "rsvg-convert and icotool make the program's icon: run scripts/install-deps.sh first")
endif()
set(icon_svg ${PROJECT_SOURCE_DIR}/src/web/assets/icon.svg)
set(icon_commands "")
set(icon_pngs "")
foreach(size 16 24 32 48 64 256)
  set(png ${CMAKE_CURRENT_BINARY_DIR}/icon-${size}.png)
  list(APPEND icon_commands COMMAND ${PORTAVEX_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg})
  if(size EQUAL 256)
    list(APPEND icon_pngs --raw=${png})
  else()
    list(APPEND icon_pngs ${png})
  endif()
endforeach()
add_custom_command(
  OUTPUT ${PORTAVEX_ICON}
  ${icon_commands}
  COMMAND ${PORTAVEX_ICOTOOL} --create --output=${PORTAVEX_ICON} ${icon_pngs}
  DEPENDS ${icon_svg}
  COMMENT "Drawing the program icon from icon.svg"
  VERBATIM)

set(rc ${CMAKE_CURRENT_BINARY_DIR}/portavex.rc)
target_sources(portavex PRIVATE ${rc})
set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${PORTAVEX_MANIFEST};${PORTAVEX_ICON}")

# The release file carries no symbols; portavex.exe.debug beside it holds them
# for crash analysis (gdb finds it through the .gnu_debuglink section).
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(exe $<TARGET_FILE:portavex>)
  add_custom_command(TARGET portavex POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${exe} ${exe}.debug
    COMMAND ${CMAKE_STRIP} --strip-all ${exe}
    COMMAND ${CMAKE_COMMAND} -E chdir $<TARGET_FILE_DIR:portavex> ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:portavex>.debug $<TARGET_FILE_NAME:portavex>
    COMMENT "Keeping the debug symbols in portavex.exe.debug and stripping portavex.exe"
    VERBATIM)
endif()
