// Output files that are never lost, half-written or redirected.
//
// An output is one descriptor held from its creation to its commit; it is
// never opened again by name.  Where the file system allows it the file is
// made with O_TMPFILE in the target's folder: it has no name until it is
// complete, when linkat gives it the target's name (and nothing is left
// behind even by SIGKILL).  Elsewhere it is a file under a short random name
// in that folder, created with O_EXCL and O_NOFOLLOW and renamed into place.
//
// Without `replace` the target name is taken only if nothing holds it when
// the file is linked in (linkat and RENAME_NOREPLACE never overwrite, and a
// symbolic link planted meanwhile is not followed).  With `replace` the file
// is linked under a random name and renamed over the target, which replaces
// the name itself (never a file a symbolic link points to) and keeps the
// replaced file's permission bits, as cp does.
#ifndef EPSFILTER_HOST_OUTFILE_H
#define EPSFILTER_HOST_OUTFILE_H

#include <string>

namespace host {

struct PendingOutput {
  std::string target;     // as the caller named it, for messages
  int fd = -1;            // the file being written, open for reading and writing
  int folder = -1;        // the target's folder, held so every step works in it
  std::string base;       // the target's name within the folder
  std::string tempName;   // a visible temporary name, only without O_TMPFILE
  bool replace = false;   // an existing target may be replaced
  int slot = -1;          // its place in the list removed on a signal
  int stream = -1;        // a stream output's destination (not owned)
};

// Checks that `target` may be written (nothing holds the name, or
// `replace`) and creates the empty file that will become it, with the
// permissions a new file gets (0666 less the umask).  The caller writes
// through out->fd (or a duplicate of it) and then commits or discards.
bool beginOutput(const std::string& target, bool replace, PendingOutput* out,
                 std::string* error);

// An output to a stream (standard output, a pipe): written into an
// anonymous temporary file (tempfile.h), since writers may seek back, and
// copied to `stream` at commit, so that the stream gets a complete file or
// nothing.  `stream` stays the caller's; `name` is the output in messages.
bool beginStreamOutput(int stream, const std::string& name, PendingOutput* out,
                       std::string* error);

// Gives the file the target's name (a stream output: copies it to the
// stream; a reader that went away is EPIPE, reported like any failed write).  Without `replace` this never
// overwrites a file that appeared in the meantime; with it, the name is
// replaced in one step.  Closes the descriptors either way.
bool commitOutput(PendingOutput* out, std::string* error);

// Drops the file; the target is left as it was.  Closes the descriptors.
void discardOutput(PendingOutput* out);

// Installs handlers for the signals that end a process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU)
// that remove every temporary name still pending, on whichever thread the
// signal arrives, then end the process by that signal.  A signal the
// process was started with ignored stays ignored.  SIGPIPE and SIGXFSZ are
// ignored from then on, so that a write to a closed pipe or past the file
// size limit fails with EPIPE or EFBIG and is reported like any other
// write error instead of killing the process mid-file.
void removeOutputsOnSignal();

// For tests: make beginOutput use a named temporary file even where
// O_TMPFILE works, to exercise that path.
void useNamedTemporaries(bool named);

}  // namespace host

#endif
