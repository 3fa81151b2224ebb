// Binary sections of the program file: the data that a %%BeginBinary: N or
// %%BeginData: N [type [Bytes]] comment announces, N bytes from the line
// after the comment.  Such data are the program's to read (an image's
// readstring on currentfile, as Photoshop's files do straight after the
// operator); what of a section it leaves unread is still data, never code.
// So once the program has read from the file inside a section, the scanner
// takes its next token at the section's end.  The count is never trusted
// beyond the file: a section that claims more ends with the file.
// %%BeginData sections counted in Lines are not used.
#ifndef EPSFILTER_PS_BINSECTION_H
#define EPSFILTER_PS_BINSECTION_H

#include <cstdint>

struct PsInterp;

struct PsBinarySection {
  bool open;
  int64_t start;         // program positions: the first byte of the data,
  int64_t end;           // and the byte after the section
  int64_t lastTokenEnd;  // where the scanner's last token of the file ended
};

// The comment the scanner just passed in the program file: `text` its
// first bytes after the '%' that opens it, `lineEnd` the position after
// its line end.
void psNoteComment(PsInterp* in, const uint8_t* text, uint32_t length, int64_t lineEnd);

// Before the scanner reads a token of the program file: where the program
// read data inside the open section since the last token, the file moves to
// the section's end.  PS_OK, or the seek's error.
int32_t psBeforeProgramToken(PsInterp* in);
// After it: the token ended here.
void psAfterProgramToken(PsInterp* in);

#endif
