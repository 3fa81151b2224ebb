// File operators.  The only files a program has are the one being read
// (`currentfile`) and the decode filters it stacks on that file, on strings
// and on procedures; there is no operator that names a file.
#include <cstring>

#include "ps/bounds.h"
#include "ps/filters.h"
#include "ps/hexstring.h"
#include "ps/interp.h"
#include "ps/scanner.h"
#include "ps/sources.h"

namespace {

int32_t fileOperand(PsInterp* in, uint32_t depth, PsFile** f) {
  const PsObject& o = psTop(in, depth);
  if (o.type != PS_FILE) return PSE_TYPECHECK;
  *f = o.file;
  return PS_OK;
}

// The stream's failure as a result: a bound below (a filter's output limit,
// a procedure that ran out of budget) or damaged data.
int32_t inputFault(PsInterp* in, const PsInput& input) {
  // The fault left by a stream comes first, as it says more than the status of the input. A plain
  // end of data is no fault and gives PS_OK, so callers can ask after a short read and then answer
  // false.
  if (in->streamFault != PS_OK) return in->streamFault;
  if (input.status == PS_STREAM_LIMIT) return PSF_BOUND;
  if (input.status == PS_STREAM_ERROR) return PSE_IOERROR;
  return PS_OK;
}

int32_t opCurrentFile(PsInterp* in) {
  // The file of the innermost file frame: the program, unless the program
  // runs a filter's contents as code.
  for (uint32_t i = in->esCount; i > 0; --i)
    if (in->es[i - 1].kind == FR_FILE) {
      PsObject f = in->es[i - 1].obj;
      // The frame's object may carry the executable flag, as opEexec sets it; cleared here, the
      // file is pushed as data and does not run when met again.
      f.flags = 0;
      return psPush(in, f);
    }
  return psPush(in, psFileObject(in->program));
}

int32_t opRead(PsInterp* in) {
  PS_NEED(in, 1);
  PsFile* f;
  PS_TRY(fileOperand(in, 0, &f));
  PS_TRY(psChargeSteps(in, 1));
  const int32_t c = inputGet(&f->input);
  // A negative value means that no byte came. Only after a fault is ruled out is it taken as the
  // end of the file, and then false alone replaces the operand.
  if (c < 0) {
    PS_TRY(inputFault(in, f->input));
    psTop(in) = psBool(false);
    return PS_OK;
  }
  psTop(in) = psInt(c);
  return psPush(in, psBool(true));
}

// Leaves «substring bool» in place of «file string».
int32_t readResult(PsInterp* in, uint32_t filled, bool full) {
  PsObject s = psTop(in);
  s.length = filled;
  psPop(in);
  psTop(in) = s;
  return psPush(in, psBool(full));
}

int32_t stringOperand(PsInterp* in, PsObject* s) {
  *s = psTop(in);
  if (s->type != PS_STRING) return PSE_TYPECHECK;
  if (s->flags & PS_FLAG_READONLY) return PSE_INVALIDACCESS;
  return PS_OK;
}

int32_t opReadHexString(PsInterp* in) {
  PS_NEED(in, 2);
  PsFile* f;
  PsObject s;
  PS_TRY(fileOperand(in, 1, &f));
  PS_TRY(stringOperand(in, &s));
  // Two digits make a byte, so a string of 10 is charged as 20 bytes. The charge is for the size
  // asked for, before it is known how much data there is.
  PS_TRY(psChargeBytes(in, 2ull * s.length));
  uint32_t filled = 0;
  // Lives outside the loop so that a pair of digits split between two bufferfuls is still joined
  // into one byte.
  int32_t pending = -1;
  PsInput& input = f->input;
  while (filled < s.length) {
    if (inputAvailable(&input) == 0) break;
    size_t consumed;
    filled += static_cast<uint32_t>(psDecodeHex(
        input.buffer + input.pos, input.end - input.pos, s.bytes + filled,
        s.length - filled, &consumed, &pending));
    // The position moves by what the decoder used, not by what was available, so the data after
    // the last needed digit stays for the next reader.
    input.pos += static_cast<uint32_t>(consumed);
  }
  if (filled < s.length) PS_TRY(inputFault(in, input));
  return readResult(in, filled, filled == s.length);
}

int32_t opReadString(PsInterp* in) {
  PS_NEED(in, 2);
  PsFile* f;
  PsObject s;
  PS_TRY(fileOperand(in, 1, &f));
  PS_TRY(stringOperand(in, &s));
  // An empty string is refused here, whereas readhexstring accepts one and answers true.
  if (s.length == 0) return PSE_RANGECHECK;
  uint32_t got;
  PS_TRY(psFileRead(in, f, s.bytes, s.length, &got));
  if (got < s.length) PS_TRY(inputFault(in, f->input));
  return readResult(in, got, got == s.length);
}

int32_t opReadLine(PsInterp* in) {
  PS_NEED(in, 2);
  PsFile* f;
  PsObject s;
  PS_TRY(fileOperand(in, 1, &f));
  PS_TRY(stringOperand(in, &s));
  uint32_t filled = 0;
  PsInput& input = f->input;
  for (;;) {
    const int32_t c = inputGet(&input);
    if (c < 0) {
      PS_TRY(inputFault(in, input));
      PS_TRY(psChargeBytes(in, filled));
      return readResult(in, filled, false);
    }
    if (c == '\n') break;
    if (c == '\r') {
      // CR, LF and CR LF each count as one line end, and none is stored. The peek makes sure that
      // after a lone CR the first byte of the next line is not swallowed.
      if (inputPeek(&input) == '\n') inputGet(&input);
      break;
    }
    // Tested after the line end, so a line of exactly s.length characters still fits: five
    // characters and a newline go into a string of 5, a sixth character is a range error.
    if (filled == s.length) return PSE_RANGECHECK;
    s.bytes[filled++] = static_cast<uint8_t>(c);
  }
  PS_TRY(psChargeBytes(in, filled));
  return readResult(in, filled, true);
}

int32_t opToken(PsInterp* in) {
  PS_NEED(in, 1);
  const PsObject src = psTop(in);
  PsObject token;
  bool got;
  if (src.type == PS_FILE) {
    // The scan reads the file's own input, so the position moves past the token and no remainder
    // has to be pushed, unlike with a string.
    PS_TRY(psScanToken(in, &src.file->input, &token, &got));
    if (!got) {
      PS_TRY(inputFault(in, src.file->input));
      psTop(in) = psBool(false);
      return PS_OK;
    }
    psTop(in) = token;
    return psPush(in, psBool(true));
  }
  if (src.type != PS_STRING) return PSE_TYPECHECK;
  PsInput text;
  inputInitMemory(&text, src.bytes, src.length);
  PS_TRY(psScanToken(in, &text, &token, &got));
  if (!got) {
    psTop(in) = psBool(false);
    return PS_OK;
  }
  // The scan ran on a temporary input over the string, so its position tells how many bytes the
  // token took. What remains is pushed below the token as a view of the same string.
  const auto used = static_cast<uint32_t>(inputPosition(&text));
  PsObject post = src;
  post.bytes += used;
  post.length -= used;
  psTop(in) = post;
  PS_TRY(psPush(in, token));
  return psPush(in, psBool(true));
}

int32_t opBytesAvailable(PsInterp* in) {
  PS_NEED(in, 1);
  PsFile* f;
  PS_TRY(fileOperand(in, 0, &f));
  // Counts only the bytes already buffered and reads nothing, so -1 means an empty buffer and not
  // necessarily the end of the file.
  const uint32_t n = f->input.end - f->input.pos;
  psTop(in) = psInt(n > 0 ? static_cast<int32_t>(n) : -1);
  return PS_OK;
}

// Reads and drops the rest of the data, as flushfile does to an input file.
int32_t opFlushFile(PsInterp* in) {
  PS_NEED(in, 1);
  PsFile* f;
  PS_TRY(fileOperand(in, 0, &f));
  psPop(in);
  while (const uint32_t n = inputAvailable(&f->input)) {
    // The fixed part added to n makes each refill cost something beyond its bytes, so a stream
    // that delivers a few bytes at a time cannot keep the loop going cheaply.
    PS_TRY(psChargeBytes(in, n + psbounds::BYTES_PER_STEP));
    // Marks the buffer as used up; without it the next inputAvailable would report the same bytes
    // again.
    f->input.pos = f->input.end;
  }
  // The fault is read before the file is released, as it comes from the input inside it. The
  // release happens whether or not there was a fault.
  const int32_t fault = inputFault(in, f->input);
  psReleaseFile(in, f);
  return fault;
}

int32_t opCloseFile(PsInterp* in) {
  PS_NEED(in, 1);
  PsFile* f;
  PS_TRY(fileOperand(in, 0, &f));
  // The flag is in the PsFile that all copies of the file object share, so status answers false
  // for each of them. Moving pos to the end drops the bytes still buffered.
  f->input.closed = true;
  f->input.pos = f->input.end;
  psReleaseFile(in, f);
  psPop(in);
  return PS_OK;
}

// Beyond the type check nothing happens: the buffered input is kept.
int32_t opResetFile(PsInterp* in) {
  PS_NEED(in, 1);
  PsFile* f;
  PS_TRY(fileOperand(in, 0, &f));
  psPop(in);
  return PS_OK;
}

int32_t opFilePosition(PsInterp* in) {
  PS_NEED(in, 1);
  PsFile* f;
  PS_TRY(fileOperand(in, 0, &f));
  const int64_t p = inputPosition(&f->input);
  // Positions are 64 bits wide inside, but a PostScript integer holds 32, so a larger one is an
  // error and is not wrapped.
  if (p > INT32_MAX) return PSE_IOERROR;
  psTop(in) = psInt(static_cast<int32_t>(p));
  return PS_OK;
}

int32_t opSetFilePosition(PsInterp* in) {
  PS_NEED(in, 2);
  PsFile* f;
  PS_TRY(fileOperand(in, 1, &f));
  int32_t p;
  PS_TRY(psGetInt(psTop(in), &p));
  if (p < 0) return PSE_RANGECHECK;
  PsInput& input = f->input;
  if (f->isProgram) {
    if (psSeekProgram(in, p) != PS_OK) return PSE_IOERROR;
  } else {
    // A stream goes back to its start where it can; within the buffer it
    // can go anywhere.
    if (p >= input.consumed && p <= input.consumed + input.end) {
      input.pos = static_cast<uint32_t>(p - input.consumed);
    } else if (p == 0 && f->stream && f->stream->ops->reset &&
               f->stream->ops->reset(f->stream) == 0) {
      // After the stream has been rewound the old buffer no longer matches it, so it is emptied
      // and counting starts again from 0. Clearing closed lets a closed filter be read once more.
      input.pos = input.end = 0;
      input.consumed = 0;
      input.status = 1;
      input.closed = false;
    } else {
      return PSE_IOERROR;
    }
  }
  psPop(in, 2);
  return PS_OK;
}

int32_t opFileStatus(PsInterp* in) {
  PS_NEED(in, 1);
  const PsObject& o = psTop(in);
  if (o.type == PS_FILE) {
    psTop(in) = psBool(!o.file->input.closed);
    return PS_OK;
  }
  // status of a file name: no name is known here.
  if (o.type != PS_STRING) return PSE_TYPECHECK;
  psTop(in) = psBool(false);
  return PS_OK;
}

// ---- filter ------------------------------------------------------------------------
struct FilterName {
  const char* name;
  const char* shortName;
};
constexpr FilterName DECODE_FILTERS[] = {
    {"ASCIIHexDecode", "ASCIIHex"}, {"ASCII85Decode", "ASCII85"},
    {"LZWDecode", "LZW"}, {"FlateDecode", "Flate"},
    {"RunLengthDecode", "RunLength"}, {"CCITTFaxDecode", "CCITTFax"},
    {"DCTDecode", "DCT"}, {"SubFileDecode", "SubFile"},
    {"ReusableStreamDecode", "ReusableStream"}};

// A missing key is no error and leaves *has and *v alone, so the decoder can tell an explicit 0
// from a value not given. A key of the wrong type is a typecheck, not ignored.
int32_t intParam(PsInterp* in, PsDict* d, uint32_t name, bool* has, int32_t* v) {
  const PsObject* o = dictFindName(d, in->nm[name]);
  if (!o) return PS_OK;
  if (o->type != PS_INTEGER) return PSE_TYPECHECK;
  *has = true;
  *v = o->integer;
  return PS_OK;
}

int32_t boolParam(PsInterp* in, PsDict* d, uint32_t name, bool* has, bool* v) {
  const PsObject* o = dictFindName(d, in->nm[name]);
  if (!o) return PS_OK;
  if (o->type != PS_BOOLEAN) return PSE_TYPECHECK;
  *has = true;
  *v = o->boolean;
  return PS_OK;
}

int32_t readParams(PsInterp* in, PsDict* d, PsFilterParams* p) {
  PS_TRY(intParam(in, d, N_PREDICTOR, &p->hasPredictor, &p->predictor));
  PS_TRY(intParam(in, d, N_COLORS, &p->hasColors, &p->colors));
  PS_TRY(intParam(in, d, N_BITSPERCOMPONENT, &p->hasBitsPerComponent, &p->bitsPerComponent));
  PS_TRY(intParam(in, d, N_COLUMNS, &p->hasColumns, &p->columns));
  PS_TRY(intParam(in, d, N_EARLYCHANGE, &p->hasEarlyChange, &p->earlyChange));
  PS_TRY(intParam(in, d, N_K, &p->hasK, &p->k));
  PS_TRY(intParam(in, d, N_ROWS, &p->hasRows, &p->rows));
  PS_TRY(intParam(in, d, N_DAMAGEDROWSBEFOREERROR, &p->hasDamagedRowsBeforeError,
                  &p->damagedRowsBeforeError));
  PS_TRY(boolParam(in, d, N_ENDOFLINE, &p->hasEndOfLine, &p->endOfLine));
  PS_TRY(boolParam(in, d, N_ENCODEDBYTEALIGN, &p->hasEncodedByteAlign, &p->encodedByteAlign));
  PS_TRY(boolParam(in, d, N_ENDOFBLOCK, &p->hasEndOfBlock, &p->endOfBlock));
  PS_TRY(boolParam(in, d, N_BLACKIS1, &p->hasBlackIs1, &p->blackIs1));
  PS_TRY(intParam(in, d, N_COLORTRANSFORM, &p->hasColorTransform, &p->colorTransform));
  // SubFileDecode in its dictionary form.
  const PsObject* count = dictFindName(d, in->nm[N_EODCOUNT]);
  if (count) {
    if (count->type != PS_INTEGER) return PSE_TYPECHECK;
    p->subFileCount = count->integer;
  }
  const PsObject* eod = dictFindName(d, in->nm[N_EODSTRING]);
  if (eod) {
    if (eod->type != PS_STRING) return PSE_TYPECHECK;
    // The bytes are not copied: the parameters point into the program's string.
    p->subFileString = eod->bytes;
    p->subFileStringLength = static_cast<int32_t>(eod->length);
  }
  return PS_OK;
}

// Builds the chain from the source outwards: ASCII85 and Flate give ASCII85+Flate. Text that does
// not fit is cut, and the closing zero always has room as long as size is at least 1.
void appendEncoding(char* to, size_t size, const char* from, const char* name) {
  size_t n = 0;
  for (const char* c = from; *c && n + 1 < size; ++c) to[n++] = *c;
  if (n && n + 1 < size) to[n++] = '+';
  for (const char* c = name; *c && n + 1 < size; ++c) to[n++] = *c;
  to[n] = 0;
}

int32_t opFilter(PsInterp* in) {
  PS_NEED(in, 2);
  const PsObject nameObj = psTop(in);
  if (nameObj.type != PS_NAME) return PSE_TYPECHECK;
  const PsNameEntry& nameText = psNameText(in, nameObj);
  const auto* text = reinterpret_cast<const char*>(nameText.text);
  const FilterName* known = nullptr;
  // The lengths are compared first, so memcmp reads within both texts and a mere prefix of a
  // filter name does not match.
  for (const FilterName& f : DECODE_FILTERS)
    if (std::strlen(f.name) == nameText.length &&
        std::memcmp(f.name, text, nameText.length) == 0)
      known = &f;
  if (!known) {
    // Encoding filters write: no output here.  Other names are not filters.
    static constexpr char ENCODE[] = "Encode";
    // The array counts its closing zero, which must not be compared, so e is 6. FlateEncode thus
    // ends as unsupported, while a name with neither ending nor entry is undefined.
    const uint32_t e = sizeof ENCODE - 1;
    if (nameText.length >= e &&
        std::memcmp(text + nameText.length - e, ENCODE, e) == 0)
      return PSF_UNSUPPORTED;
    return PSE_UNDEFINED;
  }

  PsFilterParams params{};
  params.subFileCount = -1;
  // The number of operands above the data source: the name alone gives 1, count and string for
  // SubFileDecode raise it to 3, and a dictionary adds one more.
  uint32_t depth = 1;
  const bool subFile = std::strcmp(known->name, "SubFileDecode") == 0;
  if (subFile) {
    // source [dict] count string /SubFileDecode filter
    PS_NEED(in, 4);
    const PsObject& eod = psTop(in, 1);
    const PsObject& count = psTop(in, 2);
    if (eod.type != PS_STRING || count.type != PS_INTEGER) return PSE_TYPECHECK;
    if (count.integer < 0) return PSE_RANGECHECK;
    params.subFileCount = count.integer;
    params.subFileString = eod.bytes;
    params.subFileStringLength = static_cast<int32_t>(eod.length);
    depth = 3;
  }
  // The test for a dictionary reads at this depth, so the object has to be known to exist. Once a
  // dictionary is found the source lies one deeper, and the check is repeated.
  PS_NEED(in, depth + 1);
  if (psTop(in, depth).type == PS_DICT) {
    // The dictionary may carry a count and string of its own, which readParams would store over
    // the operands. The saved values are put back, so the operands win.
    const PsFilterParams fixed = params;
    PS_TRY(readParams(in, psTop(in, depth).dict, &params));
    if (subFile) {
      params.subFileCount = fixed.subFileCount;
      params.subFileString = fixed.subFileString;
      params.subFileStringLength = fixed.subFileStringLength;
    }
    ++depth;
    PS_NEED(in, depth + 1);
  }
  const PsObject source = psTop(in, depth);

  // The data source as a stream.
  PsStream* below = nullptr;
  // Set only for a stream made here over a string or procedure. Until the new file takes it over,
  // each failure path has to destroy it; a source file belongs to someone else and is left alone.
  PsStream* owned = nullptr;
  const char* belowEncoding = "";
  uint32_t depthBelow = 0;
  if (source.type == PS_FILE) {
    depthBelow = source.file->depth;
    // Checked before anything is opened. The new file gets depthBelow + 1, so no chain built here
    // grows longer than FILTER_CHAIN.
    if (depthBelow >= psbounds::FILTER_CHAIN) return PSF_BOUND;
    below = &source.file->input.view;
    belowEncoding = source.file->encoding;
  } else if (source.type == PS_STRING) {
    owned = psStringStream(in, source);
    if (!owned) return psMemoryResult(in);
    below = owned;
  } else if (psIsProc(source)) {
    owned = psProcStream(in, source);
    if (!owned) return psMemoryResult(in);
    below = owned;
  } else {
    return PSE_TYPECHECK;
  }

  int32_t error = 0;
  PsStream* stream = psOpenDecodeFilter(known->name, std::strlen(known->name),
                                        &params, below, psbounds::FILTER_OUTPUT,
                                        in->budget, &error);
  if (!stream) {
    if (owned) owned->ops->destroy(owned, in->budget);
    switch (error) {
      case PS_FILTER_BAD_PARAM: return PSE_RANGECHECK;
      // With less than 1 MiB of the budget left, the failure is put down to the budget; otherwise
      // memory itself ran out.
      case PS_FILTER_NO_MEMORY: return in->budget->bytesLeft < (1u << 20) ? PSF_BOUND : PSF_NO_MEMORY;
      default: return PSF_UNSUPPORTED;  // a standard filter we do not have yet
    }
  }
  PsFile* f = psNewFile(in, stream, psbounds::FILTER_BUFFER);
  if (!f) {
    // The filter goes before its source, because it was opened on top of it.
    stream->ops->destroy(stream, in->budget);
    if (owned) owned->ops->destroy(owned, in->budget);
    return psMemoryResult(in);
  }
  // From here the file is responsible for the source stream. The link to the file below is kept
  // only when the source is a file.
  f->ownedSource = owned;
  f->below = source.type == PS_FILE ? source.file : nullptr;
  f->depth = depthBelow + 1;
  appendEncoding(f->encoding, sizeof f->encoding, belowEncoding, known->shortName);
  // Pops everything above the source and then overwrites the source. For «source dict 0 string
  // /SubFileDecode» depth is 4: four objects go and the file takes the fifth place.
  psPop(in, depth);
  psTop(in) = psFileObject(f);
  return PS_OK;
}

// eexec: runs the decrypted section of a file or string as code, with
// systemdict begun (fonts' encrypted part).  The section reads a small
// buffer at a time, so the program file is not read far past its end.
int32_t opEexec(PsInterp* in) {
  PS_NEED(in, 1);
  const PsObject source = psTop(in);
  PsStream* below = nullptr;
  PsStream* owned = nullptr;
  if (source.type == PS_FILE) {
    if (source.file->depth >= psbounds::FILTER_CHAIN) return PSF_BOUND;
    below = &source.file->input.view;
  } else if (source.type == PS_STRING) {
    owned = psStringStream(in, source);
    if (!owned) return psMemoryResult(in);
    below = owned;
  } else {
    return PSE_TYPECHECK;
  }
  PsStream* stream = psEexecStream(in, below);
  if (!stream) {
    if (owned) owned->ops->destroy(owned, in->budget);
    return psMemoryResult(in);
  }
  constexpr uint32_t SECTION_BUFFER = 128;  // within the 512 digits of padding
  PsFile* f = psNewFile(in, stream, SECTION_BUFFER);
  if (!f) {
    stream->ops->destroy(stream, in->budget);
    if (owned) owned->ops->destroy(owned, in->budget);
    return psMemoryResult(in);
  }
  f->ownedSource = owned;
  f->eexec = true;
  f->depth = source.type == PS_FILE ? source.file->depth + 1 : 1;
  PS_TRY(psBeginDict(in, in->systemdict));
  // The operand has to be gone before the section starts to run, as its code works on the same
  // stack.
  psPop(in);
  PsFrame frame{};
  // The section runs as a file frame like the program itself, so currentfile inside it finds this
  // file, and reads there get decrypted data.
  frame.kind = FR_FILE;
  frame.obj = psFileObject(f);
  frame.obj.flags = PS_FLAG_EXEC;
  return psPushFrame(in, frame);
}

constexpr PsOperatorDef OPS[] = {
    {"eexec", opEexec},
    {"currentfile", opCurrentFile}, {"read", opRead},
    {"readhexstring", opReadHexString}, {"readstring", opReadString},
    {"readline", opReadLine}, {"token", opToken},
    {"bytesavailable", opBytesAvailable}, {"flushfile", opFlushFile},
    {"closefile", opCloseFile}, {"resetfile", opResetFile},
    {"fileposition", opFilePosition}, {"setfileposition", opSetFilePosition},
    {"status", opFileStatus}, {"filter", opFilter},
};

}  // namespace

const PsOperatorFamily PS_OPS_FILE = {OPS, sizeof OPS / sizeof OPS[0]};
