# oskel_proto_library(<target>
#     ROOTS   <root>...      import roots of these files: "<dir>" or "<virtual>=<dir>"
#     PROTOS  <path>...      the files, by the path they are registered under
#     [DEPENDS <target>...]  schema targets whose files these import
#     [GRPC]                 also generate gRPC stubs (for the files declaring a service)
#     [FIXUP <script>...]    cmake -P scripts run on the generated files
#     [ORDERED])             the library registers its files itself, in an order
#                            it lists (oskel::proto::RegisterInOrder); a source
#                            of the library's own (added to <target>_code) does
#                            that from OSKEL_REGISTER_SCHEMAS
#
# Each schema file is compiled once, into the archive <target>_code; <target>
# links that archive whole into every program using it, so each file
# registers with the protobuf runtime exactly once per process, even when no
# C++ code names its types. Code of the API's own (clients, route tables) is
# added to <target>_code. Generated code lands under ${OSKEL_GEN_DIR} at the
# registered path, e.g. gen/oskel/v1alpha1/oskel.pb.h.
set(OSKEL_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
set(OSKEL_PROTOC_QUIET ${CMAKE_CURRENT_LIST_DIR}/protoc-quiet.sh)
file(MAKE_DIRECTORY ${OSKEL_GEN_DIR})

function(_oskel_proto_physical out rel roots)
  foreach(root IN LISTS roots)
    if(root MATCHES "^([^=]+)=(.+)$")
      set(virt "${CMAKE_MATCH_1}")
      set(phys "${CMAKE_MATCH_2}")
      if(rel STREQUAL virt)
        set(${out} "${phys}" PARENT_SCOPE)
        return()
      endif()
      string(LENGTH "${virt}/" vlen)
      string(SUBSTRING "${rel}" 0 ${vlen} head)
      if(head STREQUAL "${virt}/")
        string(SUBSTRING "${rel}" ${vlen} -1 tail)
        set(${out} "${phys}/${tail}" PARENT_SCOPE)
        return()
      endif()
    elseif(EXISTS "${root}/${rel}")
      set(${out} "${root}/${rel}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "schema file ${rel} is under none of the roots: ${roots}")
endfunction()

function(oskel_proto_library target)
  cmake_parse_arguments(P "GRPC;ORDERED" "" "ROOTS;PROTOS;DEPENDS;FIXUP" ${ARGN})
  set(roots)
  foreach(root IN LISTS P_ROOTS)
    if(root MATCHES "^([^=]+)=(.+)$")
      get_filename_component(abs "${CMAKE_MATCH_2}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND roots "${CMAKE_MATCH_1}=${abs}")
    else()
      get_filename_component(abs "${root}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND roots "${abs}")
    endif()
  endforeach()

  set(all_roots ${roots})
  set(dep_protos)
  foreach(dep IN LISTS P_DEPENDS)
    get_target_property(dep_roots ${dep} OSKEL_PROTO_ROOTS)
    get_target_property(dep_files ${dep} OSKEL_PROTO_FILES)
    list(APPEND all_roots ${dep_roots})
    list(APPEND dep_protos ${dep_files})
  endforeach()
  list(REMOVE_DUPLICATES all_roots)

  set(include_flags -I${Protobuf_INCLUDE_DIR})
  foreach(root IN LISTS all_roots)
    list(APPEND include_flags "-I${root}")
  endforeach()

  set(physical_files)
  foreach(rel IN LISTS P_PROTOS)
    _oskel_proto_physical(phys "${rel}" "${roots}")
    list(APPEND physical_files ${phys})
  endforeach()

  set(srcs)
  foreach(rel IN LISTS P_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem "${rel}")
    set(outs ${OSKEL_GEN_DIR}/${stem}.pb.h ${OSKEL_GEN_DIR}/${stem}.pb.cc)
    set(gen_flags --cpp_out=${OSKEL_GEN_DIR})
    # Stubs only for files that declare a service: an empty stub file of a
    # message-only schema still costs a full compile of the gRPC headers.
    set(has_service FALSE)
    if(P_GRPC)
      _oskel_proto_physical(phys "${rel}" "${roots}")
      file(STRINGS "${phys}" service_lines REGEX "^[ \t]*service[ \t]")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${phys}")
      if(service_lines)
        set(has_service TRUE)
      endif()
    endif()
    if(has_service)
      list(APPEND outs ${OSKEL_GEN_DIR}/${stem}.grpc.pb.h ${OSKEL_GEN_DIR}/${stem}.grpc.pb.cc)
      list(APPEND gen_flags --grpc_out=${OSKEL_GEN_DIR}
                            --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    set(fixups)
    foreach(script IN LISTS P_FIXUP)
      get_filename_component(abs "${script}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND fixups COMMAND ${CMAKE_COMMAND} -DGEN_DIR=${OSKEL_GEN_DIR} -DSTEM=${stem} -P ${abs})
    endforeach()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND sh ${OSKEL_PROTOC_QUIET} $<TARGET_FILE:protobuf::protoc> ${include_flags} ${gen_flags} ${rel}
      ${fixups}
      DEPENDS ${physical_files} ${dep_protos} ${P_FIXUP} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${outs})
  endforeach()

  # Linked into the program rather than loaded as a shared library: the
  # loader then neither reads nor resolves the tens of thousands of symbols a
  # large schema exports, which kept megabytes of every server resident.
  set(generated_srcs ${srcs})
  if(P_ORDERED)
    # The descriptor table of every file, found by its path when the
    # library's ordered list registers it.
    set(decls "")
    set(refs "")
    foreach(rel IN LISTS P_PROTOS)
      string(REPLACE "_" "_5f" id "${rel}")
      string(REPLACE "/" "_2f" id "${id}")
      string(REPLACE "." "_2e" id "${id}")
      string(REPLACE "-" "_2d" id "${id}")
      string(APPEND decls "extern const ::google::protobuf::internal::DescriptorTable descriptor_table_${id};\n")
      string(APPEND refs "      &descriptor_table_${id},\n")
    endforeach()
    set(tables_src ${OSKEL_GEN_DIR}/schema_tables/${target}.cc)
    file(CONFIGURE OUTPUT ${tables_src} CONTENT
"// Written by oskel_proto_library: the generated files of ${target}.
#include <google/protobuf/generated_message_reflection.h>

#include \"platform/proto/registration.h\"

${decls}
namespace oskel::proto::schema_tables {
const ::oskel::proto::SchemaTables& ${target}() {
  static const ::oskel::proto::SchemaTables tables = {
${refs}  };
  return tables;
}
}  // namespace oskel::proto::schema_tables
")
    list(APPEND srcs ${tables_src})
  endif()

  add_library(${target}_code STATIC ${srcs})
  set_source_files_properties(${generated_srcs} PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(${target}_code SYSTEM PUBLIC ${OSKEL_GEN_DIR})
  target_link_libraries(${target}_code PUBLIC protobuf::libprotobuf ${P_DEPENDS})
  if(P_GRPC)
    target_link_libraries(${target}_code PUBLIC gRPC::grpc++)
  endif()
  if(P_ORDERED)
    target_link_libraries(${target}_code PUBLIC oskel_proto_registration)
  endif()
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}_code>")
  set_target_properties(${target} PROPERTIES
    OSKEL_PROTO_ROOTS "${all_roots}"
    OSKEL_PROTO_FILES "${physical_files};${dep_protos}")
endfunction()
