# cmake -DSOURCE_DIR=DIR -P layers.cmake: fails when a file of a lower layer
# includes a header of a layer above it, so that the arrows between the layers
# run one way:
#   src/osal/            the OS layer: its own headers and the board seam only
#   src/dc/dc_usbcheck.* the USB device checker: nothing of the hot-plug manager,
#                        which starts it and hands it what it needs
#   src/dc/disc/         the disc stack: the packet layer and the disc readers
#                        nothing but each other, the OS layer and the board seam;
#                        the drive interface (dc_disc.*) also device control's
#                        events, the device table it mounts the disc in, and the
#                        local storage a BD disc waits for
#   the USB tables       src/dc/generated/ is included by nothing; the tables'
#                        header only by the USB checker, the generated file and
#                        the checker's tests (tests/dc)
# A glob DIR/** stands for every .h and .cpp file below DIR; one that starts
# with "-" takes the files it matches out of the rule.
set(rules
  "src/osal/*.h|src/osal/*.cpp" "^(osal|board)/"
  "src/dc/dc_usbcheck.*" "!^dc/dc_hotplug\\.h$"
  "src/dc/disc/**|-src/dc/disc/dc_disc.*" "^(osal|board)/|^dc/disc/(atapi|flashless|iso9660|udf)\\.h$"
  "src/dc/disc/dc_disc.*" "^(osal|board)/|^dc/disc/|^dc/(dc_events|dev_manager|dc_sata)\\.h$"
  "src/**|sim/**|bench/**|tests/**|-src/dc/dc_usbcheck.cpp|-src/dc/generated/*|-tests/dc/*"
    "!(^|/)(dc_usb_tables\\.h|generated/)")
# src/upgrade/ou_server.*: the upgrade-server client, nothing of the upgrade
# task (online_upgrade*.h), which hands it the sink of a download's progress
# and the token that stops its requests.
list(APPEND rules "src/upgrade/ou_server.*" "!^upgrade/online_upgrade[^/]*\\.h$")
set(bad "")
list(LENGTH rules n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET rules ${i} globs)
  list(GET rules ${j} allowed)
  string(REPLACE "|" ";" globs "${globs}")
  set(files "")
  set(less "")
  foreach(g IN LISTS globs)
    if(g MATCHES "^-(.*)")
      file(GLOB out "${SOURCE_DIR}/${CMAKE_MATCH_1}")
      list(APPEND less ${out})
    elseif(g MATCHES "^(.*)/\\*\\*$")
      file(GLOB_RECURSE more "${SOURCE_DIR}/${CMAKE_MATCH_1}/*.h" "${SOURCE_DIR}/${CMAKE_MATCH_1}/*.cpp")
      list(APPEND files ${more})
    else()
      file(GLOB more "${SOURCE_DIR}/${g}")
      list(APPEND files ${more})
    endif()
  endforeach()
  if(files AND less)
    list(REMOVE_ITEM files ${less})
  endif()
  if(NOT files)
    message(FATAL_ERROR "no files match ${globs}")
  endif()
  foreach(f IN LISTS files)
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(allowed MATCHES "^!")
        string(SUBSTRING "${allowed}" 1 -1 forbidden)
        set(ok ON)
        if(header MATCHES "${forbidden}")
          set(ok OFF)
        endif()
      elseif(header MATCHES "${allowed}")
        set(ok ON)
      else()
        set(ok OFF)
      endif()
      if(NOT ok)
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
        list(APPEND bad "${rel} includes \"${header}\"")
      endif()
    endforeach()
  endforeach()
endforeach()
# The board macro QX_SIMULATED_BOARD is named only inside the board seam: what
# the product must do otherwise on a simulated board it asks the seam
# (src/board/board.h), so that the product's other files compile alike in
# both builds and no file can miss the macro.
file(GLOB_RECURSE product "${SOURCE_DIR}/src/*")
foreach(f IN LISTS product)
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
  if(NOT rel MATCHES "^src/board/")
    file(STRINGS "${f}" names REGEX "QX_SIMULATED_BOARD")
    if(names)
      list(APPEND bad "${rel} names QX_SIMULATED_BOARD, which only src/board may")
    endif()
  endif()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "against the layering:\n  ${text}")
endif()
message(STATUS "the layers' includes run one way")
