// A bounded queue for one producer thread and one consumer thread, over slots allocated once at
// construction. The producer never blocks, never takes a lock and never allocates, so the audio
// thread can use it; when the consumer falls behind and the queue is full, the new item is
// dropped and counted.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

namespace korvane {

template <typename T>
class SpscQueue {
  // A copy into a slot must be a plain copy: no allocation, no exception.
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>);

 public:
  // The capacity is rounded up to a power of two.
  explicit SpscQueue(std::size_t capacity)
      : capacity_(std::bit_ceil(std::max<std::size_t>(capacity, 1))),
        slots_(std::make_unique<T[]>(capacity_)) {}
  SpscQueue(const SpscQueue&) = delete;
  SpscQueue& operator=(const SpscQueue&) = delete;

  // Producer only. False when the queue is full; the item is then dropped.
  bool try_push(const T& item) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    slots_[head & (capacity_ - 1)] = item;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Consumer only.
  std::optional<T> try_pop() noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return std::nullopt;
    const T item = slots_[tail & (capacity_ - 1)];
    tail_.store(tail + 1, std::memory_order_release);
    return item;
  }

  // Exact on either end while the other is idle; a snapshot otherwise.
  std::size_t size() const noexcept {
    // Tail first: it never passes the head read after it.
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    return head_.load(std::memory_order_acquire) - tail;
  }
  std::size_t capacity() const noexcept { return capacity_; }
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Producer and consumer each write their own index; apart, so they share no cache line.
  static constexpr std::size_t CACHE_LINE_BYTES = 64;

  const std::size_t capacity_;
  const std::unique_ptr<T[]> slots_;
  alignas(CACHE_LINE_BYTES) std::atomic<std::size_t> head_{0};  // next slot to fill
  std::atomic<std::uint64_t> dropped_{0};
  alignas(CACHE_LINE_BYTES) std::atomic<std::size_t> tail_{0};  // next slot to take
};

}  // namespace korvane
