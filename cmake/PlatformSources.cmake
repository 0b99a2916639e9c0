# wendlemoor_platform_sources(<var> [LINUX_ONLY name...])
# The .cpp files of the calling folder for the platform being built. On
# Windows, a file in win/ stands in for the file of the same name beside it,
# and the LINUX_ONLY files (those with no counterpart of the same name) are
# left out; shared files need no #ifdef for it.
function(wendlemoor_platform_sources var)
  cmake_parse_arguments(arg "" "" "LINUX_ONLY" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    file(GLOB win_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win/*.cpp)
    foreach(src ${win_sources})
      get_filename_component(name ${src} NAME)
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${name})
    endforeach()
    foreach(name ${arg_LINUX_ONLY})
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${name})
    endforeach()
    list(APPEND sources ${win_sources})
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# wendlemoor_windows_tests(<var>)
# On Windows: drops from the list of test sources in <var> those named in
# WENDLEMOOR_LINUX_ONLY_TESTS (tests/CMakeLists.txt says why for each), and
# adds the folder's win/*_test.cpp. Elsewhere the list stays as it is.
function(wendlemoor_windows_tests var)
  set(sources ${${var}})
  if(WIN32)
    foreach(src ${sources})
      get_filename_component(name ${src} NAME_WE)
      if(name IN_LIST WENDLEMOOR_LINUX_ONLY_TESTS)
        list(REMOVE_ITEM sources ${src})
      endif()
    endforeach()
    file(GLOB win_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win/*_test.cpp)
    list(APPEND sources ${win_tests})
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
