# Fails when a source file includes a header it may not use:
#   - a layer of the framework includes only its own and lower layers
#     (platform <- foundation <- model <- transport <- engine <- macosx);
#   - the application (app/) includes only the C interface (macosx/kvInterface.h
#     and the platform types it uses), the download window's library and its own
#     headers;
#   - the download window's library (macosx/download/) only the C interface, the
#     framework's services for it (macosx/kvWindowSupport.h), the platform types
#     and its own headers;
#   - Qt only in the application and the download window's library.
# Run as: cmake -DSOURCE_DIR=<repository> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)
set(layers platform foundation model transport engine macosx)
set(violations "")

function(check_file file allowed)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
  foreach(line IN LISTS lines)
    # Both forms name a header of the tree: "engine/Kolvan.h" and <engine/Kolvan.h>.
    set(header "")
    if(line MATCHES "#[ \t]*include[ \t]*\"([a-z]+)/([^\"]*)\"")
      set(header "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
    elseif(line MATCHES "#[ \t]*include[ \t]*<([a-z]+)/([^>]*)>")
      set(header "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
    endif()
    string(REGEX REPLACE "/.*" "" folder "${header}")
    if(header)
      if(folder IN_LIST layers OR folder STREQUAL "app")
        set(ok FALSE)
        foreach(prefix IN LISTS allowed)
          string(LENGTH "${prefix}" n)
          string(SUBSTRING "${header}" 0 ${n} start)
          if(start STREQUAL prefix)
            set(ok TRUE)
          endif()
        endforeach()
        if(NOT ok)
          string(APPEND violations "\n  ${rel}: ${header}")
        endif()
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<(Q[A-Za-z]*)")
      set(qt ${CMAKE_MATCH_1})
      if(NOT rel MATCHES "^(app|macosx/download)/")
        string(APPEND violations "\n  ${rel}: Qt (<${qt}>)")
      endif()
    endif()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
endfunction()

set(below "")
foreach(layer IN LISTS layers)
  list(APPEND below "${layer}/")
  file(GLOB_RECURSE files ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp
       ${SOURCE_DIR}/${layer}/*.c)
  foreach(file IN LISTS files)
    if(NOT file MATCHES "^${SOURCE_DIR}/macosx/download/")
      check_file(${file} "${below}")
    endif()
  endforeach()
endforeach()

# The download window's library sits above the C interface and reaches the
# framework only through libkolvan's exports: the C interface, the services for
# the window library and the platform types.
file(GLOB_RECURSE files ${SOURCE_DIR}/macosx/download/*.h ${SOURCE_DIR}/macosx/download/*.cpp)
foreach(file IN LISTS files)
  check_file(${file} "macosx/download/;macosx/kvInterface.h;macosx/kvWindowSupport.h;platform/")
endforeach()

file(GLOB_RECURSE files ${SOURCE_DIR}/app/*.h ${SOURCE_DIR}/app/*.cpp)
foreach(file IN LISTS files)
  check_file(${file} "app/;platform/;macosx/kvInterface.h;macosx/download/")
endforeach()

if(violations)
  message(FATAL_ERROR "Headers included across the layers (see CMakeLists.txt):${violations}")
endif()
