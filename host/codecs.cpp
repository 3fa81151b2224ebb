// The host's side of the codec plug-ins (codecs.h): imageio.h's PNG and
// TIFF openers, each loading its plug-in the first time it is called.
#include "host/codecs.h"

#include <dlfcn.h>
#include <unistd.h>

#include "host/budget.h"

namespace host {

namespace {

const CodecServices SERVICES = {reserveMemory, pixelLimitWords};

struct Loaded {
  const Codec* codec = nullptr;
  std::string problem;  // why it could not be loaded
};

// The plug-in is looked for beside the object this code is linked into
// and in ../lib from there (the tool in bin/, the test programs), then by
// its bare name, which the object's run path resolves; from a folder named
// bin, ../lib first, where the tool's codecs are.  It stays loaded.
Loaded loadCodec(const char* file, const char* entry) {
  Loaded out;
  std::string folder = ".";
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&loadCodec), &self) && self.dli_fname) {
    const std::string path = self.dli_fname;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) folder = path.substr(0, slash);
  }
  std::string first = folder + "/" + file;
  std::string second = folder + "/../lib/" + file;
  if (folder == "bin" || folder.ends_with("/bin")) first.swap(second);
  void* handle = nullptr;
  for (const std::string& candidate : {first, second, std::string(file)}) {
    handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
  }
  if (!handle) {
    const char* why = dlerror();
    out.problem = std::string("cannot load ") + file + ", which reads and writes them: " +
                  (why ? why : "not found");
    return out;
  }
  const auto take = reinterpret_cast<CodecEntry>(dlsym(handle, entry));
  out.codec = take ? take(&SERVICES) : nullptr;
  if (!out.codec) out.problem = std::string(file) + " is not this host's codec plug-in";
  return out;
}

// Loaded once for the process, whichever thread asks first.
const Codec* png(std::string* error) {
  static const Loaded loaded = loadCodec("libepsfilter-png.so", EPS_PNG_CODEC_ENTRY);
  if (!loaded.codec) *error = "PNG files: " + loaded.problem;
  return loaded.codec;
}

const Codec* tiff(std::string* error) {
  static const Loaded loaded = loadCodec("libepsfilter-tiff.so", EPS_TIFF_CODEC_ENTRY);
  if (!loaded.codec) *error = "TIFF files: " + loaded.problem;
  return loaded.codec;
}

}  // namespace

epswrite::TiffSectionFn tiffPreviewWriter(std::string* error) {
  const Codec* c = tiff(error);
  if (c && !c->writeTiffSection) *error = "TIFF files: the plug-in writes no DOS EPS preview";
  return c ? c->writeTiffSection : nullptr;
}

bool openPngReader(const std::string& path, ImageReader* reader, uint64_t maxPixels) {
  const Codec* c = png(&reader->error);
  return c && c->openReader(path, reader, maxPixels);
}

bool openTiffReader(const std::string& path, ImageReader* reader, uint64_t maxPixels) {
  const Codec* c = tiff(&reader->error);
  return c && c->openReader(path, reader, maxPixels);
}

bool openPngWriter(int fd, ImageWriter* writer) {
  const Codec* c = png(&writer->error);
  if (!c) {
    close(fd);  // taken over, as the opener would
    return false;
  }
  return c->openWriter(fd, std::string(), writer);
}

bool openTiffWriter(int fd, const std::string& name, ImageWriter* writer) {
  const Codec* c = tiff(&writer->error);
  if (!c) {
    close(fd);
    return false;
  }
  return c->openWriter(fd, name, writer);
}

}  // namespace host
