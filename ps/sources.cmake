# The PostScript evaluator's source files, for the native build and the
# Windows cross build: the scanner, the evaluator and its operators, image
# capture (image/) and the decode filters (filters/).  EPS_PS_SOURCES are
# built everywhere; DCTDecode is EPS_PS_JPEG_SOURCES where there is a
# libjpeg to load, EPS_PS_NO_JPEG_SOURCES where there is none.
set(EPS_PS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readahead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binsection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hexstring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ops_math.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ops_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ops_dict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ops_array.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ops_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ops_gstate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ops_inert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ops_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opnames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image/colour.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image/convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image/orient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image/plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image/turn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/asciihex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/ascii85.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/runlength.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/lzw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/flate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/isalcalls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/adler32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/predictor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/subfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/reusable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/ccittfax.cpp)
set(EPS_PS_JPEG_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/filters/dct.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters/jpegcalls.cpp)
set(EPS_PS_NO_JPEG_SOURCES ${CMAKE_CURRENT_LIST_DIR}/filters/dct_absent.cpp)
