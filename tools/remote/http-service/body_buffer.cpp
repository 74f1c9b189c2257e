#include "tools/remote/http-service/body_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace tools::remote::detail {

// One block, mapped on its own: unmapping it gives its memory back to the
// system at once, where the allocator might keep a freed block for later.
class BodyBuffer::Block {
 public:
  Block() {
    void* p =
        ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  ~Block() { Release(); }
  Block(Block&& o) noexcept : data_(std::exchange(o.data_, nullptr)), used_(o.used_) {}
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      Release();
      data_ = std::exchange(o.data_, nullptr);
      used_ = o.used_;
    }
    return *this;
  }

  // Appends what fits; returns how much that was.
  std::size_t Fill(std::string_view data) {
    const std::size_t n = std::min(data.size(), kBlockSize - used_);
    std::memcpy(data_ + used_, data.data(), n);
    used_ += n;
    return n;
  }
  bool full() const { return used_ == kBlockSize; }
  std::string_view text() const { return {data_, used_}; }
  void Release() noexcept {
    if (data_ != nullptr) ::munmap(data_, kBlockSize);
    data_ = nullptr;
  }

 private:
  char* data_ = nullptr;
  std::size_t used_ = 0;
};

BodyBuffer::BodyBuffer(std::size_t limit) : limit_(limit) {}
BodyBuffer::~BodyBuffer() = default;
BodyBuffer::BodyBuffer(BodyBuffer&&) noexcept = default;
BodyBuffer& BodyBuffer::operator=(BodyBuffer&&) noexcept = default;

void BodyBuffer::Append(std::string_view data) {
  if (blocks_.empty() && head_.size() + data.size() <= kBlockSize) {
    // Doubling, but never past one block nor past the limit. The new room is
    // reserved in a new text: reserve on a text that has room already may
    // take twice its old room instead of what was asked for.
    if (head_.capacity() < head_.size() + data.size()) {
      std::string grown;
      grown.reserve(std::min(
          {kBlockSize, limit_, std::max(head_.size() + data.size(), 2 * head_.capacity())}));
      grown.append(head_);
      head_.swap(grown);
    }
    head_.append(data);
    size_ += data.size();
    return;
  }
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().full()) blocks_.emplace_back();
    const std::size_t n = blocks_.back().Fill(data);
    data.remove_prefix(n);
    size_ += n;
  }
}

std::string BodyBuffer::Take() {
  if (blocks_.empty()) {
    size_ = 0;
    return std::exchange(head_, std::string());
  }
  std::string out;
  out.resize_and_overwrite(size_, [&](char* p, std::size_t n) noexcept {
    std::memcpy(p, head_.data(), head_.size());
    p += head_.size();
    std::string().swap(head_);
    for (Block& b : blocks_) {
      const std::string_view t = b.text();
      std::memcpy(p, t.data(), t.size());
      p += t.size();
      b.Release();
    }
    return n;
  });
  blocks_.clear();
  size_ = 0;
  return out;
}

}  // namespace tools::remote::detail
