// The text tools of the EPS reader: a statement reader that reads PostScript
// text from a kernel file handle one statement at a time, and a word picker
// that copies one blank-separated word out of a text.
//
// A statement is, as a rule, one line with its runs of blanks folded into one
// blank; the lines of a definition (from "/" to the "def" or defAlias that
// closes it) are joined, and a line without any letter is joined to the next.
// Neither function allocates memory or keeps anything between calls.
#ifndef EPSFILTER_READ_STATEMENT_H
#define EPSFILTER_READ_STATEMENT_H

#include <cstdint>

#include "frame/records.h"

// Bytes in the buffer that readStatement writes into.  The reader never
// writes a byte at or beyond this index.
constexpr int32_t STATEMENT_BUFFER_SIZE = 5000;

// Bytes in the analysis' word buffers (the longest word is 99 bytes).
constexpr int32_t WORD_BUFFER_SIZE = 100;

// Reads the next statement from file into buffer (STATEMENT_BUFFER_SIZE
// bytes, owned by the caller), closing definitions at "def" and at defAlias
// (which may be empty).
//
// 1: a statement stands in buffer, terminated.  The file position is just
//    past the line end that ended it, or, if it ended because its last open
//    definition was closed, on the (still unread) byte behind the closing
//    text.
// -1: no statement: the file ended or a read failed, a carriage return was
//    not followed by a line feed, or the statement grew past its limit.  The
//    buffer holds the bytes stored so far, terminated; if none were stored
//    it is as it was.
//
// Length limit.  A byte is handled while up to 4998 bytes are stored, and
// handling one byte can store up to three (an owed blank, a pending "/", the
// byte) plus the terminating zero.  Rather than let that run up to two bytes
// past the buffer, a byte whose stored bytes and terminator would not fit in
// STATEMENT_BUFFER_SIZE ends the call with -1, as the limit does: such a
// statement grew past the limit a few bytes early.  Nothing outside the
// buffer is ever written.
int32_t readStatement(KrnHandle file, char* buffer, const char* defAlias);

// pickWord's extra result: the word exists but does not fit in out.
constexpr int32_t PICK_TOO_LONG = -2;

// Copies a word of text into out, which holds outSize bytes.
//
// index >= 1: word number index (words numbered from 1; every blank ends a
//   word, so two blanks enclose an empty word, and a leading blank makes word
//   1 empty; tabs are not separators).  1 if copied; -1 if there is no such
//   word (also a word that would begin at the very end of the text), with out
//   unchanged.
// index == -1: the bytes behind the last blank at or after the second byte,
//   or the whole text if there is none; the empty text gives the empty word.
//   1.
// any other index: -1, out unchanged.
//
// A word longer than outSize - 1 bytes is not cut down (a cut word could
// equal a shorter name and give a false match): out receives the empty text
// (if outSize >= 1) and the result is PICK_TOO_LONG.  Callers treat such a
// word as one that matches nothing and is no number.
int32_t pickWord(const char* text, char* out, int32_t index,
                 int32_t outSize = WORD_BUFFER_SIZE);

#endif
