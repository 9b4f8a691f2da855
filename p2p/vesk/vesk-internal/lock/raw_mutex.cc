/*
 * Sets up, tears down and tries the pthread mutex; refusals that are checked end in `refused`,
 * which stops the program with the call's name and the system's error text.
 */
#include "vesk-internal/lock/raw_mutex.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "vesk-common/panic.h"

namespace vesk_internal::sync {

void RawMutex::refused(const char* what, int err) {
  vesk_common::panic(std::string(what) + ": " + std::strerror(err));
}

RawMutex::RawMutex() {
  if (int err = pthread_mutex_init(&m_, nullptr); err != 0) refused("pthread_mutex_init", err);
}

RawMutex::~RawMutex() {
  pthread_mutex_destroy(&m_);
}

bool RawMutex::try_lock() {
  int err = pthread_mutex_trylock(&m_);
  if (err == 0) return true;
  // Only EBUSY is an ordinary answer here.
  if (err != EBUSY) refused("pthread_mutex_trylock", err);
  return false;
}

}  // namespace vesk_internal::sync
