#include "vesk-internal/lock/raw_mutex.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "vesk-common/panic.h"

namespace vesk_internal::sync {
namespace {

[[noreturn]] void os_refused(const char* what, int err) {
  vesk_common::panic(std::string(what) + ": " + std::strerror(err));
}

}  // namespace

RawMutex::RawMutex() {
  if (int err = pthread_mutex_init(&m_, nullptr); err != 0) os_refused("pthread_mutex_init", err);
}

RawMutex::~RawMutex() {
  pthread_mutex_destroy(&m_);
}

void RawMutex::lock() {
  if (int err = pthread_mutex_lock(&m_); err != 0) os_refused("pthread_mutex_lock", err);
}

bool RawMutex::try_lock() {
  int err = pthread_mutex_trylock(&m_);
  if (err == 0) return true;
  if (err != EBUSY) os_refused("pthread_mutex_trylock", err);
  return false;
}

void RawMutex::unlock() {
  if (int err = pthread_mutex_unlock(&m_); err != 0) os_refused("pthread_mutex_unlock", err);
}

}  // namespace vesk_internal::sync
