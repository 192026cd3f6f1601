# Target `sceneapi`: kelScene_api, kel::kelSceneapi_oo, kel::LightNode family.
# Target `scenefile`: kelScene_api_file and kel::LightFileFactory, on
# `scenenumbers` and `byteoutput`.
add_library(sceneapi STATIC
  kelSceneapi_oo.cpp
  LightNode.cpp
  LightAnimation.cpp
  LightCamera.cpp)
target_include_directories(sceneapi PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

# The writer's pieces: number formatting (`scenenumbers`) and the output to
# the operating system (`byteoutput`), each on its own.
add_library(scenenumbers STATIC scene_numbers.cpp)
target_include_directories(scenenumbers PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
add_library(byteoutput STATIC byte_output.cpp)
target_include_directories(byteoutput PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

add_library(scenefile STATIC
  kelScene_api_file.cpp
  LightFileFactory.cpp)
target_link_libraries(scenefile PUBLIC sceneapi byteoutput PRIVATE safefile scenenumbers)
