// A fixed-capacity history that drops its oldest value when full. Storage is allocated once at
// construction, so appending never allocates (safe on the audio thread).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace korvane {

template <typename T>
class BoundedHistory {
 public:
  explicit BoundedHistory(std::size_t capacity) : buf_(capacity > 0 ? capacity : 1) {}

  void push(const T& v) {
    buf_[wrap(start_ + size_)] = v;
    if (size_ < buf_.size()) {
      ++size_;
    } else {
      start_ = wrap(start_ + 1);
    }
  }
  void clear() {
    start_ = 0;
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buf_.size(); }
  bool empty() const { return size_ == 0; }
  // i = 0 is the oldest value.
  T operator[](std::size_t i) const { return buf_[wrap(start_ + i)]; }
  T back() const { return (*this)[size_ - 1]; }
  // Values first ... first + count - 1 (oldest first) into out: the same as operator[] one by
  // one, with one wrap-around instead of a division per value. first + count <= size().
  void copy_range(std::size_t first, std::size_t count, T* out) const {
    const std::size_t at = wrap(start_ + first);
    const std::size_t head = std::min(count, buf_.size() - at);
    std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(at), head, out);
    std::copy_n(buf_.begin(), count - head, out + head);
  }
  // Where values first ... first + count - 1 lie, without copying: `head` values from `a`, then
  // count - head from the start of the storage. first + count <= size().
  struct Pieces {
    const T* a;
    std::size_t head;
    const T* b;
  };
  Pieces pieces(std::size_t first, std::size_t count) const {
    const std::size_t at = wrap(start_ + first);
    return {buf_.data() + at, std::min(count, buf_.size() - at), buf_.data()};
  }
  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
    return out;
  }

 private:
  // An index below twice the capacity into the storage (a subtraction, not a division; every
  // index above is start_ plus at most the capacity).
  std::size_t wrap(std::size_t i) const { return i >= buf_.size() ? i - buf_.size() : i; }

  std::vector<T> buf_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

}  // namespace korvane
