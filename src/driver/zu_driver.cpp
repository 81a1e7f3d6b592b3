/*
 * Runs one decode thread per cursor, which fills a ring of frame buffers ahead of the consumer and
 * loops back to frame 0 after frame NT - 1. Ring positions are running sequence numbers: the
 * thread publishes at `produced`, the consumer reads at `taken`, and tags holds the video frame
 * index in each slot. A pull first goes through Impl::seek, which moves `taken` within the ring if
 * the frame is still there and otherwise posts a request to the thread, then through Impl::take,
 * which waits for the frame. The call mutex serialises public calls; the state mutex guards what
 * both threads share and is released while the source decodes.
 */
#include "driver/zu_driver.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zu {

namespace {

// Sources already name the subsystem in their messages; the prefix is added only once.
std::string withDriverPrefix(const std::string& message) {
  static const std::string prefix = "zu_driver: ";
  // compare stops at the end of a shorter message, so such a message counts as unprefixed.
  return message.compare(0, prefix.size(), prefix) == 0 ? message : prefix + message;
}

}  // namespace

// Member order matters: the initialisers read source first, and ring and tags are sized from
// slots.
struct DriverCursor::Impl {
  std::unique_ptr<driver::Source> source;  // touched only by the decode thread once it runs
  int NT, W, H;
  size_t frameBytes;
  int ahead;
  int back;
  int slots;
  std::vector<std::vector<uint8_t>> ring;
  std::vector<int> tags;

  std::mutex state;
  std::mutex call;
  std::condition_variable work;
  std::condition_variable ready;
  uint64_t taken = 0;
  uint64_t produced = 0;
  // Lowest sequence a backward seek may return to. A mutable take of s raises it to s + 1, because
  // the buffer at s may have been altered or swapped away.
  uint64_t pinned = 0;
  // 1 while the decode thread writes a slot without holding state; seek adds it to the oldest
  // readable sequence.
  uint8_t busy = 0;
  int nextIndex = 0;
  int position = 0;
  int sourcePos = 0;
  int seekRequest = -1;
  uint64_t generation = 0;
  bool stop = false;
  std::string error;
  bool errorDelivered = false;
  uint64_t seeks = 0;
  size_t sourceResident = 0;
  std::string sourceName;
  std::thread thread;

  Impl(std::unique_ptr<driver::Source> src, int requestedAhead, int requestedBack)
      : source(std::move(src)),
        NT(source->NT()),
        W(source->W()),
        H(source->H()),
        frameBytes(source->frameBytes()),
        ahead(std::max(requestedAhead, 1)),
        back(std::max(requestedBack, 0)),
        slots(ahead + back + 1),
        ring(static_cast<size_t>(slots), std::vector<uint8_t>(frameBytes)),
        tags(static_cast<size_t>(slots), -1),
        sourceResident(source->residentBytes()),
        sourceName(source->name()) {
    thread = std::thread([this] { decodeLoop(); });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(state);
      stop = true;
    }
    work.notify_all();
    ready.notify_all();
    // stop is read only between steps, so the join lasts until a decode or seek in progress
    // returns.
    if (thread.joinable()) thread.join();
  }

  size_t slotOf(uint64_t sequence) const { return static_cast<size_t>(sequence % static_cast<uint64_t>(slots)); }

  // Stores the first failure only; every later take or seek throws it.
  void fail(const std::string& message) {
    {
      std::lock_guard<std::mutex> lock(state);
      busy = 0;  // the thread ends: no slot is under rewrite any more
      if (error.empty()) error = message;
    }
    ready.notify_all();
  }

  void decodeLoop() {
    std::unique_lock<std::mutex> lock(state);
    for (;;) {
      if (stop) return;
      if (seekRequest >= 0) {
        const int target = seekRequest;
        nextIndex = target;
        // Cleared before unlocking, so a newer request posted during source->seek survives and is
        // handled on the next pass.
        seekRequest = -1;
        lock.unlock();
        try {
          source->seek(target);
        } catch (const std::exception& e) {
          fail(std::string("zu_driver: seek failed: ") + e.what());
          return;
        }
        lock.lock();
        sourcePos = target;
        continue;
      }
      // Writing sequence p overwrites p - slots. With ahead 2 and back 1 there are 4 slots; at
      // taken 9 and produced 10 the write replaces sequence 6, while the lent frame 8 and the
      // history frame 7 stay intact.
      if (produced - taken >= static_cast<uint64_t>(ahead)) {
        work.wait(lock);
        continue;
      }
      busy = 1;
      const int idx = nextIndex;
      const size_t slot = slotOf(produced);
      const uint64_t gen = generation;
      lock.unlock();
      std::string failure;
      try {
        // The loop back to frame 0 waits until another frame is wanted.
        if (sourcePos == NT) {
          source->rewind();
          sourcePos = 0;
        }
        if (!source->next(ring[slot].data())) {
          failure = "zu_driver: " + sourceName + " ended after " + std::to_string(sourcePos) +
                    " frames, the manifest says NT=" + std::to_string(NT) +
                    " — a short driver is a session that stops part way through the loop, refusing";
        }
      } catch (const std::exception& e) {
        failure = withDriverPrefix(e.what());
      }
      if (!failure.empty()) {
        fail(failure);
        return;
      }
      sourcePos += 1;
      const size_t resident = source->residentBytes();
      lock.lock();
      busy = 0;
      sourceResident = resident;
      // A seek that missed the ring during this decode has changed generation. The frame is then
      // dropped: produced stays put, and the pending request repositions the source.
      if (generation == gen) {
        tags[slot] = idx;
        produced += 1;
        nextIndex = (idx + 1) % NT;
        ready.notify_all();
      }
    }
  }

  // A failure reaches the consumer once it needs the stopped decode thread; from then on every
  // take and seek throws it.
  void throwIfFailed() {
    if (error.empty()) return;
    errorDelivered = true;
    throw std::runtime_error(error);
  }
  void throwIfDelivered() const {
    if (errorDelivered) throw std::runtime_error(error);
  }

  // The slot taken is never the one the decode thread writes: it stays at most slots - 1 ahead
  // of the oldest slot a take can reach.
  std::vector<uint8_t>& take(int* index, bool mutableTake) {
    std::unique_lock<std::mutex> lock(state);
    // Frames already in the ring are still served after a failure; only a take that would wait
    // for the stopped decode thread throws.
    throwIfDelivered();
    while (produced <= taken) {
      throwIfFailed();
      ready.wait(lock);
    }
    const uint64_t s = taken;
    taken = s + 1;
    const size_t slot = slotOf(s);
    if (mutableTake) pinned = s + 1;
    work.notify_one();
    const int got = tags[slot];
    if (index) *index = got;
    // With NT 300, taking frame 299 makes 0 the next position.
    position = (got + 1) % NT;
    return ring[slot];
  }

  void seek(int f) {
    std::unique_lock<std::mutex> lock(state);
    if (f < 0 || f >= NT)
      throw std::runtime_error("zu_driver: seek(" + std::to_string(f) + ") outside [0," + std::to_string(NT) + ")");
    throwIfDelivered();
    position = f;
    int upcoming;
    // The frame the next take would yield: the one waiting in the ring, else the target of a
    // pending seek, else the one being decoded or due next.
    if (produced > taken)
      upcoming = tags[slotOf(taken)];
    else if (seekRequest >= 0)
      upcoming = seekRequest;
    else
      upcoming = nextIndex;
    if (upcoming == f) return;

    // While a request is pending nextIndex is stale, and the frames decoded next will come from
    // the request's target, so the ring is not searched.
    if (seekRequest < 0) {
      uint64_t lowest = pinned;
      // Oldest sequence still intact. With 4 slots, produced 10 and a write in progress this is 7,
      // since sequence 6 shares slot 2 with sequence 10.
      if (produced >= static_cast<uint64_t>(slots)) lowest = std::max(lowest, produced - slots + busy);
      // Limits history to `back` frames before the last one taken; the test keeps the unsigned
      // subtraction from wrapping.
      if (taken > static_cast<uint64_t>(back) + 1) lowest = std::max(lowest, taken - 1 - back);
      for (uint64_t s = lowest; s < produced; ++s) {
        if (tags[slotOf(s)] == f) {
          taken = s;
          work.notify_one();
          return;
        }
      }
      // The frame is next in line for decoding, so skipping the rest of the ring is enough and no
      // source seek is needed.
      if (nextIndex == f) {
        taken = produced;
        work.notify_one();
        return;
      }
    }
    throwIfFailed();  // the stopped decode thread cannot seek
    // Gives up the frames still waiting; the new generation also discards one being decoded now.
    taken = produced;
    seekRequest = f;
    generation += 1;
    seeks += 1;
    work.notify_one();
  }

  // The ring slot of frame f, taken.
  std::vector<uint8_t>& takeChecked(int f, int* index, bool mutableTake) {
    seek(f);
    int got = -1;
    std::vector<uint8_t>& frame = take(&got, mutableTake);
    if (got != f)
      throw std::runtime_error("zu_driver: cursor yielded frame " + std::to_string(got) + " for si=" + std::to_string(f));
    if (index) *index = got;
    return frame;
  }

  std::vector<uint8_t>& takeNext(int* index, bool mutableTake) {
    int at;
    {
      std::lock_guard<std::mutex> lock(state);
      at = position;
    }
    // Neighbouring slots need not hold consecutive frames after a seek: with tags 6, 7, 100 and
    // position 8, this call notices that 100 is not 8 and requests a seek.
    seek(at);
    return take(index, mutableTake);
  }
};

DriverCursor::DriverCursor(std::unique_ptr<driver::Source> source, int ahead, int back) {
  if (!source) throw std::runtime_error("zu_driver: a cursor needs a source");
  nt_ = source->NT();
  w_ = source->W();
  h_ = source->H();
  frameBytes_ = source->frameBytes();
  name_ = source->name();
  // Frame indices are taken modulo NT, so zero must be refused before the thread starts.
  if (nt_ <= 0) throw std::runtime_error("zu_driver: " + name_ + " has no frames (NT=" + std::to_string(nt_) + ")");
  impl_ = std::make_unique<Impl>(std::move(source), ahead, back);
}

DriverCursor::~DriverCursor() = default;

std::unique_ptr<DriverCursor> DriverCursor::over(std::unique_ptr<driver::Source> source, int ahead, int back) {
  return std::make_unique<DriverCursor>(std::move(source), ahead, back);
}

int DriverCursor::pull(uint8_t* out) {
  // Held across the copy too, so no other call can move the window and let this slot be rewritten.
  std::lock_guard<std::mutex> call(impl_->call);
  int index = -1;
  const uint8_t* frame = impl_->takeNext(&index, false).data();
  std::memcpy(out, frame, frameBytes_);
  return index;
}

const uint8_t* DriverCursor::pull(int* index) {
  std::lock_guard<std::mutex> call(impl_->call);
  return impl_->takeNext(index, false).data();
}

uint8_t* DriverCursor::pullMut(int* index) {
  std::lock_guard<std::mutex> call(impl_->call);
  return impl_->takeNext(index, true).data();
}

int DriverCursor::pullAt(int f, uint8_t* out) {
  std::lock_guard<std::mutex> call(impl_->call);
  const uint8_t* frame = impl_->takeChecked(f, nullptr, false).data();
  std::memcpy(out, frame, frameBytes_);
  return f;
}

const uint8_t* DriverCursor::pullAt(int f, int* index) {
  std::lock_guard<std::mutex> call(impl_->call);
  return impl_->takeChecked(f, index, false).data();
}

uint8_t* DriverCursor::pullMutAt(int f, int* index) {
  std::lock_guard<std::mutex> call(impl_->call);
  return impl_->takeChecked(f, index, true).data();
}

void DriverCursor::pullSwapAt(int f, std::vector<uint8_t>& frame) {
  // The swapped-in buffer becomes a ring slot, so it must be able to hold a whole decoded frame.
  frame.resize(frameBytes_);
  std::lock_guard<std::mutex> call(impl_->call);
  impl_->takeChecked(f, nullptr, true).swap(frame);
}

void DriverCursor::seek(int f) {
  std::lock_guard<std::mutex> call(impl_->call);
  impl_->seek(f);
}

int DriverCursor::position() {
  std::lock_guard<std::mutex> call(impl_->call);
  std::lock_guard<std::mutex> lock(impl_->state);
  return impl_->position;
}

uint64_t DriverCursor::seeks() {
  std::lock_guard<std::mutex> call(impl_->call);
  std::lock_guard<std::mutex> lock(impl_->state);
  return impl_->seeks;
}

size_t DriverCursor::residentBytes() {
  std::lock_guard<std::mutex> call(impl_->call);
  std::lock_guard<std::mutex> lock(impl_->state);
  // Uses the figure the decode thread last stored, so the source is not touched from the caller's
  // thread.
  return static_cast<size_t>(impl_->slots) * impl_->frameBytes + impl_->sourceResident;
}

}  // namespace zu
