// The filter's three exported entry points.  Each takes one host record and
// returns an integer result (frame/records.h); nothing is thrown across.
#ifndef EPSFILTER_EXPORTS_ENTRIES_H
#define EPSFILTER_EXPORTS_ENTRIES_H

#include <cstdint>

#include "frame/records.h"

// Describes the file open behind call->fileHandle.  A DOS EPS binary file
// goes to the preview delegation (read/preview.h), any other file to the
// statement analysis (read/analysis.h), and a PostScript file the analysis
// does not read to the evaluator (ps/reader.h); the result is theirs:
// RC_SUCCESS with format EPS_FORMAT_RASTER or EPS_FORMAT_PREVIEW,
// RC_NOT_MINE, or RC_NO_MEMORY.  A null call or FileInfo is RC_NOT_MINE.
extern "C" int32_t FLTAPI fltInfo(InfoCall* call);

// fltInfo as it answers without the PostScript evaluator: the preview
// delegation or the statement analysis alone.  The hex loader describes the
// file it reopens with it, so that the file stands at the hex data.
int32_t FLTAPI describeByAnalysis(InfoCall* call);

// Loads the file call->fileName names, as the host's getFileInfo describes
// it: format EPS_FORMAT_RASTER through the hex raster loader
// (read/hexload.h), or the evaluator where a fresh analysis of the file does
// not read it; EPS_FORMAT_PREVIEW through the preview delegation.
// RC_BAD_FORMAT for any other format, or when getFileInfo is missing or
// fails.
extern "C" int32_t FLTAPI fltLoad(LoadCall* call);

// Writes call->bitmap as EPS through the host's conversion callbacks
// (write/epswriter.h).
extern "C" int32_t FLTAPI fltSave(SaveCall* call);

#endif
