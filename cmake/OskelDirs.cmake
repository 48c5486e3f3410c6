# oskel_add_subdirs(<dir>...): add each listed folder, in the order given (a
# folder may only use targets of folders before it at configure time, e.g.
# schema targets it imports). A listed folder without a CMakeLists.txt stops
# the configuration: a renamed or deleted folder must not drop its targets
# and tests silently.
function(oskel_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "oskel_add_subdirs: ${CMAKE_CURRENT_SOURCE_DIR}/${dir} has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()
