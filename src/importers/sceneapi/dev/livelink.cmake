# Target `livelink`: installation discovery and launch, logging, the live
# library loader and kel::RepeatLinkFactory.
add_library(livelink STATIC
  trevask_install.cpp
  Log.cpp
  trevasklive_loader.cpp
  live_answers.cpp
  RepeatLinkFactory.cpp)
target_include_directories(livelink PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(livelink PUBLIC sceneapi PRIVATE PkgConfig::TINYXML2 ${CMAKE_DL_LIBS})
