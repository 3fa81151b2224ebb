// Saving with the host library's own EPS writer (write/richwriter.h), which
// keeps the source's kind, compresses on request and adds a DOS EPS TIFF
// preview; the filter module's fltSave (host/save.h) writes 8-bit grey
// only.
#ifndef EPSFILTER_HOST_RICHSAVE_H
#define EPSFILTER_HOST_RICHSAVE_H

#include <cstdint>
#include <string>

#include "host/save.h"
#include "write/epskind.h"

namespace host {

struct RichSaveOptions {
  epswrite::EpsCompression compression = epswrite::EpsCompression::None;
  bool preview = false;      // DOS EPS with a TIFF preview
  int32_t previewSize = 0;   // the preview's longer side at most; 0 full size
  bool grey = false;         // 8-bit grey whatever the source holds
  int32_t threads = 0;       // deflate workers; 0 one a core
};

// The kind `format` is saved in under `options`.
epswrite::EpsKind kindForSave(const PixelFormat& format, const RichSaveOptions& options);

// Saves `source` as `outPath`.  The outcome's result is the writer's
// (RC_SUCCESS, or a failure code, HOST_STOPPED when the source failed, with
// the reason in words).  On failure the file at outPath is incomplete: the
// caller discards it.
bool saveRichEps(const std::string& outPath, RowSource* source, const RichSaveOptions& options,
                 SaveOutcome* outcome, ProgressFn progress = nullptr,
                 void* progressArg = nullptr);

// The same into `fd`, an open, empty file that the caller holds (an output
// of outfile.h), as saveThroughFilterTo does: `name` is only the name the
// writer is given.
bool saveRichEpsTo(int fd, const std::string& name, RowSource* source,
                   const RichSaveOptions& options, SaveOutcome* outcome,
                   ProgressFn progress = nullptr, void* progressArg = nullptr);

}  // namespace host

#endif
