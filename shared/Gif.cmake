# GIF decoder and the idle animation compiled in as bytes.
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/LazyCatData.cpp
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/lazy_cat.gif
          -DOUT=${CMAKE_CURRENT_BINARY_DIR}/LazyCatData.cpp -DNAME=lazy_cat
          -P ${CMAKE_CURRENT_SOURCE_DIR}/LazyCatEmbed.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lazy_cat.gif ${CMAKE_CURRENT_SOURCE_DIR}/LazyCatEmbed.cmake
  COMMENT "Embedding lazy_cat.gif")
add_library(tovra_gif STATIC CGif.cpp ${CMAKE_CURRENT_BINARY_DIR}/LazyCatData.cpp)
