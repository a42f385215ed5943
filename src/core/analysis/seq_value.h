// SeqValue<T>: one small value published whole by one writer thread and read by another, without
// a lock and without allocating. A sequence lock: the writer makes the count odd, stores the
// value's words and makes it even again; a reader copies the words and keeps the copy only when
// the count was even and unchanged across it. The words are atomics read and written relaxed, so
// a read that overlaps a write is a retry, never undefined behaviour.
//
// One writer at a time (the caller sees to it). The reader never waits for the writer: try_load
// gives up after a few overlapped attempts, and the caller keeps the last whole value it had.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

namespace korvane {

template <typename T>
class SeqValue {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // A reader gives up after this many attempts that a write overlapped.
  static constexpr int READ_ATTEMPTS = 4;

  explicit SeqValue(const T& value = T{}) { put_words(value); }
  SeqValue(const SeqValue&) = delete;
  SeqValue& operator=(const SeqValue&) = delete;

  void store(const T& value) {  // one writer at a time
    const std::uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    put_words(value);
    seq_.store(s + 2, std::memory_order_release);
  }

  // The value last stored, whole; absent when every attempt overlapped a write.
  std::optional<T> try_load() const {
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
      const std::uint64_t s1 = seq_.load(std::memory_order_acquire);
      if (s1 & 1) continue;
      std::array<std::uint64_t, WORDS> words;
      for (std::size_t i = 0; i < WORDS; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) != s1) continue;
      T value;
      std::memcpy(static_cast<void*>(&value), words.data(), sizeof(T));
      return value;
    }
    return std::nullopt;
  }

  // Retries until no write overlaps: for readers that may wait (not the audio thread).
  T load() const {
    for (;;) {
      if (const std::optional<T> value = try_load()) return *value;
    }
  }

 private:
  static constexpr std::size_t WORDS =
      (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

  void put_words(const T& value) {
    std::array<std::uint64_t, WORDS> words{};
    std::memcpy(words.data(), &value, sizeof(T));
    for (std::size_t i = 0; i < WORDS; ++i) words_[i].store(words[i], std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> seq_{0};
  std::array<std::atomic<std::uint64_t>, WORDS> words_{};
};

}  // namespace korvane
