/*
 * Makes smooth test pictures and serves their rows from memory, decodes the filtered data of an
 * EPS file, and reads Ghostscript's renders back as pixels. For a file's data, decodeFilteredData
 * cuts out the ASCII85 text, decodes it and hands the bytes to inflateAll or runLengthDecode.
 * These decoders append to their output without clearing it, so bytes decoded before a failure
 * stay there. On the picture side, smoothPicture packs rows that sourceOf exposes through
 * pictureRow.
 */
#include "epsdata.h"

#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hosts.h"

namespace testhost {

namespace {

bool pictureRow(host::RowSource* s, int32_t index, uint8_t* row, std::string* error) {
  auto* p = static_cast<Picture*>(s->state);
  // The default failAt of -1 matches no valid row, so such a picture fails just outside 0 to
  // height - 1; failAt = 3 breaks at the fourth row.
  if (index == p->failAt || index < 0 || index >= p->height) {
    *error = "the picture broke at row " + std::to_string(index);
    return false;
  }
  const Bytes& r = p->rows[static_cast<size_t>(index)];
  // An empty vector may have a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!r.empty()) std::memcpy(row, r.data(), r.size());
  return true;
}

// A level from 0 to 1 at (x, y) for channel c: waves over a gradient.
double wave(int32_t x, int32_t y, int32_t w, int32_t h, int c) {
  // Samples are taken at pixel centres: with w = 4, u runs from 0.125 to 0.875. Both w and h must
  // be above 0.
  const double u = (x + 0.5) / w, v = (y + 0.5) / h;
  const double a = 0.5 + 0.25 * std::sin(6.0 * u + 2.0 * c) * std::cos(4.0 * v - c);
  const double b = 0.25 * (u * (1 - c * 0.3) + v * (0.4 + 0.2 * c));
  // For channels 0 to 3, a lies in 0.25 to 0.75 and b in 0 to 0.35, so d already falls within
  // 0.125 to 0.975.
  const double d = a + b - 0.125;
  return d < 0 ? 0 : d > 1 ? 1 : d;
}

// Samples narrower than a byte are ORed into place, so the row must start zeroed and v must fit in
// bits. 16-bit samples go high byte first.
void putSample(Bytes* row, size_t index, int32_t bits, uint32_t v) {
  switch (bits) {
    case 16:
      (*row)[2 * index] = static_cast<uint8_t>(v >> 8);
      (*row)[2 * index + 1] = static_cast<uint8_t>(v);
      return;
    case 8: (*row)[index] = static_cast<uint8_t>(v); return;
    default: {
      const size_t perByte = static_cast<size_t>(8 / bits);
      // The first sample takes the highest bits: with bits = 2, index 1 gives a shift of 4.
      const auto shift = static_cast<unsigned>(8 - bits * static_cast<int32_t>(index % perByte + 1));
      (*row)[index / perByte] = static_cast<uint8_t>((*row)[index / perByte] | (v << shift));
    }
  }
}

}  // namespace

static uint32_t ascii85Value(char c) { return static_cast<uint32_t>(static_cast<unsigned char>(c) - '!'); }

bool decodeAscii85(const std::string& text, Bytes* out, std::string* why) {
  uint32_t group[5];
  int n = 0;
  for (char c : text) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    // The short form counts only between groups; inside one, 'z' lies above 'u' and fails the
    // range check below.
    if (c == 'z' && n == 0) {
      out->insert(out->end(), 4, 0);
      continue;
    }
    if (c < '!' || c > 'u') {
      *why = std::string("a character outside ASCII85: ") + c;
      return false;
    }
    group[n++] = ascii85Value(c);
    if (n == 5) {
      // Five digits reach 85^5 - 1 = 4437053124, more than 32 bits hold, so the sum is kept in 64
      // bits to make the check work.
      uint64_t v = 0;
      for (uint32_t g : group) v = v * 85 + g;
      if (v > 0xFFFFFFFFu) {
        *why = "an ASCII85 group above 2^32";
        return false;
      }
      for (int k = 3; k >= 0; --k) out->push_back(static_cast<uint8_t>(v >> (8 * k)));
      n = 0;
    }
  }
  // One base-85 digit carries less than eight bits, so it cannot stand for a byte.
  if (n == 1) {
    *why = "a last ASCII85 group of one character";
    return false;
  }
  if (n > 1) {
    // A short group of n characters gives n - 1 bytes. Padding with the top digit makes up for the
    // encoder's truncation: "5l" (20, 75) padded with 84 has the top byte 65, while zeros would
    // give 64.
    for (int k = n; k < 5; ++k) group[k] = 84;
    uint64_t v = 0;
    for (uint32_t g : group) v = v * 85 + g;
    for (int k = 0; k < n - 1; ++k) out->push_back(static_cast<uint8_t>(v >> (8 * (3 - k))));
  }
  return true;
}

namespace {

bool inflateAll(const Bytes& in, Bytes* out, std::string* why) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  uint8_t buf[65536];
  int r;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out->insert(out->end(), buf, buf + (sizeof buf - z.avail_out));
  } while (r == Z_OK);
  // Cut-off input leaves the loop with an error code instead of Z_STREAM_END. Bytes left behind
  // the stream's end also count as a failure.
  const bool ended = r == Z_STREAM_END && z.avail_in == 0;
  if (!ended) *why = "inflate: " + std::to_string(r) + (z.msg ? std::string(" ") + z.msg : "") +
                     ", " + std::to_string(z.avail_in) + " bytes left";
  inflateEnd(&z);
  return ended;
}

}  // namespace

// A length byte below 128 copies the next n + 1 bytes, one above 128 repeats the next byte 257 - n
// times, and 128 ends the data. So 2 A B C 254 D 128 gives ABCDDD. A record that runs past the
// input breaks out to the failure at the bottom.
bool runLengthDecode(const Bytes& in, Bytes* out, std::string* why) {
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t n = in[i++];
    if (n == 128) {
      if (i != in.size()) *why = "bytes behind the RunLength end";
      return i == in.size();
    }
    if (n < 128) {
      if (i + n + 1 > in.size()) break;
      out->insert(out->end(), in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + n + 1));
      i += n + 1u;
    } else {
      if (i >= in.size()) break;
      out->insert(out->end(), 257u - n, in[i++]);
    }
  }
  *why = "RunLength data without their end";
  return false;
}

// Size and format are copied here, but rows, height and failAt are read through the pointer at
// each call, so setting failAt later still takes effect.
host::RowSource sourceOf(Picture* p) {
  host::RowSource s;
  s.width = p->width;
  s.height = p->height;
  s.format = p->format;
  s.readRow = pictureRow;
  s.state = p;
  return s;
}

Picture smoothPicture(const host::PixelFormat& format, int32_t width, int32_t height) {
  Picture p;
  p.format = format;
  p.width = width;
  p.height = height;
  const int32_t samples = host::samplesPerPixel(format.model);
  const int32_t bits = format.bitsPerSample;
  // The largest sample value: a palette of four entries gives 3, 8-bit samples give 255. An
  // indexed format needs at least one palette entry.
  const uint32_t top = format.model == host::ColorModel::Indexed
                           ? static_cast<uint32_t>(format.palette.size() - 1)
                           : (1u << bits) - 1;
  for (int32_t y = 0; y < height; ++y) {
    Bytes row(host::rowBytes(format, width), 0);
    for (int32_t x = 0; x < width; ++x)
      for (int32_t c = 0; c < samples; ++c) {
        const auto v = static_cast<uint32_t>(std::lround(wave(x, y, width, height, c) * top));
        putSample(&row, static_cast<size_t>(x * samples + c), bits, v);
      }
    p.rows.push_back(std::move(row));
  }
  return p;
}

bool decodeFilteredData(const std::string& file, Bytes* raw, std::string* why) {
  const size_t start = file.find("} exec\r\n");
  // Searching from the data's start keeps an earlier "~>" in the file from being taken for the end
  // marker. The 8 below is the length of "} exec" with its line end.
  const size_t end = file.find("~>", start == std::string::npos ? 0 : start);
  if (start == std::string::npos || end == std::string::npos) {
    *why = "no data between \"} exec\" and \"~>\"";
    return false;
  }
  const std::string text = file.substr(start + 8, end - start - 8);
  Bytes decoded;
  if (!decodeAscii85(text, &decoded, why)) return false;
  if (file.find("4 index /FlateDecode filter") != std::string::npos)
    return inflateAll(decoded, raw, why);
  if (file.find("4 index /RunLengthDecode filter") != std::string::npos)
    return runLengthDecode(decoded, raw, why);
  *why = "no decoding filter named";
  return false;
}

bool readRaster(const std::string& path, Raster* out) {
  const Bytes data = readFile(path);
  size_t at = 2;
  auto skip = [&] {
    for (;;) {
      while (at < data.size() && std::isspace(data[at])) ++at;
      if (at < data.size() && data[at] == '#') {
        while (at < data.size() && data[at] != '\n') ++at;
        continue;
      }
      return;
    }
  };
  // Digits are taken only while the value is below 1000000, so it ends at 9999999 at most and
  // cannot overflow.
  auto number = [&](int32_t* v) {
    skip();
    if (at >= data.size() || !std::isdigit(data[at])) return false;
    *v = 0;
    while (at < data.size() && std::isdigit(data[at]) && *v < 1000000) *v = *v * 10 + (data[at++] - '0');
    return true;
  };
  if (data.size() < 3 || data[0] != 'P') return false;
  const char kind = static_cast<char>(data[1]);
  int32_t maxval = 1;
  if (kind == '7') {
    // PAM: WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE lines up to ENDHDR.
    const std::string text(data.begin(), data.end());
    const size_t endhdr = text.find("ENDHDR\n");
    if (endhdr == std::string::npos) return false;
    auto field = [&](const char* name) {
      const size_t p = text.find(name);
      // A missing name gives npos, which is never below endhdr, so it yields -1 just as a match
      // inside the pixel data does; the checks below then reject the image.
      return p < endhdr ? std::atoi(text.c_str() + p + std::strlen(name)) : -1;
    };
    out->width = field("WIDTH ");
    out->height = field("HEIGHT ");
    out->channels = field("DEPTH ");
    maxval = field("MAXVAL ");
    at = endhdr + 7;
  } else {
    if (!number(&out->width) || !number(&out->height)) return false;
    if (kind != '4' && !number(&maxval)) return false;
    out->channels = kind == '6' ? 3 : 1;
    // Exactly one whitespace byte parts the header from the pixels. Calling skip here could
    // swallow pixel bytes that look like blanks or '#'.
    ++at;
  }
  // One byte a sample is assumed from here on; P4 has no maxval field and keeps the initial 1.
  if (maxval != 255 && !(kind == '4' && maxval == 1)) return false;
  if (out->width <= 0 || out->height <= 0 || out->channels <= 0) return false;
  const auto w = static_cast<size_t>(out->width), h = static_cast<size_t>(out->height);
  out->pixels.clear();
  if (kind == '4') {
    // P4 rows are padded to whole bytes: 10 pixels take 2 bytes, leftmost pixel in the highest
    // bit.
    const size_t stride = (w + 7) / 8;
    if (data.size() < at + stride * h) return false;
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x)
        out->pixels.push_back((data[at + y * stride + x / 8] >> (7 - x % 8)) & 1);
    return true;
  }
  const size_t n = w * h * static_cast<size_t>(out->channels);
  if (data.size() < at + n) return false;
  out->pixels.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
  return true;
}

bool renderEps(const std::string& eps, const std::string& device, int32_t width,
               int32_t height, const std::string& out) {
  auto dpi = [](int32_t pixels) {
    // The integer division rounds the page box down as the writer's does: 101 pixels make 126
    // points, hence 72 × 101 / 126 = 57.714 dpi. A fixed 57.6 dpi would miss the wanted pixel
    // count.
    return std::to_string(72.0 * pixels / static_cast<double>(int64_t{pixels} * 1250 / 1000));
  };
  const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=" + device +
                          " -r" + dpi(width) + "x" + dpi(height) + " -o '" + out + "' '" + eps +
                          "' > /dev/null 2>&1";
  // Ghostscript's messages are discarded, so its exit status is the only sign of failure.
  return std::system(cmd.c_str()) == 0;
}

bool haveProgram(const char* name) {
  return std::system(("command -v " + std::string(name) + " > /dev/null 2>&1").c_str()) == 0;
}

}  // namespace testhost
