/*
 * Validates an image's parameters and settles, before a sample is read, the conversion, the row
 * sizes and the row order, then describes the result as a format with its palette. makePlan
 * rejects bad input first, then picks the conversion by colour space, and only then computes
 * sizes, because these depend on the delivered depth just chosen. formatOf relies on a plan that
 * makePlan accepted for the same parameters. psImageFormat runs the two in sequence, and
 * psImageBegin makes the plan again and refuses a format that differs from it, so equal parameters
 * must give equal plans.
 */
#include "ps/image/plan.h"

#include <cstring>
#include <limits>

#include "ps/image.h"
#include "ps/image/colour.h"

namespace psimage {

namespace {

constexpr uint64_t MAX_ROW = std::numeric_limits<int32_t>::max();
// The largest hival the language allows (12-bit indices).
constexpr int32_t MAX_HIVAL = 4095;

// 0 marks a space that cannot be delivered; makePlan turns it into a refusal.
int32_t componentsOf(int32_t space) {
  switch (space) {
    case PS_SPACE_GRAY: case PS_SPACE_INDEXED: case PS_SPACE_MASK: return 1;
    case PS_SPACE_RGB: case PS_SPACE_LAB: return 3;
    case PS_SPACE_CMYK: return 4;
    default: return 0;
  }
}

bool bitsAllowed(int32_t bits) {
  return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 12 ||
         bits == 16;
}

// Whether every component's Decode is [lo hi] (absent counts as the
// default [0 1]), or [hi lo].
bool decodeIs(const PsImageParams* p, int32_t n, double lo, double hi) {
  for (int32_t k = 0; k < n; ++k) {
    const double dlo = p->hasDecode ? p->decode[2 * k] : 0.0;
    const double dhi = p->hasDecode ? p->decode[2 * k + 1] : 1.0;
    if (dlo != lo || dhi != hi) return false;
  }
  return true;
}

// Convert and delivered bits for the device spaces.
void chooseDevice(const PsImageParams* p, Plan* plan) {
  const int32_t n = plan->components;
  const bool plain = decodeIs(p, n, 0, 1);
  const bool inverted = p->hasDecode && decodeIs(p, n, 1, 0);
  if (n == 1) {
    // A grey image at 2, 12 or 16 bits, or with another Decode, is widened to 8 bits, so grey
    // leaves here at 1, 4 or 8 bits only.
    const bool keepsDepth = p->bitsPerComponent == 1 ||
                            p->bitsPerComponent == 4 || p->bitsPerComponent == 8;
    if (keepsDepth && (plain || inverted)) {
      plan->convert = plain ? Convert::Copy : Convert::Invert;
      plan->outBits = p->bitsPerComponent;
    } else {
      plan->convert = Convert::Levels;
      plan->outBits = 8;
    }
    return;
  }
  plan->outBits = 8 * n;
  plan->convert = Convert::Levels;
  // Inverted 8-bit planes stay with Levels, since Invert is chosen only for interleaved samples.
  if (p->bitsPerComponent != 8) return;
  if (plain) plan->convert = plan->planar ? Convert::Planar8 : Convert::Copy;
  else if (inverted && !plan->planar) plan->convert = Convert::Invert;
}

bool chooseIndexed(const PsImageParams* p, Plan* plan) {
  if (p->baseSpace != PS_SPACE_GRAY && p->baseSpace != PS_SPACE_RGB &&
      p->baseSpace != PS_SPACE_CMYK && p->baseSpace != PS_SPACE_LAB)
    return false;
  if (p->hival < 0 || p->hival > MAX_HIVAL) return false;
  // An index above 255 does not fit a delivered byte, so the colours themselves go out and no
  // palette is made.
  if (p->hival > 255) {
    plan->convert = Convert::IndexRgb;
    plan->outBits = 24;
    return true;
  }
  plan->outBits = 8;
  // The default Decode of an index is the sample itself, [0 15] at 4 bits. Bytes are copied only
  // when hival is 255: with hival 99 a sample of 200 has no palette entry and must go through
  // Index.
  const double top = static_cast<double>((1u << p->bitsPerComponent) - 1);
  const bool plain = !p->hasDecode || (p->decode[0] == 0 && p->decode[1] == top);
  plan->convert = p->bitsPerComponent == 8 && plain && p->hival == 255
                      ? Convert::Copy
                      : Convert::Index;
  return true;
}

}  // namespace

bool makePlan(const PsImageParams* p, Plan* plan) {
  *plan = Plan{};
  if (!p || p->width <= 0 || p->height <= 0) return false;
  if (!bitsAllowed(p->bitsPerComponent)) return false;
  const int32_t n = componentsOf(p->space);
  if (n == 0 || p->components != n) return false;
  if (p->space == PS_SPACE_MASK && p->bitsPerComponent != 1) return false;

  plan->width = p->width;
  plan->height = p->height;
  plan->bits = p->bitsPerComponent;
  plan->components = n;
  plan->planar = p->multipleSources && n > 1;

  switch (p->space) {
    case PS_SPACE_MASK:
      plan->outBits = 1;
      // Painted samples must come out as 0, the black entry of the palette, so ones that paint are
      // inverted.
      plan->convert = p->maskPaintsOnes ? Convert::Invert : Convert::Copy;
      break;
    case PS_SPACE_LAB:
      plan->outBits = 24;
      plan->convert = Convert::Lab;
      break;
    case PS_SPACE_INDEXED:
      if (!chooseIndexed(p, plan)) return false;
      break;
    default: chooseDevice(p, plan); break;
  }

  // Every size below is computed in 64 bits from values under 2³¹, so none
  // wraps, and each must fit a signed 32-bit row length.
  const auto w = static_cast<uint64_t>(p->width);
  const auto h = static_cast<uint64_t>(p->height);
  const auto bits = static_cast<uint64_t>(p->bitsPerComponent);
  const auto outBits = static_cast<uint64_t>(plan->outBits);
  // This caps samples, not bytes: 800,000,000 RGB pixels of 1 bit need only 300,000,000 bytes a
  // row, yet their 2,400,000,000 samples are refused.
  if (w * n > MAX_ROW) return false;
  // Ten RGB pixels at 4 bits take 15 bytes interleaved, but 5 in each plane.
  const uint64_t source = packedBytes(plan->planar ? w : w * n, bits);
  const uint64_t raster = packedBytes(w, outBits);
  if (source > MAX_ROW || raster > MAX_ROW) return false;
  plan->sourceRowBytes = static_cast<size_t>(source);
  plan->rasterRowBytes = static_cast<size_t>(raster);

  plan->orient = orientationOf(p->imageMatrix, p->ctm);
  // A turned row takes a pixel from every raster row, and a flip starts with the last one, so
  // neither can stream; a mirror alone can.
  plan->whole = plan->orient.turn || plan->orient.flipY;
  if (plan->orient.turn) {
    const uint64_t out = packedBytes(h, outBits);
    if (out > MAX_ROW) return false;
    plan->outWidth = p->height;
    plan->outHeight = p->width;
    plan->outRowBytes = static_cast<size_t>(out);
  } else {
    plan->outWidth = p->width;
    plan->outHeight = p->height;
    plan->outRowBytes = plan->rasterRowBytes;
  }
  return true;
}

void formatOf(const PsImageParams* p, const Plan& plan, PsImageFormat* f) {
  // Formats of 24 or 32 bits keep the paletteCount of 0 set here.
  std::memset(f, 0, sizeof *f);
  f->width = plan.outWidth;
  f->height = plan.outHeight;
  f->bitsPerPixel = plan.outBits;
  f->wholeImage = plan.whole;
  auto put = [f](int32_t i, uint8_t red, uint8_t green, uint8_t blue) {
    // Entries are four bytes: blue, green, red, zero.
    uint8_t* entry = f->palette + 4 * i;
    entry[0] = blue;
    entry[1] = green;
    entry[2] = red;
    entry[3] = 0;
  };
  if (p->space == PS_SPACE_MASK || p->space == PS_SPACE_GRAY) {
    // The grey ramps of the filter's own loader: black to white in 2 steps,
    // 16 steps of 16 (0 .. 240), or 256 steps.  A mask paints black on
    // white: the reader delivers painted pixels as 0.
    f->paletteCount = 1 << plan.outBits;
    // One bit needs its own step, as 256 / 2 would make the second entry 128 instead of white.
    const int32_t step = plan.outBits == 1 ? 255 : 256 / f->paletteCount;
    for (int32_t i = 0; i < f->paletteCount; ++i) {
      const auto level = static_cast<uint8_t>(i * step);
      put(i, level, level, level);
    }
  } else if (p->space == PS_SPACE_INDEXED && plan.outBits == 8) {
    // Eight delivered bits imply a hival of at most 255, so 256 colours are enough.
    uint8_t rgb[256 * 3];
    indexedColours(p, rgb);
    f->paletteCount = p->hival + 1;
    for (int32_t i = 0; i < f->paletteCount; ++i)
      put(i, rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  }
}

}  // namespace psimage

// On failure the caller's format is left untouched.
bool psImageFormat(const PsImageParams* params, PsImageFormat* format) {
  psimage::Plan plan;
  if (!format || !psimage::makePlan(params, &plan)) return false;
  psimage::formatOf(params, plan, format);
  return true;
}
