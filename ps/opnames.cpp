// Operators of PostScript that the evaluator does not have.  They stand in
// systemdict like every operator, so that a program that asks `where` or
// `known` about them takes the same branch as on a real interpreter; run,
// they end the evaluation ("not mine"), never an error the program could
// catch and step around.
#include "ps/interp.h"

const char* const PS_UNSUPPORTED_NAMES[] = {
    "condition", "currentcontext", "defineusername", "defineuserobject", "detach",
    "deviceinfo", "executive", "fork", "ineofill",
    "infill", "instroke", "inueofill", "inufill", "inustroke", "join",
    "lock", "monitor", "notify", "pathforall", "prompt", "scheck",
    "start", "uappend", "ucachestatus",
    "ueofill", "ufill", "undefineuserobject", "upath", "ustroke",
    "ustrokepath", "viewclippath", "wait", "execuserobject",
    "findcolorrendering", "gethalftonename", "getpagedevicename",
    "getsubstitutecrd", "removeall", "removeglyphs", "startdata", "addglyph", "beginrearrangedfont", "endrearrangedfont",
    "beginusematrix", "endusematrix", nullptr};

// These would reach outside the file being read: other files, the
// interpreter's own input, the job server.
const char* const PS_FORBIDDEN_NAMES[] = {
    "file", "run", "deletefile", "renamefile", "filenameforall", "startjob",
    "exitserver", "setpassword", "setfilename", nullptr};
