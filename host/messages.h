// Words for a person: what a filter result code means for the operation
// that returned it.
#ifndef EPSFILTER_HOST_MESSAGES_H
#define EPSFILTER_HOST_MESSAGES_H

#include <cstdint>
#include <string>

namespace host {

// The value the host's own functions (getFileInfo, rowCallback, getRow,
// beginConvert) return to stop the filter.  The filter hands it back
// unchanged, and the host then has the reason in words in its context.
// No filter result code has this value.
constexpr int32_t HOST_STOPPED = -1000;

enum class Operation { Info, Load, Save };

// The meaning of `code` as returned by fltInfo, fltLoad or fltSave, for a
// message of the form "FILE: <words>".
std::string resultMessage(Operation op, int32_t code);

// The one wording for a file that fltInfo does not describe.
extern const char* const NOT_READABLE;

}  // namespace host

#endif
