// The module's one scope guard: a clean-up that runs when its scope ends,
// whichever return ends it.  Resources are released by the guard that owns
// them, not by a copy of the clean-up before every return.
#ifndef EPSFILTER_FRAME_ATEXIT_H
#define EPSFILTER_FRAME_ATEXIT_H

#include <utility>

template <typename F>
class AtExit {
 public:
  explicit AtExit(F release) : release_(std::move(release)) {}
  ~AtExit() {
    if (armed_) release_();
  }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

  // For a path that releases the resource itself, because it needs the
  // release's result: the guard then does nothing.
  void dismiss() { armed_ = false; }

 private:
  F release_;
  bool armed_ = true;
};

#endif
