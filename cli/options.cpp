/*
 * Turns the argument list into an Options in one pass from left to right, options and file names
 * in any order. The first word that is not an option is the command, and later ones are collected
 * as files. Number parsers check digits and range before a value is stored. Rules that involve
 * several options wait until the loop has ended, because either option may come first. On failure
 * the Options may be partly filled, and `error` holds the words that main prints.
 */
#include "cli/options.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/reading.h"

namespace cli {

// Printed to standard output for help, and to standard error when no command is given. The
// defaults it names, such as png, 1000000000 pixels and 1G, are set in Options, so both have to
// change together.
const char* const USAGE =
    "Usage: epsfilter COMMAND [OPTIONS] FILE...\n"
    "\n"
    "Reads and writes raster EPS files without a PostScript interpreter.\n"
    "\n"
    "Commands:\n"
    "  info FILE...            describe each EPS file: format, width, height,\n"
    "                          bits per pixel, image size, compression, the reader\n"
    "                          that reads it, and every image its program paints\n"
    "  load IN.eps OUT         decode an EPS raster to OUT; the extension picks\n"
    "                          the type: .png, .tif/.tiff, .pbm, .pgm, .ppm, .pnm\n"
    "                          (.pnm: PBM for 1 bit, PGM for 4 and 8, PPM for colour)\n"
    "  load -o DIR IN.eps...   decode several files into DIR (type from -t)\n"
    "  save IN OUT.eps         write a PNG, TIFF or binary PNM image as EPS in its\n"
    "                          own kind: 1-bit, 8-bit grey, RGB or CMYK (palettes\n"
    "                          as their colours, 16 bits rounded to 8, alpha\n"
    "                          over white); OUT may end in .eps, .epsf, .epsi or .ps\n"
    "  save -o DIR IN...       save several images into DIR as NAME.eps\n"
    "  help                    this text\n"
    "\n"
    "Options:\n"
    "  -o, --output-dir DIR    write the outputs into DIR, named after the inputs\n"
    "  -t, --type EXT          output type (png, tif, pgm, ppm, pbm, pnm, bin;\n"
    "                          eps for save): for -o, default png; for any OUT,\n"
    "                          whatever its name; needed when OUT is -\n"
    "  -j, --jobs N            work on N files at once (default: number of cores)\n"
    "  -f, --force             replace existing output files\n"
    "  -q, --quiet             no progress bar, no summary\n"
    "      --json              info: print JSON instead of a table\n"
    "      --raw               load: write the rows exactly as the filter delivers\n"
    "                          them, one after another, with no header\n"
    "      --keep-truncated    load: write an image whose data end early, the rows\n"
    "                          they do not hold black (without it such a file is\n"
    "                          refused, naming the row where its data end)\n"
    "      --strict            read with the statement analysis and the TIFF preview\n"
    "                          alone: run no PostScript\n"
    "      --source postscript read a DOS EPS file's PostScript section even where\n"
    "                          it has a TIFF preview (--source auto: the preview)\n"
    "      --image N           load: image N of those info lists (0 the first), at\n"
    "                          its own resolution\n"
    "      --max-pixels N      refuse images of more than N pixels (width x height)\n"
    "                          before loading or saving them; default 1000000000\n"
    "      --memory-budget N   the memory that buffers sized by the files (rows,\n"
    "                          bands of tiles, whole interlaced images) may take,\n"
    "                          all files at once together; K, M, G suffixes;\n"
    "                          default 1G.  A file that needs more is refused\n"
    "      --filter PATH       use the filter module at PATH\n"
    "      --compress KIND     save: flate, rle or none (the default: hex data\n"
    "                          the filter reads back without PostScript); flate\n"
    "                          and rle write Level 2 data with ASCII85\n"
    "      --preview tiff      save: a DOS EPS file with a TIFF preview, which\n"
    "                          office programs show\n"
    "      --preview-size N    save: the preview's longer side at most N pixels\n"
    "                          (means --preview tiff); default the image's size\n"
    "      --grey              save: 8-bit grey, colour by its luma; alone, the\n"
    "                          filter module's own writer writes the file\n"
    "  -h, --help              this text\n"
    "  -V, --version           the version\n"
    "\n"
    "An output is written to a file without a name in the target's folder and\n"
    "linked in only when complete; an existing file is never replaced without\n"
    "--force, which keeps the replaced file's permissions.  Only regular files\n"
    "are read.  Names are shown with control characters escaped, as ls -b does.\n"
    "IN - reads standard input (kept in an anonymous temporary file, since it is\n"
    "read more than once); OUT - writes standard output, the type from -t, once\n"
    "the file is complete.  A terminal is not read or written as a file.\n"
    "A progress bar appears on standard error when it is a terminal.\n"
    "Exit status: 0 when every file succeeded, 1 when any failed, 2 for a\n"
    "malformed command line.\n"
    "\n"
    "Examples:\n"
    "  epsfilter info scan.eps\n"
    "  epsfilter info --json *.eps\n"
    "  epsfilter load scan.eps scan.png\n"
    "  epsfilter load --raw scan.eps rows.bin\n"
    "  epsfilter save photo.png photo.eps\n"
    "  epsfilter save --compress flate --preview tiff photo.png photo.eps\n"
    "  epsfilter load scan.eps - -t png | display\n"
    "  cat photo.png | epsfilter save - photo.eps\n"
    "  epsfilter load -o png/ -j 4 *.eps\n"
    "  epsfilter save -o eps/ --force *.png *.tif\n";

namespace {

// Decimal digits only: a sign, a space or an empty string fails. `value` is written only on
// success. `limit` is the largest number accepted and must be at least 9, or the subtraction below
// could wrap.
bool parseCount(const char* text, uint64_t limit, uint64_t* value) {
  if (!text || !*text) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests v * 10 + digit against the limit without computing it, so it cannot overflow. With a
    // limit of 1024 and v at 102, a 4 passes, as (1024 - 4) / 10 is 102, but a 5 fails, as (1024 -
    // 5) / 10 is 101.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// A number of bytes, with an optional K, M or G (powers of 1024).
bool parseSize(const char* text, uint64_t* value) {
  std::string digits(text);
  uint64_t unit = 1;
  if (!digits.empty()) {
    // Setting bit 0x20 turns K, M and G into lower case and leaves digits as they are, since they
    // already have it.
    switch (digits.back() | 0x20) {
      case 'k': unit = uint64_t{1} << 10; break;
      case 'm': unit = uint64_t{1} << 20; break;
      case 'g': unit = uint64_t{1} << 30; break;
      default: break;
    }
    // A suffix alone leaves an empty string, which parseCount refuses.
    if (unit > 1) digits.pop_back();
  }
  uint64_t n = 0;
  // Dividing the limit by the unit keeps the product below within 64 bits. With G the largest
  // number is 17179869183; "2K" gives 2 * 1024 = 2048.
  if (!parseCount(digits.c_str(), UINT64_MAX / unit, &n)) return false;
  *value = n * unit;
  return true;
}

}  // namespace

// Accepts a line without a command, leaving Command::None for main to answer with the usage text.
// The number of files is not judged here; for load and save planJobs does that.
bool parseOptions(int argc, char** argv, Options* o, std::string* error) {
  // Set by "--": from then on words that start with a dash are taken as files, or as the command
  // if none has been given yet.
  bool onlyFiles = false;
  bool sourceGiven = false;
  bool strict = false;
  std::string saveOption;  // the first option of save given, for a check at the end
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves `i` past it, so the loop does not read it again. It is
    // taken even if it starts with a dash: "-o -f" names a folder "-f". When nothing is left it
    // sets `error` itself and returns null, which is why callers write their own message only if
    // `v` is set.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        *error = std::string(name) + " needs a value";
        return nullptr;
      }
      return argv[++i];
    };
    // A lone "-" is a stream, not an option, and an empty argument is kept here so that a[0] is
    // read only from a string that has characters.
    if (onlyFiles || a.empty() || a[0] != '-' || a == "-") {
      if (o->command == Command::None) {
        if (a == "info") o->command = Command::Info;
        else if (a == "load") o->command = Command::Load;
        else if (a == "save") o->command = Command::Save;
        else if (a == "help") o->command = Command::Help;
        else if (a == "version") o->command = Command::Version;
        else {
          *error = "unknown command '" + a + "' (info, load, save or help)";
          return false;
        }
      } else {
        // The order matters: without -o, planJobs takes the first file as the input and the second
        // as the output.
        o->files.push_back(a);
      }
      continue;
    }
    if (a == "--") {
      onlyFiles = true;
    } else if (a == "-h" || a == "--help") {
      // Returns at once, so later arguments are not looked at and the checks after the loop are
      // skipped. A mistake earlier on the line has already been reported.
      o->command = Command::Help;
      return true;
    } else if (a == "-V" || a == "--version") {
      o->command = Command::Version;
      return true;
    } else if (a == "-q" || a == "--quiet") {
      o->quiet = true;
    } else if (a == "-f" || a == "--force") {
      o->force = true;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--raw") {
      // For load this wins over -t: planJobs and loadOne both look at `raw` before the type.
      o->raw = true;
    } else if (a == "--keep-truncated") {
      o->keepTruncated = true;
    } else if (a == "--strict") {
      // Only noted here, as --source or --image may still follow; `source` is set after the check
      // at the end.
      strict = true;
    } else if (a == "--source") {
      const char* v = value(a.c_str());
      if (!v) return false;
      if (std::strcmp(v, "postscript") == 0) {
        o->source = EPS_SOURCE_POSTSCRIPT;
      } else if (std::strcmp(v, "auto") == 0) {
        o->source = EPS_SOURCE_DEFAULT;
      } else {
        *error = "--source takes postscript or auto";
        return false;
      }
      // Set for "auto" as well, so --strict is refused beside any --source, even one that names
      // the default.
      sourceGiven = true;
    } else if (a == "--image") {
      const char* v = value(a.c_str());
      uint64_t n = 0;
      // Numbers count from 0, so the largest accepted is one below the size of the list.
      if (!v || !parseCount(v, EPS_IMAGE_LIST_MAX - 1, &n)) {
        if (v) *error = "--image takes an image number from 0 to " +
                        std::to_string(EPS_IMAGE_LIST_MAX - 1);
        return false;
      }
      o->imageIndex = static_cast<int32_t>(n);
    } else if (a == "-o" || a == "--output-dir") {
      const char* v = value(a.c_str());
      if (!v) return false;
      o->outDir = v;
    } else if (a == "-t" || a == "--type") {
      const char* v = value(a.c_str());
      if (!v) return false;
      // A leading dot is dropped because planJobs and loadOne add their own: ".png" and "png" both
      // end up as ".png". Whether the type can be written is found out later, by loadOne for a
      // load.
      o->outType = v[0] == '.' ? v + 1 : v;
      o->typeGiven = true;
    } else if (a == "--filter") {
      const char* v = value(a.c_str());
      if (!v) return false;
      o->filterPath = v;
    } else if (a == "-j" || a == "--jobs" || a.rfind("-j", 0) == 0) {
      // "-j4" carries its number in the same argument, read from its third character; "-j 4" and
      // "--jobs 4" take the next one. The test of a[1] keeps "--jobs" out of the first form.
      // Something like "-jobs" gets here too and fails as the number "obs".
      const char* v = a.size() > 2 && a[1] == 'j' ? argv[i] + 2 : value(a.c_str());
      uint64_t n = 0;
      // Zero is refused because in Options it stands for the number of cores, which is had by
      // leaving the option out.
      if (!v || !parseCount(v, 1024, &n) || n == 0) {
        if (v) *error = "-j takes a number of jobs from 1 to 1024";
        return false;
      }
      o->jobs = static_cast<int32_t>(n);
    } else if (a == "--max-pixels") {
      const char* v = value(a.c_str());
      uint64_t n = 0;
      // The limit is the whole 64-bit range, so a number too large for it is refused rather than
      // wrapped.
      if (!v || !parseCount(v, UINT64_MAX, &n) || n == 0) {
        if (v) *error = "--max-pixels takes a positive number of pixels";
        return false;
      }
      o->maxPixels = n;
    } else if (a == "--memory-budget") {
      const char* v = value(a.c_str());
      uint64_t n = 0;
      if (!v || !parseSize(v, &n) || n == 0) {
        if (v) *error = "--memory-budget takes a positive size in bytes (K, M, G for 1024, "
                        "1024^2, 1024^3 bytes)";
        return false;
      }
      o->memoryBudget = n;
    } else if (a == "--compress") {
      const char* v = value(a.c_str());
      if (!v) return false;
      // "runlength" is accepted as another word for rle, though the usage text lists only rle.
      const std::string kind = v;
      if (kind == "flate") o->compression = epswrite::EpsCompression::Flate;
      else if (kind == "rle" || kind == "runlength") o->compression = epswrite::EpsCompression::RunLength;
      else if (kind == "none") o->compression = epswrite::EpsCompression::None;
      else {
        *error = "--compress takes flate, rle or none";
        return false;
      }
      // Only the first such option is kept, spelled as it was given, for the message after the
      // loop.
      if (saveOption.empty()) saveOption = a;
    } else if (a == "--preview") {
      const char* v = value(a.c_str());
      if (!v) return false;
      if (std::strcmp(v, "tiff") != 0) {
        *error = "--preview takes tiff (a DOS EPS file with a TIFF preview)";
        return false;
      }
      o->preview = true;
      if (saveOption.empty()) saveOption = a;
    } else if (a == "--preview-size") {
      const char* v = value(a.c_str());
      uint64_t n = 0;
      if (!v || !parseCount(v, 65535, &n) || n == 0) {
        if (v) *error = "--preview-size takes a number of pixels from 1 to 65535";
        return false;
      }
      // Zero was refused above, since in Options it means full size; 65535 fits the signed field.
      o->previewSize = static_cast<int32_t>(n);
      // Asking for a size asks for the preview too. No option clears the flag, so the order of the
      // two does not matter.
      o->preview = true;
      if (saveOption.empty()) saveOption = a;
    } else if (a == "--grey" || a == "--gray") {
      o->grey = true;
      if (saveOption.empty()) saveOption = a;
    } else {
      *error = "unknown option '" + a + "'";
      return false;
    }
  }
  // --strict runs no PostScript; the other images and the PostScript
  // section are the evaluator's.
  if (strict && (sourceGiven || o->imageIndex != 0)) {
    *error = "--strict runs no PostScript: it takes neither --source nor --image";
    return false;
  }
  // Written after the check, so it replaces nothing but the default. "--strict --image 0" gets
  // this far, because image 0 is the default and cannot be told from no --image.
  if (strict) o->source = EPS_SOURCE_STRICT;
  // Help and Version are let through because as command words, unlike -h and -V, they do not end
  // the parse early. With no command at all, a save option is reported here before main can show
  // the usage text.
  if (!saveOption.empty() && o->command != Command::Save && o->command != Command::Help &&
      o->command != Command::Version) {
    *error = saveOption + " is an option of save";
    return false;
  }
  return true;
}

}  // namespace cli
