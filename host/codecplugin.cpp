// The plug-in's side of codecs.h: the host's services it was given, under
// the names the codec's own source calls.
#include "host/budget.h"
#include "host/codecs.h"

namespace host {

namespace {
const CodecServices* services = nullptr;
}  // namespace

void takeServices(const CodecServices* given) { services = given; }

bool reserveMemory(uint64_t bytes, const std::string& what, std::string* error) {
  return services->reserveMemory(bytes, what, error);
}

std::string pixelLimitWords(uint64_t width, uint64_t height, uint64_t maxPixels) {
  return services->pixelLimitWords(width, height, maxPixels);
}

}  // namespace host
