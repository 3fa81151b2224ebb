// Operators that matter to a printer, not to the images: painting, paths,
// text, fonts, the page device, output, resources and the interpreter's
// parameters.  They take their operands and do nothing (painting leaves no
// mark here); those that answer push what a real interpreter would, with
// harmless values: fonts are one stand-in dictionary, widths are zero.
#include <cstring>

#include "ps/interp.h"

namespace {

template <uint32_t N>
int32_t popAny(PsInterp* in) {
  PS_NEED(in, N);
  psPop(in, N);
  return PS_OK;
}

template <uint32_t N>
int32_t popNumbers(PsInterp* in) {
  PS_NEED(in, N);
  for (uint32_t i = 0; i < N; ++i)
    if (!psIsNumber(psTop(in, i))) return PSE_TYPECHECK;
  psPop(in, N);
  return PS_OK;
}

template <uint32_t N>
int32_t pushZeros(PsInterp* in) {
  for (uint32_t i = 0; i < N; ++i) PS_TRY(psPush(in, psInt(0)));
  return PS_OK;
}

// ---- Paths: only the current point is kept (for currentpoint) -------------------------
void toDevice(const double m[6], double x, double y, double* dx, double* dy) {
  *dx = m[0] * x + m[2] * y + m[4];
  *dy = m[1] * x + m[3] * y + m[5];
}

int32_t pointOperands(PsInterp* in, uint32_t depth, double* x, double* y) {
  PS_TRY(psGetNumber(psTop(in, depth + 1), x));
  return psGetNumber(psTop(in, depth), y);
}

int32_t moveTo(PsInterp* in, uint32_t operands, bool relative) {
  PS_NEED(in, operands);
  for (uint32_t i = 0; i < operands; ++i)
    if (!psIsNumber(psTop(in, i))) return PSE_TYPECHECK;
  double x, y;
  PS_TRY(pointOperands(in, 0, &x, &y));
  if (relative && !in->gs.hasPoint) return PSE_NOCURRENTPOINT;
  double dx, dy;
  const double* m = in->gs.ctm;
  if (relative) {
    dx = in->gs.point[0] + m[0] * x + m[2] * y;
    dy = in->gs.point[1] + m[1] * x + m[3] * y;
  } else {
    toDevice(m, x, y, &dx, &dy);
  }
  in->gs.point[0] = dx;
  in->gs.point[1] = dy;
  in->gs.hasPoint = true;
  psPop(in, operands);
  return PS_OK;
}

int32_t opMoveTo(PsInterp* in) { return moveTo(in, 2, false); }
int32_t opRmoveTo(PsInterp* in) { return moveTo(in, 2, true); }
int32_t opLineTo(PsInterp* in) {
  if (!in->gs.hasPoint) return PSE_NOCURRENTPOINT;
  return moveTo(in, 2, false);
}
int32_t opCurveTo(PsInterp* in) {
  if (!in->gs.hasPoint) return PSE_NOCURRENTPOINT;
  return moveTo(in, 6, false);
}
int32_t opRcurveTo(PsInterp* in) { return moveTo(in, 6, true); }

int32_t opArc(PsInterp* in) {
  PS_NEED(in, 5);
  for (uint32_t i = 0; i < 5; ++i)
    if (!psIsNumber(psTop(in, i))) return PSE_TYPECHECK;
  double cx, cy, r, a2;
  PS_TRY(pointOperands(in, 3, &cx, &cy));
  PS_TRY(psGetNumber(psTop(in, 2), &r));
  PS_TRY(psGetNumber(psTop(in, 0), &a2));
  double s, c;
  psSinCos(a2, &s, &c);
  toDevice(in->gs.ctm, cx + r * c, cy + r * s, &in->gs.point[0], &in->gs.point[1]);
  in->gs.hasPoint = true;
  psPop(in, 5);
  return PS_OK;
}

int32_t opArcTo(PsInterp* in) {
  PS_TRY(popNumbers<5>(in));
  return pushZeros<4>(in);
}

int32_t opNewPath(PsInterp* in) {
  in->gs.hasPoint = false;
  return PS_OK;
}

// fill, stroke, clip and the like end the path.
int32_t opPaint(PsInterp* in) { return opNewPath(in); }

int32_t opNop(PsInterp*) { return PS_OK; }

int32_t opCurrentPoint(PsInterp* in) {
  if (!in->gs.hasPoint) return PSE_NOCURRENTPOINT;
  const double* m = in->gs.ctm;
  const double det = m[0] * m[3] - m[1] * m[2];
  if (det == 0) return PSE_UNDEFINEDRESULT;
  const double x = in->gs.point[0] - m[4], y = in->gs.point[1] - m[5];
  PsObject ux, uy;
  PS_TRY(psMakeReal((m[3] * x - m[2] * y) / det, &ux));
  PS_TRY(psMakeReal((m[0] * y - m[1] * x) / det, &uy));
  PS_TRY(psPush(in, ux));
  return psPush(in, uy);
}

int32_t opPathBbox(PsInterp* in) {
  if (!in->gs.hasPoint) return PSE_NOCURRENTPOINT;
  return pushZeros<4>(in);
}

// rectfill and its kind: x y w h, or an array or string of numbers.
int32_t opRect(PsInterp* in) {
  PS_NEED(in, 1);
  if (psIsNumber(psTop(in))) return popNumbers<4>(in);
  psPop(in);
  return PS_OK;
}

// rectstroke may have a matrix after its operands.
int32_t opRectStroke(PsInterp* in) {
  PS_NEED(in, 1);
  if (psTop(in).type == PS_ARRAY && psTop(in).length == 6 && in->osCount >= 2 &&
      !psIsNumber(psTop(in)))
    psPop(in);
  return opRect(in);
}

// ---- Text and fonts ----------------------------------------------------------------
int32_t opShow(PsInterp* in) {
  PS_NEED(in, 1);
  if (psTop(in).type != PS_STRING) return PSE_TYPECHECK;
  psPop(in);
  return PS_OK;
}

int32_t opStringWidth(PsInterp* in) {
  PS_NEED(in, 1);
  if (psTop(in).type != PS_STRING) return PSE_TYPECHECK;
  psTop(in) = psInt(0);
  return psPush(in, psInt(0));
}

int32_t opFindFont(PsInterp* in) {
  PS_NEED(in, 1);
  psTop(in) = in->standInFont;
  return PS_OK;
}

// scalefont, makefont: font operand -> the same font.
int32_t opScaleFont(PsInterp* in) {
  PS_NEED(in, 2);
  if (psTop(in, 1).type != PS_DICT) return PSE_TYPECHECK;
  psPop(in);
  return PS_OK;
}

int32_t opSetFont(PsInterp* in) {
  PS_NEED(in, 1);
  if (psTop(in).type != PS_DICT) return PSE_TYPECHECK;
  in->gs.font = psTop(in);
  psPop(in);
  return PS_OK;
}

int32_t opCurrentFont(PsInterp* in) { return psPush(in, in->gs.font); }

int32_t opSelectFont(PsInterp* in) {
  PS_NEED(in, 2);
  psPop(in, 2);
  in->gs.font = in->standInFont;
  return PS_OK;
}

// definefont: key font -> font, recorded in FontDirectory.
int32_t opDefineFont(PsInterp* in) {
  PS_NEED(in, 2);
  if (psTop(in).type != PS_DICT) return PSE_TYPECHECK;
  PsObject key = psTop(in, 1);
  PS_TRY(psDictResult(in, dictNormaliseKey(&in->vm, &key)));
  PS_TRY(psDictResult(in, dictPut(&in->vm, in->fontDirectory, key, psTop(in))));
  const PsObject font = psTop(in);
  psPop(in);
  psTop(in) = font;
  return PS_OK;
}

int32_t opComposeFont(PsInterp* in) {
  PS_NEED(in, 3);
  psPop(in, 2);
  psTop(in) = in->standInFont;
  return PS_OK;
}

int32_t opFindEncoding(PsInterp* in) {
  PS_NEED(in, 1);
  PsObject name;
  PS_TRY(psNameOf(in, "StandardEncoding", &name));
  const PsObject* e = dictFind(in->systemdict, name);
  if (!e) return PSE_UNDEFINEDRESOURCE;
  psTop(in) = *e;
  return PS_OK;
}

// ---- Resources: a dictionary of instances a category ----------------------------------
int32_t category(PsInterp* in, const PsObject& name, bool make, PsDict** out) {
  PsObject key = name;
  PS_TRY(psDictResult(in, dictNormaliseKey(&in->vm, &key)));
  PsObject* d = dictFind(in->resources, key);
  if (!d && make) {
    PsObject fresh;
    PS_TRY(psNewDict(in, 16, &fresh));
    PS_TRY(psDictResult(in, dictPut(&in->vm, in->resources, key, fresh)));
    d = dictFind(in->resources, key);
  }
  *out = d && d->type == PS_DICT ? d->dict : nullptr;
  return PS_OK;
}

int32_t opDefineResource(PsInterp* in) {
  PS_NEED(in, 3);
  PsDict* d;
  PS_TRY(category(in, psTop(in), true, &d));
  if (!d) return PSE_TYPECHECK;
  PsObject key = psTop(in, 2);
  PS_TRY(psDictResult(in, dictNormaliseKey(&in->vm, &key)));
  PS_TRY(psDictResult(in, dictPut(&in->vm, d, key, psTop(in, 1))));
  const PsObject instance = psTop(in, 1);
  psPop(in, 2);
  psTop(in) = instance;
  return PS_OK;
}

int32_t findInstance(PsInterp* in, PsObject** found) {
  *found = nullptr;
  PsDict* d;
  PS_TRY(category(in, psTop(in), false, &d));
  if (!d) return PS_OK;
  PsObject key = psTop(in, 1);
  PS_TRY(psDictResult(in, dictNormaliseKey(&in->vm, &key)));
  *found = dictFind(d, key);
  return PS_OK;
}

int32_t opFindResource(PsInterp* in) {
  PS_NEED(in, 2);
  PsObject* v;
  PS_TRY(findInstance(in, &v));
  if (v) {
    const PsObject instance = *v;
    psPop(in);
    psTop(in) = instance;
    return PS_OK;
  }
  if (psNameIs(in, psTop(in), "Font") || psNameIs(in, psTop(in), "CIDFont")) {
    psPop(in);
    psTop(in) = in->standInFont;
    return PS_OK;
  }
  return PSE_UNDEFINEDRESOURCE;
}

int32_t opResourceStatus(PsInterp* in) {
  PS_NEED(in, 2);
  PsObject* v;
  PS_TRY(findInstance(in, &v));
  psPop(in, 2);
  if (!v) return psPush(in, psBool(false));
  PS_TRY(psPush(in, psInt(1)));
  PS_TRY(psPush(in, psInt(0)));
  return psPush(in, psBool(true));
}

int32_t opUndefineResource(PsInterp* in) {
  PS_NEED(in, 2);
  PsDict* d;
  PS_TRY(category(in, psTop(in), false, &d));
  if (d) {
    PsObject key = psTop(in, 1);
    PS_TRY(psDictResult(in, dictNormaliseKey(&in->vm, &key)));
    dictRemove(&in->vm, d, key);
  }
  psPop(in, 2);
  return PS_OK;
}

// ---- Page device and parameters ---------------------------------------------------------
int32_t pushDict(PsInterp* in, PsObject* d) {
  PS_TRY(psNewDict(in, 8, d));
  return psPush(in, *d);
}

int32_t opCurrentPageDevice(PsInterp* in) {
  PsObject d;
  PS_TRY(pushDict(in, &d));
  PsObject size;
  PS_TRY(psNewArray(in, 2, &size));
  size.elements[0] = psInt(612);
  size.elements[1] = psInt(792);
  return psDictResult(in, dictPut(&in->vm, d.dict, psName(in->nm[N_PAGESIZE], false), size));
}

int32_t opEmptyDict(PsInterp* in) {
  PsObject d;
  return pushDict(in, &d);
}

int32_t opEmptyProc(PsInterp* in) {
  PsObject p;
  PS_TRY(psNewArray(in, 0, &p));
  p.flags = PS_FLAG_EXEC;
  return psPush(in, p);
}

int32_t opVersion(PsInterp* in) {
  PsObject s;
  PS_TRY(psNewString(in, 4, &s));
  std::memcpy(s.bytes, "3010", 4);
  return psPush(in, s);
}

int32_t opLanguageLevel(PsInterp* in) { return psPush(in, psInt(3)); }

int32_t opVmStatus(PsInterp* in) {
  PS_TRY(psPush(in, psInt(0)));
  PS_TRY(psPush(in, psInt(0)));
  const uint64_t left = in->budget->bytesLeft;
  return psPush(in, psInt(left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left)));
}

int32_t opCurrentScreen(PsInterp* in) {
  PS_TRY(psPush(in, psInt(60)));
  PS_TRY(psPush(in, psInt(0)));
  return opEmptyProc(in);
}

int32_t opCurrentDash(PsInterp* in) {
  PsObject a;
  PS_TRY(psNewArray(in, 0, &a));
  PS_TRY(psPush(in, a));
  return psPush(in, psInt(0));
}

int32_t pushOne(PsInterp* in) { return psPush(in, psInt(1)); }
int32_t pushTen(PsInterp* in) { return psPush(in, psInt(10)); }
int32_t pushFalse(PsInterp* in) { return psPush(in, psBool(false)); }
int32_t pushZero(PsInterp* in) { return psPush(in, psInt(0)); }

int32_t opCacheStatus(PsInterp* in) { return pushZeros<7>(in); }

int32_t opCurrentColorTransfer(PsInterp* in) {
  for (int i = 0; i < 4; ++i) PS_TRY(opEmptyProc(in));
  return PS_OK;
}

int32_t opCurrentColorScreen(PsInterp* in) {
  for (int i = 0; i < 4; ++i) PS_TRY(opCurrentScreen(in));
  return PS_OK;
}

int32_t opCurrentDevParams(PsInterp* in) {
  PS_NEED(in, 1);
  psPop(in);
  return opEmptyDict(in);
}

int32_t opCurrentCacheParams(PsInterp* in) {
  PS_TRY(psPush(in, psMark()));
  return pushZeros<3>(in);
}

// setcacheparams: mark size lower upper; also the end of a CMap section.
int32_t opSetCacheParams(PsInterp* in) {
  uint32_t n;
  PS_TRY(psFindMark(in, &n));
  psPop(in, n + 1);
  return PS_OK;
}

// Output goes nowhere: there is no device and no file to write to.
int32_t opWriteToFile(PsInterp*) { return PSE_INVALIDACCESS; }

constexpr PsOperatorDef OPS[] = {
    // Paths and painting.
    {"newpath", opNewPath}, {"moveto", opMoveTo}, {"rmoveto", opRmoveTo},
    {"lineto", opLineTo}, {"rlineto", opRmoveTo}, {"curveto", opCurveTo},
    {"rcurveto", opRcurveTo}, {"arc", opArc}, {"arcn", opArc},
    {"arct", popNumbers<5>}, {"arcto", opArcTo}, {"closepath", opNop},
    {"fill", opPaint}, {"eofill", opPaint}, {"stroke", opPaint},
    {"clip", opNop}, {"eoclip", opNop}, {"initclip", opNop},
    {"clippath", opNop}, {"flattenpath", opNop}, {"reversepath", opNop},
    {"strokepath", opNop}, {"currentpoint", opCurrentPoint},
    {"pathbbox", opPathBbox}, {"rectfill", opRect}, {"rectclip", opRect},
    {"rectstroke", opRectStroke}, {"shfill", popAny<1>},
    {"setlinewidth", popNumbers<1>}, {"setlinecap", popNumbers<1>},
    {"setlinejoin", popNumbers<1>}, {"setmiterlimit", popNumbers<1>},
    {"setdash", popAny<2>}, {"setflat", popNumbers<1>},
    {"setstrokeadjust", popAny<1>}, {"setoverprint", popAny<1>},
    {"setsmoothness", popNumbers<1>}, {"setscreen", popAny<3>},
    {"setcolorscreen", popAny<12>}, {"settransfer", popAny<1>},
    {"setcolortransfer", popAny<4>}, {"setblackgeneration", popAny<1>},
    {"setundercolorremoval", popAny<1>}, {"sethalftone", popAny<1>},
    {"setcolorrendering", popAny<1>}, {"setpattern", popAny<1>},
    {"currentlinewidth", pushOne}, {"currentlinecap", pushZero},
    {"currentlinejoin", pushZero}, {"currentmiterlimit", pushTen},
    {"currentdash", opCurrentDash}, {"currentflat", pushOne},
    {"currentstrokeadjust", pushFalse}, {"currentoverprint", pushFalse},
    {"currentsmoothness", pushZero}, {"currentscreen", opCurrentScreen},
    {"currenttransfer", opEmptyProc}, {"currentblackgeneration", opEmptyProc},
    {"currentundercolorremoval", opEmptyProc},
    {"currenthalftone", opEmptyDict}, {"currentcolorrendering", opEmptyDict},
    {"currentcolortransfer", opCurrentColorTransfer},
    {"currentcolorscreen", opCurrentColorScreen},
    {"currenthalftonephase", pushZeros<2>}, {"sethalftonephase", popNumbers<2>},
    {"currentdevparams", opCurrentDevParams}, {"currentshared", pushFalse},
    {"setshared", popAny<1>}, {"currenttrapparams", opEmptyDict},
    {"settrapparams", popAny<1>}, {"settrapzone", opNop},
    // Text and fonts.
    {"show", opShow}, {"ashow", popAny<3>}, {"widthshow", popAny<4>},
    {"awidthshow", popAny<6>}, {"kshow", popAny<2>}, {"xshow", popAny<2>},
    {"yshow", popAny<2>}, {"xyshow", popAny<2>}, {"glyphshow", popAny<1>},
    {"cshow", popAny<2>}, {"charpath", popAny<2>},
    {"stringwidth", opStringWidth}, {"findfont", opFindFont},
    {"scalefont", opScaleFont}, {"makefont", opScaleFont},
    {"setfont", opSetFont}, {"currentfont", opCurrentFont},
    {"rootfont", opCurrentFont}, {"selectfont", opSelectFont},
    {"definefont", opDefineFont}, {"undefinefont", popAny<1>},
    {"composefont", opComposeFont}, {"findencoding", opFindEncoding},
    {"setcachedevice", popNumbers<6>}, {"setcachedevice2", popNumbers<10>},
    {"setcharwidth", popNumbers<2>}, {"setcachelimit", popAny<1>},
    {"cachestatus", opCacheStatus}, {"currentcacheparams", opCurrentCacheParams},
    {"setcacheparams", opSetCacheParams},
    // Resources.
    {"defineresource", opDefineResource}, {"findresource", opFindResource},
    {"resourcestatus", opResourceStatus},
    {"undefineresource", opUndefineResource},
    {"resourceforall", popAny<4>},
    // Page device, parameters, the interpreter.
    {"showpage", opNop}, {"copypage", opNop}, {"erasepage", opNop},
    {"setpagedevice", popAny<1>}, {"currentpagedevice", opCurrentPageDevice},
    {"setuserparams", popAny<1>}, {"currentuserparams", opEmptyDict},
    {"setsystemparams", popAny<1>}, {"currentsystemparams", opEmptyDict},
    {"setdevparams", popAny<2>}, {"setvmthreshold", popAny<1>},
    {"vmreclaim", popAny<1>}, {"vmstatus", opVmStatus},
    {"version", opVersion}, {"languagelevel", opLanguageLevel},
    {"realtime", pushZero}, {"usertime", pushZero},
    {"serialnumber", pushZero}, {"setobjectformat", popAny<1>},
    {"currentobjectformat", pushZero}, {"setucacheparams", opNop},
    {"ucache", opNop}, {"echo", popAny<1>},
    // Output: nowhere.
    {"print", popAny<1>}, {"=", popAny<1>}, {"==", popAny<1>},
    {"stack", opNop}, {"pstack", opNop}, {"flush", opNop},
    {"write", opWriteToFile}, {"writestring", opWriteToFile},
    {"writehexstring", opWriteToFile}, {"writeobject", opWriteToFile},
    {"printobject", popAny<2>},
    // Forms, patterns and view clips: painting, so nothing.
    {"execform", popAny<1>}, {"makepattern", popAny<1>},
    {"clipsave", opNop}, {"cliprestore", opNop}, {"nulldevice", opNop},
    {"setbbox", popNumbers<4>}, {"viewclip", opNop}, {"eoviewclip", opNop},
    {"initviewclip", opNop}, {"rectviewclip", opRect},
};

// CMaps: «n beginbfchar ... endbfchar» and the like.  The ranges and
// characters matter only to text: begin takes the count and leaves a mark,
// end drops everything down to it.
int32_t opCMapBegin(PsInterp* in) {
  PS_NEED(in, 1);
  if (psTop(in).type != PS_INTEGER) return PSE_TYPECHECK;
  psTop(in) = psMark();
  return PS_OK;
}

constexpr PsOperatorDef CIDINIT_OPS[] = {
    {"begincmap", opNop}, {"endcmap", opNop}, {"usecmap", popAny<1>},
    {"usefont", popAny<1>}, {"begincodespacerange", opCMapBegin},
    {"endcodespacerange", opSetCacheParams}, {"beginbfchar", opCMapBegin},
    {"endbfchar", opSetCacheParams}, {"beginbfrange", opCMapBegin},
    {"endbfrange", opSetCacheParams}, {"begincidchar", opCMapBegin},
    {"endcidchar", opSetCacheParams}, {"begincidrange", opCMapBegin},
    {"endcidrange", opSetCacheParams}, {"beginnotdefchar", opCMapBegin},
    {"endnotdefchar", opSetCacheParams}, {"beginnotdefrange", opCMapBegin},
    {"endnotdefrange", opSetCacheParams},
};

}  // namespace

const PsOperatorFamily PS_OPS_INERT = {OPS, sizeof OPS / sizeof OPS[0]};
const PsOperatorFamily PS_OPS_CIDINIT = {CIDINIT_OPS, sizeof CIDINIT_OPS / sizeof CIDINIT_OPS[0]};
