# Target `sceneapi`: kelScene_api, kel::kelSceneapi_oo, kel::LightNode family.
# Target `scenefile`: kelScene_api_file and kel::LightFileFactory.
add_library(sceneapi STATIC
  kelSceneapi_oo.cpp
  LightNode.cpp
  LightAnimation.cpp
  LightCamera.cpp)
target_include_directories(sceneapi PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

add_library(scenefile STATIC
  kelScene_api_file.cpp
  LightFileFactory.cpp)
target_link_libraries(scenefile PUBLIC sceneapi PRIVATE safefile)
