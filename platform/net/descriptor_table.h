#pragma once

// Objects kept by file descriptor, for code that sees a descriptor's reads,
// writes and close from whichever thread makes them.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace oskel::net {

// A table of objects by descriptor from which an object is freed only once
// no thread still uses it. Made at the first Set and kept for the process's
// life; untouched pages of it cost no memory.
template <class T>
class DescriptorTable {
 public:
  static constexpr int kSize = 1 << 20;

  // What a thread holds of one descriptor's object while it uses it.
  class Ref {
   public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
      if (users_ != nullptr) users_->fetch_sub(1, std::memory_order_release);
    }
    T* get() const { return obj_; }
    T* operator->() const { return obj_; }
    T& operator*() const { return *obj_; }
    explicit operator bool() const { return obj_ != nullptr; }

   private:
    friend class DescriptorTable;
    std::atomic<std::uint32_t>* users_ = nullptr;
    T* obj_ = nullptr;
  };

  // Whether `fd` is a descriptor the table can hold.
  static bool Fits(int fd) { return fd >= 0 && fd < kSize; }

  // The object of `fd`, held until the Ref goes.
  void Get(int fd, Ref& ref) {
    Slot* t = table_.load(std::memory_order_acquire);
    if (t == nullptr || !Fits(fd)) return;
    Slot& s = t[fd];
    if (s.obj.load(std::memory_order_acquire) == nullptr) return;  // the common case: no object
    s.users.fetch_add(1, std::memory_order_acq_rel);
    T* obj = s.obj.load(std::memory_order_acquire);
    if (obj == nullptr) {
      s.users.fetch_sub(1, std::memory_order_release);
      return;
    }
    ref.users_ = &s.users;
    ref.obj_ = obj;
  }

  // Puts `obj` (owned from here on) as `fd`'s object; what was there is
  // dropped. False when the table cannot be made.
  bool Set(int fd, T* obj) {
    Slot* t = Table();
    if (t == nullptr || !Fits(fd)) return false;
    Retire(t[fd], t[fd].obj.exchange(obj, std::memory_order_acq_rel));
    return true;
  }

  // Drops `fd`'s object: it is freed once no thread uses it. Whether there
  // was one.
  bool Drop(int fd) {
    Slot* t = table_.load(std::memory_order_acquire);
    if (t == nullptr || !Fits(fd) || t[fd].obj.load(std::memory_order_acquire) == nullptr) return false;
    T* old = t[fd].obj.exchange(nullptr, std::memory_order_acq_rel);
    Retire(t[fd], old);
    return old != nullptr;
  }

 private:
  struct Slot {
    std::atomic<T*> obj;
    std::atomic<std::uint32_t> users;
  };

  // A thread that took the slot before the exchange may still use `old`;
  // one that takes it after sees the new object. Their uses are short (the
  // check of what one socket call moved), so waiting for them is brief.
  static void Retire(Slot& s, T* old) {
    if (old == nullptr) return;
    while (s.users.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    delete old;
  }

  Slot* Table() {
    if (Slot* t = table_.load(std::memory_order_acquire)) return t;
    std::lock_guard<std::mutex> lock(making_);
    Slot* t = table_.load(std::memory_order_acquire);
    if (t == nullptr) {
      t = static_cast<Slot*>(std::calloc(kSize, sizeof(Slot)));
      if (t != nullptr) table_.store(t, std::memory_order_release);
    }
    return t;
  }

  std::atomic<Slot*> table_{nullptr};
  std::mutex making_;
};

}  // namespace oskel::net
