// Heaps of the allocator's own, for work whose blocks rise and fall with a
// history that keeps growing.
//
// A note's save writes its whole snapshot and reads it back, and a folder
// version's save scans the whole folder: megabytes in thousands of blocks
// that are all freed when the work ends. In the heap the rest of the node
// shares, the connections, streams and tables made meanwhile take places
// among them and keep those pages resident afterwards; each save, larger
// than the last, adds more, and a node kept alive under such work rose
// with the age of its notes and folders although what it held did not.
// Done in a heap of its own, the work's blocks meet only each other, and
// its pages go back once it is done.
//
// The node's program is linked with jemalloc, whose arenas these are.
// Where the allocator is another (the sanitizer builds), a `Heap` is the
// process's one heap and `InHeap` does nothing.
#pragma once

namespace support {

class Heap {
 public:
  // A new arena of the allocator; none without jemalloc or when it
  // refuses one.
  Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

 private:
  friend class InHeap;
  unsigned arena_ = 0;
  bool made_ = false;
};

// While it lives, this thread's allocations come from `heap`. What is
// freed later, from any thread, goes back to the heap it came from.
class InHeap {
 public:
  explicit InHeap(const Heap& heap);
  InHeap(const InHeap&) = delete;
  InHeap& operator=(const InHeap&) = delete;
  ~InHeap();

 private:
  unsigned before_ = 0;
  bool switched_ = false;
};

// The heap of the work handed to a blocking pool (`async::on_pool`): the
// folder versions' scans and merges, a note's exchanges, files read and
// written. Each piece of it allocates in proportion to what it reads and
// frees it all when done.
const Heap& blocking_work_heap();

}  // namespace support
