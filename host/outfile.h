// Output files that are never lost or half-written: the data go to a
// temporary file in the target's folder, which replaces the target only
// once everything has been written.
#ifndef EPSFILTER_HOST_OUTFILE_H
#define EPSFILTER_HOST_OUTFILE_H

#include <string>

namespace host {

struct PendingOutput {
  std::string target;
  std::string temp;       // empty once committed or discarded
  bool replace = false;   // an existing target may be replaced
  int slot = -1;          // its place in the list removed on a signal
};

// Checks that `target` may be written (it does not exist, or `replace`)
// and creates an empty temporary file beside it, with the permissions a
// new file gets (0666 less the umask).
bool beginOutput(const std::string& target, bool replace, PendingOutput* out,
                 std::string* error);

// Renames the temporary file to the target.  Without `replace` this never
// overwrites a file that appeared in the meantime.
bool commitOutput(PendingOutput* out, std::string* error);

// Removes the temporary file; the target is left as it was.
void discardOutput(PendingOutput* out);

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove every
// temporary file still pending, then end the process by that signal, so
// that an interrupted run leaves nothing half-written behind.
void removeOutputsOnSignal();

}  // namespace host

#endif
