#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vesk-internal/lock/mutex.h"
#include "vesk-internal/lock/rw_lock.h"
#include "vesk-internal/lock/vesk_mutex.h"

// The futex calls of this program pass through here: a test counts the
// waits and makes the wakes report a failure after they woke.
namespace {
std::atomic<int> futex_waits{0};
std::atomic<bool> wake_fails{false};
}  // namespace

extern "C" long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  using Real = long (*)(long, ...);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "syscall"));
  const bool futex = number == SYS_futex;
  const long cmd = a[1] & FUTEX_CMD_MASK;
  if (futex && cmd == FUTEX_WAIT) futex_waits.fetch_add(1);
  const long r = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (futex && cmd == FUTEX_WAKE && wake_fails.load()) {
    errno = EFAULT;
    return -1;
  }
  return r;
}

namespace vesk_internal::lock {
namespace {

using sync::Mutex;
using sync::RwLock;

// Takes a lock with `take` and leaves its scope through an exception.
template <class Take>
void unwind_while_holding(Take take) {
  try {
    auto g = take();
    throw std::runtime_error("callback failed");
  } catch (const std::runtime_error&) {
  }
}

// Takes and releases a lock from a destructor that runs while an exception
// is already in flight: that thread was unwinding before it took the lock.
template <class Take>
struct LockDuringUnwind {
  Take take;
  ~LockDuringUnwind() { auto g = take(); }
};

TEST(EngineMutex, PoisonedByUnwindingHolderOnly) {
  Mutex<int> m(1);
  {
    auto g = m.lock();
    *g = 2;
  }
  EXPECT_EQ(*m.lock(), 2);

  auto take = [&] { return m.lock(); };
  try {
    LockDuringUnwind<decltype(take)> l{take};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());

  unwind_while_holding(take);
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_TRUE(m.is_locked());
  EXPECT_DEATH(m.lock(), "poisoned mutex");
}

// The unwinding count is read through a record each thread finds on its
// first lock: a thread whose first lock comes while it already unwinds
// poisons nothing, and one that then unwinds holding a lock poisons it.
TEST(EngineMutex, FirstLockOfAThreadTakenWhileItUnwinds) {
  Mutex<int> m(0);
  auto take = [&] { return m.lock(); };
  std::thread([&] {
    try {
      LockDuringUnwind<decltype(take)> l{take};
      throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(m.is_poisoned());
    unwind_while_holding(take);
  }).join();
  EXPECT_TRUE(m.is_poisoned());
}

TEST(EngineMutex, IsLockedByAnyoneIncludingTheCaller) {
  Mutex<int> m;
  EXPECT_FALSE(m.is_locked());
  {
    auto g = m.lock();
    EXPECT_TRUE(m.is_locked());
  }
  std::promise<void> taken, done;
  std::thread other([&] {
    auto g = m.lock();
    taken.set_value();
    done.get_future().wait();
  });
  taken.get_future().wait();
  EXPECT_TRUE(m.is_locked());
  done.set_value();
  other.join();
  EXPECT_FALSE(m.is_locked());
  // The probe released what it took.
  EXPECT_FALSE(m.is_locked());
}

// Threads that find the lock held spin, then sleep on it; each leaving
// holder must let exactly one in and wake a sleeper, or the count is wrong
// or the run never ends. Holders that linger make sure some threads sleep.
TEST(RawMutex, ExcludesAndWakesSleepingThreads) {
  sync::RawMutex m;
  std::int64_t count = 0;  // guarded by m alone
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        m.lock();
        const std::int64_t seen = count;
        if (i % 500 == t) std::this_thread::sleep_for(std::chrono::microseconds(200));
        count = seen + 1;
        m.unlock();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, 6 * 3000);
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// The kernel may report a wake's failure once the mutex is gone (its last
// user woke and freed it); leaving the mutex goes on as if it woke.
TEST(RawMutex, AWakeThatReportsAFailureIsNotAFault) {
  sync::RawMutex m;
  m.lock();
  const int waits = futex_waits.load();
  std::thread waiter([&] {
    m.lock();
    m.unlock();
  });
  while (futex_waits.load() == waits) std::this_thread::yield();
  wake_fails = true;
  m.unlock();
  waiter.join();
  wake_fails = false;
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(EngineRwLock, WriterPoisonsReaderDoesNot) {
  RwLock<int> l(5);
  unwind_while_holding([&] { return l.read(); });
  EXPECT_FALSE(l.is_poisoned());
  {
    auto r1 = l.read();
    auto r2 = l.read();
    EXPECT_EQ(*r1 + *r2, 10);
  }
  unwind_while_holding([&] { return l.write(); });
  EXPECT_TRUE(l.is_poisoned());
  EXPECT_DEATH(l.read(), "poisoned rwlock");
}

TEST(VeskMutex, PoisonAbortsEveryLaterLock) {
  VeskMutex<int> state(LockKind::State, 0);
  auto take = [&] { return state.lock(); };
  try {
    LockDuringUnwind<decltype(take)> l{take};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.is_poisoned());

  std::thread([&] { unwind_while_holding(take); }).join();
  EXPECT_DEATH(state.lock(), "poisoned VeskMutex");
  EXPECT_TRUE(state.is_locked());
}

TEST(VeskMutex, HolderOfTheTransactionSlot) {
  VeskMutex<std::optional<int>> txn(LockKind::Txn, std::nullopt);
  EXPECT_FALSE(txn.held_by_calling_thread());
  EXPECT_FALSE(txn.is_locked());
  {
    auto g = txn.lock();
    EXPECT_TRUE(txn.held_by_calling_thread());
    EXPECT_TRUE(txn.is_locked());
    bool seen_elsewhere = true;
    std::thread([&] { seen_elsewhere = txn.held_by_calling_thread() || !txn.is_locked(); }).join();
    EXPECT_FALSE(seen_elsewhere);
    g.release();
    EXPECT_FALSE(txn.held_by_calling_thread());
  }
  // Other kinds record no holder.
  VeskMutex<int> oplog(LockKind::OpLog, 0);
  auto g = oplog.lock();
  EXPECT_FALSE(oplog.held_by_calling_thread());
}

TEST(VeskMutex, ThreadsTakeTheTransactionSlotInTurn) {
  VeskMutex<int> txn(LockKind::Txn, 0);
  std::atomic<int> wrong_holder{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto g = txn.lock();
        if (!txn.held_by_calling_thread()) ++wrong_holder;
        *g += 1;
      }
      if (txn.held_by_calling_thread()) ++wrong_holder;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong_holder.load(), 0);
  EXPECT_EQ(*txn.lock(), 2000);
}

TEST(TxnGate, OwnerPassesOthersWait) {
  TxnGate gate;
  EXPECT_FALSE(gate.must_wait());
  std::optional<TxnGate::Closed> closed(gate.close());
  EXPECT_FALSE(gate.must_wait());
  bool other_waits = false;
  std::thread([&] { other_waits = gate.must_wait(); }).join();
  EXPECT_TRUE(other_waits);
  closed.reset();
  std::thread([&] { other_waits = gate.must_wait(); }).join();
  EXPECT_FALSE(other_waits);
}

TEST(VeskMutex, TransactionSlotWaitsForAClosedGateWithoutHoldingTheData) {
  VeskMutex<int> txn(LockKind::Txn, 0);
  std::optional<TxnGate::Closed> closed(txn.gate().close());
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    auto g = txn.lock();
    entered = true;
    *g += 1;
  });
  // Give the waiter time to reach the gate; the owner keeps using the slot
  // meanwhile, which it could not if the waiter sat on the data lock.
  for (int i = 0; i < 20; ++i) {
    auto g = txn.lock();
    *g += 10;
    g.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(entered.load());
  closed.reset();
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(*txn.lock(), 201);
}

TEST(VeskMutex, OtherKindsNeverConsultTheGate) {
  for (LockKind kind : {LockKind::OpLog, LockKind::State, LockKind::DiffCalc}) {
    VeskMutex<int> m(kind, 0);
    TxnGate::Closed closed = m.gate().close();
    bool locked = false;
    std::thread([&] {
      auto g = m.lock();
      locked = true;
    }).join();
    EXPECT_TRUE(locked);
  }
}

TEST(LockOrder, RisingKindsWithinADocument) {
  int doc = 0, other_doc = 0;
  VeskMutex<int> txn(LockKind::Txn, 0, &doc);
  VeskMutex<int> oplog(LockKind::OpLog, 0, &doc);
  VeskMutex<int> state(LockKind::State, 0, &doc);
  VeskMutex<int> calc(LockKind::DiffCalc, 0, &doc);
  VeskMutex<int> other_oplog(LockKind::OpLog, 0, &other_doc);
  {
    auto a = txn.lock();
    auto b = oplog.lock();
    auto c = state.lock();
    auto d = calc.lock();
  }
  {
    // Skipping kinds is fine, and so is another document's lock.
    auto c = state.lock();
    auto o = other_oplog.lock();
  }
  {
    // Released out of order, then taken again in order.
    auto b = oplog.lock();
    auto c = state.lock();
    b.release();
    c.release();
    auto b2 = oplog.lock();
  }
  if (!detail::kCheckLockOrder) GTEST_SKIP() << "the order is checked in debug builds";
  EXPECT_DEATH(
      {
        auto c = state.lock();
        auto b = oplog.lock();
      },
      "lock order: a document lock of kind 2 taken while this thread holds kind 3");
  EXPECT_DEATH(
      {
        auto b = oplog.lock();
        auto b2 = oplog.lock();
      },
      "lock order: a document lock of kind 2 taken while this thread holds kind 2");
}

}  // namespace
}  // namespace vesk_internal::lock
