# cmake -DBUILD=... -DPREFIX=... -P check_not_installed.cmake
# Installs the build into a fresh prefix and fails when any stand-in hand
# library or its configuration is among the installed files.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${out}${err}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${PREFIX}/*)
foreach(file IN LISTS installed)
  if(file MATCHES "mh_stub|libmovra_hand|\\.hand$")
    message(FATAL_ERROR "stand-in file installed: ${file}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
