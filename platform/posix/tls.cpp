// The Win32 thread-local storage calls on POSIX, one pthread key per slot.
// The keys carry no destructor: what a slot holds is its owner's to free.
#include <pthread.h>

#include "platform/win32.h"

static_assert(sizeof(pthread_key_t) <= sizeof(DWORD),
              "a pthread key must fit in a slot index");

extern "C" {

DWORD TlsAlloc(void) {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) return TLS_OUT_OF_INDEXES;
  const auto slot = static_cast<DWORD>(key);
  if (slot == TLS_OUT_OF_INDEXES) {  // a key that would read as failure
    pthread_key_delete(key);
    return TLS_OUT_OF_INDEXES;
  }
  return slot;
}

BOOL TlsSetValue(DWORD slot, LPVOID value) {
  if (slot == TLS_OUT_OF_INDEXES) return FALSE;
  return pthread_setspecific(static_cast<pthread_key_t>(slot), value) == 0;
}

LPVOID TlsGetValue(DWORD slot) {
  if (slot == TLS_OUT_OF_INDEXES) return nullptr;
  return pthread_getspecific(static_cast<pthread_key_t>(slot));
}

BOOL TlsFree(DWORD slot) {
  if (slot == TLS_OUT_OF_INDEXES) return FALSE;
  return pthread_key_delete(static_cast<pthread_key_t>(slot)) == 0;
}

}  // extern "C"
