/*
 * Maps a filter's result code to one fixed phrase, or to the number itself when the code is
 * unknown. Only RC_NOT_MINE reads differently by operation: from fltInfo it means the file was not
 * recognised, from the others a stop.
 */
#include "host/messages.h"

#include "frame/records.h"

namespace host {

const char* const NOT_READABLE = "not an EPS raster image this filter can read";

std::string resultMessage(Operation op, int32_t code) {
  switch (code) {
    case RC_SUCCESS:
      return "done";
    case RC_NOT_MINE:
      if (op == Operation::Info) return NOT_READABLE;
      return "stopped by the host (result 0)";
    case RC_NO_MEMORY:
      return "out of memory";
    case RC_WRITE_ERROR:
      return "write error: the disk may be full; the output is incomplete";
    case RC_READ_ERROR:
      return "cannot read the DOS EPS header (the file is damaged or "
             "truncated)";
    case RC_BAD_FORMAT:
      // NOT_READABLE is a plain pointer; without the std::string the + would not compile.
      return std::string(NOT_READABLE) +
             " (its format or bits per pixel is not one the loader handles)";
    case RC_OPEN_ERROR:
      return "cannot open the file for reading";
    case RC_CREATE_ERROR:
      return "cannot create the output file";
    case RC_BAD_BITS:
      return "the filter saves 8-bit images only";
    case HOST_STOPPED:
      return "stopped by the host";
    default:
      return "failed with result " + std::to_string(code);
  }
}

}  // namespace host
