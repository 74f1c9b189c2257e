#pragma once
// An answer's body while it arrives.
//
// A text that doubles its room as it grows holds the old room and the new one
// at once while it copies, and the last growth may leave it with up to twice
// the body: a large answer costs up to twice its size. Here a body that grows
// past one block goes into blocks mapped from the system one at a time, so
// growing copies nothing; Take copies the blocks once into a text of the
// body's exact size and gives each block back to the system as soon as it is
// copied. What the body holds thus follows the bytes that arrived: their size
// plus one block at most, whatever length the peer announced. A buffer made
// with a limit below one block never reserves room past it.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tools::remote::detail {

class BodyBuffer {
 public:
  // Bodies up to this size stay in one text; larger ones go into blocks of it.
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

  // limit: the most the body may hold; Append is only called for what Fits.
  explicit BodyBuffer(std::size_t limit = std::numeric_limits<std::size_t>::max());
  ~BodyBuffer();
  BodyBuffer(BodyBuffer&&) noexcept;
  BodyBuffer& operator=(BodyBuffer&&) noexcept;

  // Throws std::bad_alloc when no memory is to be had; what arrived before
  // stays.
  void Append(std::string_view data);
  std::size_t size() const { return size_; }
  std::size_t limit() const { return limit_; }
  // Whether n more bytes stay within the limit.
  bool Fits(std::size_t n) const { return n <= limit_ - size_; }
  // The whole body; the buffer is empty afterwards. Throws std::bad_alloc
  // when the text cannot be made, keeping the body.
  std::string Take();

 private:
  class Block;
  std::string head_;
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  std::size_t limit_;
};

}  // namespace tools::remote::detail
