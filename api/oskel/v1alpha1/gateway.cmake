# REST mapping of the Oskel service over the gateway runtime.
add_library(oskel_api_gateway STATIC oskel_gateway.cc)
target_link_libraries(oskel_api_gateway PUBLIC oskel_api_proto oskel_gateway)
target_include_directories(oskel_api_gateway PUBLIC ${PROJECT_SOURCE_DIR})

oskel_test(oskel_api_gateway_test
  SOURCES oskel_gateway_test.cc
  LIBS oskel_api_gateway)
