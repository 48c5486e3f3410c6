# oskel_add_subdirs(<dir>...): add each listed folder that has a CMakeLists.txt,
# in the order given (a folder may only use targets of folders before it at
# configure time, e.g. schema targets it imports).
function(oskel_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
