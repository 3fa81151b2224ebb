// Module lifecycle: the Win32 calls on POSIX, DllMain's notifications, the
// per-thread window and the binding of the sibling filter.
#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/lifecycle.h"
#include "support/testhost.h"

namespace {

namespace fs = std::filesystem;
using testhost::TempDir;

const std::string REAL_SIBLING = std::string(EPS_FILTER_DIR) + "/QPTIF70N.DLL";
const std::string INFO_ONLY =
    std::string(EPS_BINARY_DIR) + "/testing/qptif_info_only.so";

// A loaded module and an address inside it: the instance handle the
// platform's notifications would hand to DllMain for a module at that path.
struct Anchor {
  void* library = nullptr;
  HINSTANCE instance = nullptr;
  explicit Anchor(const std::string& path) {
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library)
      instance = reinterpret_cast<HINSTANCE>(dlsym(library, "fltInfo"));
  }
  ~Anchor() {
    if (library) dlclose(library);
  }
};

// Copies the info-only test sibling into dir twice: as the anchor module
// and as the QPTIF70N.DLL beside it.
std::string plantInfoOnly(const std::string& dir) {
  fs::create_directories(dir);
  fs::copy_file(INFO_ONLY, dir + "/anchor.so");
  fs::copy_file(INFO_ONLY, dir + "/QPTIF70N.DLL");
  return dir + "/anchor.so";
}

class Lifecycle : public ::testing::Test {
 protected:
  void TearDown() override {
    while (moduleState.attachCount > 0)
      DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    krnResetFaults();
    EXPECT_EQ(moduleState.contextSlot, TLS_OUT_OF_INDEXES);
    EXPECT_EQ(moduleState.previewModule, nullptr);
    EXPECT_TRUE(testhost::kernelClean());
  }
};

// ---- Sibling name -----------------------------------------------------------

TEST(SiblingPath, FileNameAfterTheLastSeparatorOfAnyKindIsReplaced) {
  const struct {
    const char* modulePath;
    const char* siblingPath;
  } cases[] = {
      {"/opt/toolkit/filters/epsfilter.so", "/opt/toolkit/filters/QPTIF70N.DLL"},
      {"C:\\TOOLKIT\\FILTERS\\EPSFLT.DLL", "C:\\TOOLKIT\\FILTERS\\QPTIF70N.DLL"},
      {"C:\\toolkit/filters\\plug/eps.dll", "C:\\toolkit/filters\\plug/QPTIF70N.DLL"},
      {"/toolkit\\filters/plug\\eps.dll", "/toolkit\\filters/plug\\QPTIF70N.DLL"},
      {"C:EPSFLT.DLL", "C:QPTIF70N.DLL"},
      {"EPSFLT.DLL", "QPTIF70N.DLL"},  // no separator: the bare name
      {"/opt/filters/", "/opt/filters/QPTIF70N.DLL"},
      {"", "QPTIF70N.DLL"},
  };
  for (const auto& c : cases) {
    char path[SIBLING_PATH_SIZE] = {};
    std::strcpy(path, c.modulePath);
    ASSERT_TRUE(makeSiblingPath(path)) << c.modulePath;
    EXPECT_STREQ(path, c.siblingPath) << c.modulePath;
  }
}

TEST(SiblingPath, APathThatWouldNotFitIsLeftAloneWithinItsBuffer) {
  // The sibling's name takes 12 bytes and the zero 1: a folder part of 499
  // bytes just fits in 512, one of 500 does not.
  for (const size_t folder : {size_t{499}, size_t{500}, size_t{510}}) {
    std::vector<char> buffer(SIBLING_PATH_SIZE + 16, '#');
    std::string modulePath = "/" + std::string(folder - 2, 'd') + "/x.so";
    if (modulePath.size() >= SIBLING_PATH_SIZE) modulePath.resize(SIBLING_PATH_SIZE - 1);
    std::memcpy(buffer.data(), modulePath.c_str(), modulePath.size() + 1);
    const bool made = makeSiblingPath(buffer.data());
    EXPECT_EQ(made, folder == 499) << folder;
    const std::string result(buffer.data());
    if (made)
      EXPECT_EQ(result, modulePath.substr(0, folder) + "QPTIF70N.DLL");
    else
      EXPECT_EQ(result, modulePath);
    for (size_t i = SIBLING_PATH_SIZE; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], '#') << "written past the buffer";
  }
  // A buffer holding no terminating zero at all is not read past its end.
  std::vector<char> full(SIBLING_PATH_SIZE + 1, 'a');
  full[SIBLING_PATH_SIZE] = '\0';
  EXPECT_FALSE(makeSiblingPath(full.data()));
}

// ---- Platform layer -----------------------------------------------------------

TEST(Platform, FailedLoadsAreSmallHandlesAndGoNowhere) {
  TempDir dir;
  testhost::writeFile(dir.path("notalib.so"), std::string("plain text"));
  for (const std::string& path :
       {dir.path("absent.so"), dir.path("notalib.so"), std::string()}) {
    HMODULE module = LoadLibraryA(path.c_str());
    const auto value = reinterpret_cast<uintptr_t>(module);
    EXPECT_GT(value, 0u) << path;
    EXPECT_LT(value, 32u) << path;
    EXPECT_EQ(GetProcAddress(module, "fltInfo"), nullptr);
    EXPECT_EQ(FreeLibrary(module), FALSE);
  }
}

TEST(Platform, LoadedLibraryGivesItsEntriesAndItsPath) {
  HMODULE module = LoadLibraryA(INFO_ONLY.c_str());
  ASSERT_GE(reinterpret_cast<uintptr_t>(module), 32u);
  FARPROC info = GetProcAddress(module, "fltInfo");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(GetProcAddress(module, "fltLoad"), nullptr);
  char path[SIBLING_PATH_SIZE];
  const DWORD n = GetModuleFileNameA(reinterpret_cast<HMODULE>(info), path, sizeof path);
  EXPECT_EQ(fs::canonical(path), fs::canonical(INFO_ONLY));
  EXPECT_EQ(n, std::strlen(path));
  // Too small a buffer: cut and terminated, the result is the buffer size.
  char small[6];
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(info), small, sizeof small), 6u);
  EXPECT_EQ(std::strlen(small), 5u);
  EXPECT_EQ(FreeLibrary(module), TRUE);
  // An address in no module has no path.
  int onTheStack = 0;
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&onTheStack), path, sizeof path), 0u);
}

TEST(Platform, ErrorModeIsKeptAndHandedBack) {
  const UINT before = SetErrorMode(0x8001);
  EXPECT_EQ(SetErrorMode(before), 0x8001u);
  EXPECT_EQ(SetErrorMode(before), before);
}

TEST(Platform, TlsSlotHoldsOneValuePerThread) {
  const DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int mine = 0, theirs = 0;
  EXPECT_TRUE(TlsSetValue(slot, &mine));
  void* seenByOther = &mine;
  void* setByOther = nullptr;
  std::thread other([&] {
    seenByOther = TlsGetValue(slot);
    TlsSetValue(slot, &theirs);
    setByOther = TlsGetValue(slot);
  });
  other.join();
  EXPECT_EQ(seenByOther, nullptr);
  EXPECT_EQ(setByOther, &theirs);
  EXPECT_EQ(TlsGetValue(slot), &mine);
  EXPECT_TRUE(TlsFree(slot));
  EXPECT_FALSE(TlsFree(TLS_OUT_OF_INDEXES));
  EXPECT_EQ(TlsGetValue(TLS_OUT_OF_INDEXES), nullptr);
}

// ---- DllMain --------------------------------------------------------------------

TEST_F(Lifecycle, ProcessAttachGivesTheLoadingThreadAWindow) {
  // The test program's own folder has no sibling.
  ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_EQ(moduleState.attachCount, 1);
  EXPECT_NE(moduleState.contextSlot, TLS_OUT_OF_INDEXES);
  EXPECT_NE(threadWindow(), nullptr);
  EXPECT_EQ(krnLiveBlocks(), 1);
  EXPECT_EQ(moduleState.previewModule, nullptr);
  EXPECT_EQ(moduleState.previewInfo, nullptr);
  EXPECT_EQ(moduleState.previewLoad, nullptr);
  EXPECT_EQ(DllMain(nullptr, 99, nullptr), TRUE);  // unknown reason: nothing
  EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr), TRUE);
  EXPECT_EQ(moduleState.attachCount, 0);
  EXPECT_EQ(krnLiveBlocks(), 0);  // the caller's window goes with the slot
  // A detach with nothing attached changes nothing.
  EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr), TRUE);
  EXPECT_EQ(moduleState.attachCount, 0);
}

TEST_F(Lifecycle, BindsTheSiblingInItsOwnFolderOnce) {
  Anchor real(REAL_SIBLING);
  ASSERT_NE(real.instance, nullptr) << dlerror();
  ASSERT_EQ(DllMain(real.instance, DLL_PROCESS_ATTACH, nullptr), TRUE);
  ASSERT_NE(moduleState.previewModule, nullptr);
  EXPECT_NE(moduleState.previewInfo, nullptr);
  EXPECT_NE(moduleState.previewLoad, nullptr);
  const HMODULE bound = moduleState.previewModule;
  const FltLoadFn load = moduleState.previewLoad;

  // A second process attach, from a module whose sibling has no fltLoad:
  // counted, but no second bind.
  TempDir dir;
  Anchor other(plantInfoOnly(dir.path("other")));
  ASSERT_EQ(DllMain(other.instance, DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_EQ(moduleState.attachCount, 2);
  EXPECT_EQ(moduleState.previewModule, bound);
  EXPECT_EQ(moduleState.previewLoad, load);
  EXPECT_EQ(krnLiveBlocks(), 1);  // the same thread: still one window

  EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr), TRUE);
  EXPECT_EQ(moduleState.attachCount, 1);
  EXPECT_EQ(moduleState.previewModule, bound);
  EXPECT_NE(threadWindow(), nullptr);
  EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr), TRUE);
  EXPECT_EQ(moduleState.previewModule, nullptr);
  EXPECT_EQ(moduleState.previewInfo, nullptr);
  EXPECT_EQ(moduleState.previewLoad, nullptr);
}

TEST_F(Lifecycle, SiblingWithoutLoadEntryStaysLoadedWithInfoAlone) {
  TempDir dir;
  Anchor anchor(plantInfoOnly(dir.path("filters")));
  ASSERT_NE(anchor.instance, nullptr);
  ASSERT_EQ(DllMain(anchor.instance, DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_NE(moduleState.previewModule, nullptr);
  EXPECT_NE(moduleState.previewInfo, nullptr);
  EXPECT_EQ(moduleState.previewLoad, nullptr);
  // The bound fltInfo is the planted sibling's, not the anchor's copy.
  Dl_info where{};
  ASSERT_NE(
      dladdr(reinterpret_cast<void*>(moduleState.previewInfo), &where), 0);
  EXPECT_EQ(fs::path(where.dli_fname).filename(), "QPTIF70N.DLL");
}

TEST_F(Lifecycle, NoBindWithoutAModulePathOrWithATooLongOne) {
  // An instance that is no module's address: no path, no bind.
  int onTheStack = 0;
  ASSERT_EQ(DllMain(reinterpret_cast<HINSTANCE>(&onTheStack), DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_EQ(moduleState.previewModule, nullptr);
  EXPECT_EQ(moduleState.attachCount, 1);
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);

  // A module deep enough that its sibling's path would pass 512 bytes,
  // although a sibling is there.
  TempDir dir;
  std::string deep = dir.root();
  while (deep.size() < SIBLING_PATH_SIZE) deep += "/" + std::string(60, 'n');
  Anchor anchor(plantInfoOnly(deep));
  ASSERT_NE(anchor.instance, nullptr);
  ASSERT_EQ(DllMain(anchor.instance, DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_EQ(moduleState.previewModule, nullptr);
  EXPECT_EQ(moduleState.previewInfo, nullptr);
}

TEST_F(Lifecycle, ProcessAttachWithoutMemoryOrSlotFailsAndKeepsNothing) {
  Anchor real(REAL_SIBLING);
  krnFailNth(KRN_FAULT_ALLOC, 1);
  EXPECT_EQ(DllMain(real.instance, DLL_PROCESS_ATTACH, nullptr), FALSE);
  EXPECT_EQ(moduleState.attachCount, 0);
  EXPECT_EQ(moduleState.contextSlot, TLS_OUT_OF_INDEXES);  // the slot went back
  EXPECT_EQ(moduleState.previewModule, nullptr);            // no bind
  krnResetFaults();

  // Every key the platform has taken: no slot.
  std::vector<pthread_key_t> keys;
  pthread_key_t key;
  while (pthread_key_create(&key, nullptr) == 0) keys.push_back(key);
  const BOOL attached = DllMain(real.instance, DLL_PROCESS_ATTACH, nullptr);
  for (pthread_key_t k : keys) pthread_key_delete(k);
  EXPECT_EQ(attached, FALSE);
  EXPECT_EQ(moduleState.attachCount, 0);
  EXPECT_EQ(moduleState.previewModule, nullptr);
  EXPECT_EQ(krnLiveBlocks(), 0);
}

TEST_F(Lifecycle, ThreadNotifications) {
  ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), TRUE);
  const int32_t base = krnLiveBlocks();
  struct Seen {
    BOOL detachResult = FALSE;
    bool hadWindow = true;
    BOOL attachResult = FALSE;
    bool gotWindow = false;
    int32_t blocksWhileAttached = 0;
    bool windowAfterDetach = true;
  } seen;
  std::thread worker([&] {
    // A thread detach for a thread that never had a window.
    seen.hadWindow = threadWindow() != nullptr;
    seen.detachResult = DllMain(nullptr, DLL_THREAD_DETACH, nullptr);
    seen.attachResult = DllMain(nullptr, DLL_THREAD_ATTACH, nullptr);
    seen.gotWindow = threadWindow() != nullptr;
    seen.blocksWhileAttached = krnLiveBlocks();
    DllMain(nullptr, DLL_THREAD_DETACH, nullptr);
    seen.windowAfterDetach = threadWindow() != nullptr;
  });
  worker.join();
  EXPECT_FALSE(seen.hadWindow);
  EXPECT_EQ(seen.detachResult, TRUE);
  EXPECT_EQ(seen.attachResult, TRUE);
  EXPECT_TRUE(seen.gotWindow);
  EXPECT_EQ(seen.blocksWhileAttached, base + 1);
  EXPECT_FALSE(seen.windowAfterDetach);
  EXPECT_EQ(krnLiveBlocks(), base);

  // Thread attach without memory: 0, and no window.
  BOOL starved = TRUE;
  bool starvedWindow = true;
  std::thread hungry([&] {
    krnFailNth(KRN_FAULT_ALLOC, 1);
    starved = DllMain(nullptr, DLL_THREAD_ATTACH, nullptr);
    krnResetFaults();
    starvedWindow = threadWindow() != nullptr;
  });
  hungry.join();
  EXPECT_EQ(starved, FALSE);
  EXPECT_FALSE(starvedWindow);
  EXPECT_EQ(krnLiveBlocks(), base);
}

TEST_F(Lifecycle, ThreadMetAtItsFirstDelegationHasItsWindowFreedAtItsEnd) {
  ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), TRUE);
  const int32_t base = krnLiveBlocks();
  std::vector<std::thread> threads;
  std::vector<int> windows(4, 0);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      PreviewWindow* first = delegationWindow();
      windows[i] = first != nullptr && delegationWindow() == first;
      // No thread detach: the thread just ends.
    });
  for (auto& t : threads) t.join();
  for (int ok : windows) EXPECT_TRUE(ok);
  EXPECT_EQ(krnLiveBlocks(), base);

  // Without the module attached no thread gets a window.
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  bool any = true;
  std::thread late([&] { any = delegationWindow() != nullptr; });
  late.join();
  EXPECT_FALSE(any);
  EXPECT_EQ(delegationWindow(), nullptr);
}

TEST(Module, LoadingAndUnloadingTheFilterLeavesNothingBehind) {
  const std::string path = std::string(EPS_FILTER_DIR) + "/epsfilter.so";
  for (int round = 0; round < 2; ++round) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    EXPECT_EQ(krnLiveBlocks(), 1);  // the loading thread's window
    // A thread that delegates nothing and ends costs nothing.
    std::thread([] {}).join();
    EXPECT_EQ(dlclose(module), 0);
    EXPECT_TRUE(testhost::kernelClean());
  }
}

}  // namespace
