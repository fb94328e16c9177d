# Makes the views into one C++ file: each HTML document with the shared CSS,
# script and labels put in at its markers, as bytes, so that any text (a raw
# string's delimiter, a trigraph, a non-ASCII byte) goes in unchanged and the
# cross build needs no tool of its own.
#
#   cmake -DVIEWS=<views folder> -DOUT=<views.cpp> -DVERSION=<x.y.z> -P embed.cmake
#
# The assembled documents are also left beside OUT, for reading.
foreach(v VIEWS OUT VERSION)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "embed.cmake: ${v} is not set")
  endif()
endforeach()

file(READ "${VIEWS}/common.css" css)
file(READ "${VIEWS}/common.js" js)
file(READ "${VIEWS}/labels.json" labels)
string(STRIP "${labels}" labels)
string(REPLACE "/*@labels.json@*/ null" "${labels}" js "${js}")

get_filename_component(out_dir "${OUT}" DIRECTORY)
# 32 bytes a line.
set(line_pattern "")
foreach(i RANGE 1 32)
  string(APPEND line_pattern "0x[0-9a-f][0-9a-f],")
endforeach()

set(body "")
foreach(pair "board;Board" "journey;Journey")
  list(GET pair 0 file)
  list(GET pair 1 name)
  file(READ "${VIEWS}/${file}.html" html)
  string(REPLACE "/*@common.css@*/" "${css}" html "${html}")
  string(REPLACE "//@common.js@" "${js}" html "${html}")
  string(REPLACE "@KIVURO_VERSION@" "${VERSION}" html "${html}")
  foreach(marker "/*@" "//@" "@KIVURO_")
    string(FIND "${html}" "${marker}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "embed.cmake: ${file}.html: a marker is left at ${at}")
    endif()
  endforeach()
  set(doc "${out_dir}/${file}.html")
  file(WRITE "${doc}" "${html}")
  file(READ "${doc}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
  string(APPEND body "constexpr unsigned char k${name}[] = {\n${hex}\n};\n\n")
endforeach()

set(text "// Made by cmd/kivuro-mcp/views/embed.cmake from the files beside it.
#include \"views.hpp\"

namespace mcpcmd::views {
namespace {

${body}std::string_view text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

std::string_view Board() { return text(kBoard, sizeof kBoard); }
std::string_view Journey() { return text(kJourney, sizeof kJourney); }

}  // namespace mcpcmd::views
")
# Written only when it changes, so that nothing is rebuilt for nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
