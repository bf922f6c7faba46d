# The layer check (CheckLayers.cmake) over small source trees: each case writes
# one file into an empty tree, runs the check on it and compares the outcome
# (passes, or fails naming the file and the header).
# Run as: cmake -DCHECK=<CheckLayers.cmake> -DWORK_DIR=<scratch folder> -P CheckLayersTest.cmake
cmake_minimum_required(VERSION 3.25)

set(failures "")

# check_case(<name> <file in the tree> <include line> <expected violation or "">)
function(check_case name file line expected)
  set(tree ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  file(WRITE ${tree}/${file} "// case ${name}\n${line}\nint x;\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      string(APPEND failures "\n${name}: ${file} with [${line}] was refused:\n${out}")
    endif()
  else()
    string(FIND "${out}" "${file}: ${expected}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      string(APPEND failures "\n${name}: ${file} with [${line}] should fail naming ${expected}:\n${out}")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# The application reaches the framework only through the C interface.
check_case(app_angle_engine app/main.cpp "#include <engine/Kolvan.h>" "engine/Kolvan.h")
check_case(app_quoted_engine app/main.cpp "#include \"engine/Kolvan.h\"" "engine/Kolvan.h")
check_case(app_angle_spaced app/x.h "  #  include   <transport/HinClient.h>" "transport/HinClient.h")
check_case(app_angle_interface app/main.cpp "#include <macosx/kvInterface.h>" "")
check_case(app_quoted_interface app/main.cpp "#include \"macosx/kvInterface.h\"" "")
check_case(app_angle_platform app/main.cpp "#include <platform/CoreFoundation.h>" "")
check_case(app_system_headers app/main.cpp "#include <sys/stat.h>\n#include <libxml/tree.h>" "")
# A layer includes only its own and lower layers, in either form.
check_case(model_angle_engine model/Rule.cpp "#include <engine/Kolvan.h>" "engine/Kolvan.h")
check_case(platform_angle_foundation platform/CFString.cpp "#include <foundation/Log.h>" "foundation/Log.h")
check_case(engine_angle_app engine/Kolvan.cpp "#include <app/Strings.h>" "app/Strings.h")
check_case(engine_angle_lower engine/Kolvan.cpp "#include <model/Rule.h>" "")
# Qt only in the application and the download window's library.
check_case(engine_qt engine/Kolvan.cpp "#include <QString>" "Qt (<QString>)")
check_case(download_qt macosx/download/Window.cpp "#include <QWidget>" "")
# The download window's library reaches the engine only through libkolvan's exports.
check_case(download_engine macosx/download/Alert.cpp "#include \"engine/SendStep.h\"" "engine/SendStep.h")
check_case(download_angle_engine macosx/download/Alert.cpp "#include <engine/EngineLog.h>" "engine/EngineLog.h")
check_case(download_support macosx/download/Alert.cpp "#include \"macosx/kvWindowSupport.h\"" "")

if(failures)
  message(FATAL_ERROR "The layer check misjudged:${failures}")
endif()
message(STATUS "The layer check judged every case right")
