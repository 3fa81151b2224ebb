// The host's row conversions to 8-bit grey and RGB, and the reading of a
// loaded Bitmap's palette.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame/kernel.h"
#include "host/load.h"
#include "host/pixels.h"
#include "support/testhost.h"

using host::ColorModel;
using host::PixelFormat;
using testhost::Bytes;

namespace {

Bytes grey(const PixelFormat& f, const Bytes& in, int32_t width) {
  // The 0xEE fill makes a pixel the conversion fails to write show up as a mismatch. The width
  // counts pixels, so the input must hold enough bytes for that many at the format's depth.
  Bytes out(static_cast<size_t>(width), 0xEE);
  host::rowToGrey8(f, in.data(), width, out.data());
  return out;
}

// Rec. 601 luma computed independently, in floating point.
uint8_t luma(double r, double g, double b) {
  // Adding 0.5 before the floor rounds halves up; the 1e-9 keeps an exact half from dropping a
  // level when the floating-point sum lands just under it.
  return static_cast<uint8_t>(std::floor(0.299 * r + 0.587 * g + 0.114 * b + 0.5 + 1e-9));
}

}  // namespace

TEST(HostPixels, GreyDepthsScaleToEightBits) {
  struct Case {
    PixelFormat format;
    Bytes row;
    int32_t width;
    Bytes grey;
  };
  // Samples are packed from the high bits down: 0x1B is 0, 1, 2, 3 at 2 bits, each times 85.
  // Widths 9 and 3 end partway through a byte, so the padding bits must not become pixels. At 16
  // bits, 0x8000 gives 127.502, which rounds to 128.
  const Case cases[] = {
      {{ColorModel::Grey, 1, {}}, {0xA5, 0x80}, 9, {255, 0, 255, 0, 0, 255, 0, 255, 255}},
      {{ColorModel::Grey, 2, {}}, {0x1B}, 4, {0, 85, 170, 255}},
      {{ColorModel::Grey, 4, {}}, {0x0F, 0x78}, 3, {0, 255, 119}},
      {{ColorModel::Grey, 8, {}}, {0, 7, 200, 255}, 4, {0, 7, 200, 255}},
      // 16-bit big-endian, scaled by 255 / 65535 and rounded.
      {{ColorModel::Grey, 16, {}}, {0x00, 0x00, 0xFF, 0xFF, 0x80, 0x00, 0x01, 0x01}, 4,
       {0, 255, 128, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(grey(c.format, c.row, c.width), c.grey) << "bits " << c.format.bitsPerSample;
}

TEST(HostPixels, ColourBecomesItsRoundedLuma) {
  PixelFormat rgb{ColorModel::Rgb, 8, {}};
  const Bytes row = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 200, 30, 1, 1, 2, 255, 255, 255};
  const Bytes out = grey(rgb, row, 6);
  for (size_t x = 0; x < 6; ++x)
    EXPECT_EQ(out[x], luma(row[3 * x], row[3 * x + 1], row[3 * x + 2])) << x;
  EXPECT_EQ(out[0], 76);   // 76.245
  EXPECT_EQ(out[1], 150);  // 149.685
  EXPECT_EQ(out[2], 29);   // 29.07

  // 16-bit colour is scaled to 8 bits first.
  PixelFormat rgb16{ColorModel::Rgb, 16, {}};
  EXPECT_EQ(grey(rgb16, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, 1), Bytes{76});
}

TEST(HostPixels, AlphaIsCompositedOverWhite) {
  // Each result is (grey * alpha + 255 * (255 - alpha) + 127) / 255, so grey 100 at alpha 51 gives
  // 224.
  PixelFormat ga{ColorModel::GreyAlpha, 8, {}};
  // grey 0 at alpha 0, 255, 128; grey 100 at alpha 51
  EXPECT_EQ(grey(ga, {0, 0, 0, 255, 0, 128, 100, 51}, 4),
            (Bytes{255, 0, 127, static_cast<uint8_t>((100 * 51 + 255 * 204 + 127) / 255)}));
  PixelFormat rgba{ColorModel::Rgba, 8, {}};
  // The red pixel has alpha 0, so its colour must vanish into white; the opaque green keeps its
  // luma of 150.
  EXPECT_EQ(grey(rgba, {255, 0, 0, 0, 0, 255, 0, 255}, 2), (Bytes{255, 150}));
}

TEST(HostPixels, PaletteEntriesGiveTheirGrey) {
  PixelFormat pal{ColorModel::Indexed, 2, {{255, 0, 0, 255}, {0, 0, 0, 255},
                                          {255, 255, 255, 0}, {9, 9, 9, 255}}};
  // Indices 0, 1, 2, 3: red's luma, black, fully transparent (white), 9.
  EXPECT_EQ(grey(pal, {0x1B}, 4), (Bytes{76, 0, 255, 9}));
  // An index past a short palette draws black rather than reading past it.
  PixelFormat shortPal{ColorModel::Indexed, 8, {{200, 200, 200, 255}}};
  EXPECT_EQ(grey(shortPal, {0, 1, 255}, 3), (Bytes{200, 0, 0}));
}

TEST(HostPixels, CmykGoesThroughRgb) {
  PixelFormat cmyk{ColorModel::Cmyk, 8, {}};
  // The last pixel shows that black is added to each ink and the sum capped: 100 + 200 passes 255,
  // leaving 0. Multiplying the complements would leave about 33 instead.
  const Bytes row = {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 100, 100, 100, 200};
  EXPECT_EQ(grey(cmyk, row, 4), (Bytes{255, luma(0, 255, 255), 0, 0}));
  Bytes rgb(12);
  host::rowToRgb8(cmyk, row.data(), 4, rgb.data());
  EXPECT_EQ(rgb, (Bytes{255, 255, 255, 0, 255, 255, 0, 0, 0, 0, 0, 0}));
}

TEST(HostPixels, RowBytesRefusesSizesPastTheLimit) {
  PixelFormat rgba16{ColorModel::Rgba, 16, {}};
  EXPECT_EQ(host::rowBytes(rgba16, 3), 24u);
  // Nine 1-bit pixels round up to two whole bytes.
  EXPECT_EQ(host::rowBytes(PixelFormat{ColorModel::Grey, 1, {}}, 9), 2u);
  EXPECT_EQ(host::rowBytes(rgba16, INT32_MAX), 0u);  // 16 GiB > 4 GiB limit
  // At 8 bytes a pixel this is 2^65, which would wrap to 0 in 64 bits, so the size must be refused
  // without relying on the product. Zero is the refusal value.
  EXPECT_EQ(host::rowBytes(rgba16, int64_t{1} << 62), 0u);
  EXPECT_EQ(host::rowBytes(rgba16, -1), 0u);
}

// The loader's palettes: a grey ramp means the rows are grey levels as they
// stand; anything else is a real palette.
TEST(HostPixels, LoadedPaletteDecidesBetweenGreyAndIndexed) {
  // Palette entries are four bytes in the order blue, green, red, zero. The palette is freed
  // before the format is returned, so the format must hold its own copy of the colours.
  auto formatWith = [](int32_t bits, const std::vector<uint8_t>& bgr0) {
    Bitmap b{};
    b.colorCount = static_cast<int32_t>(bgr0.size() / 4);
    b.palette = b.colorCount ? krnCreatePalette(bgr0.data(), b.colorCount) : nullptr;
    PixelFormat f;
    std::string error;
    EXPECT_TRUE(host::loadedRowFormat(bits, b, &f, &error)) << error;
    krnFreePalette(b.palette);
    return f;
  };
  // Both 16-step ramps count as grey, whether they end at 240 (steps of 16) or 255 (steps of 17).
  std::vector<uint8_t> ramp16, ramp17, black2 = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 3; ++c) ramp16.push_back(static_cast<uint8_t>(16 * i));
    ramp16.push_back(0);
    for (int c = 0; c < 3; ++c) ramp17.push_back(static_cast<uint8_t>(17 * i));
    ramp17.push_back(0);
  }
  EXPECT_EQ(formatWith(4, ramp16).model, ColorModel::Grey);
  EXPECT_EQ(formatWith(4, ramp17).model, ColorModel::Grey);
  EXPECT_EQ(formatWith(4, {}).model, ColorModel::Grey);
  // White first is a grey ramp backwards; taken as plain grey levels, the image would come out
  // inverted.
  const PixelFormat inverted = formatWith(1, {255, 255, 255, 0, 0, 0, 0, 0});
  ASSERT_EQ(inverted.model, ColorModel::Indexed);
  EXPECT_EQ(inverted.palette[0].red, 255);
  // Two equal blacks do not rise, so they stay a palette and both indices draw black.
  EXPECT_EQ(formatWith(1, black2).model, ColorModel::Indexed);
  const PixelFormat colour = formatWith(1, {0, 0, 255, 0, 0, 255, 0, 0});  // red, green
  ASSERT_EQ(colour.model, ColorModel::Indexed);
  EXPECT_EQ(colour.palette[0].red, 255);
  EXPECT_EQ(colour.palette[1].green, 255);
  EXPECT_EQ(formatWith(24, {}).model, ColorModel::Rgb);
  // Four bytes a pixel from the loader mean CMYK, not RGB with alpha.
  EXPECT_EQ(formatWith(32, {}).model, ColorModel::Cmyk);
  PixelFormat f;
  std::string error;
  EXPECT_FALSE(host::loadedRowFormat(12, Bitmap{}, &f, &error));
  EXPECT_TRUE(testhost::kernelClean());
}
