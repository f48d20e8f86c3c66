// The transcript of a request: messages shared with the conversation's log
// rather than copied out of it. A long conversation's request is rebuilt
// before every model call; holding handles makes that a copy of pointers,
// and lets the next call keep what the previous one already gathered.
//
// A value type as far as readers can tell: it compares, iterates and indexes
// as the messages themselves. The messages are never changed once listed.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/conversation/message.h"

namespace brevon::wire {

class MessageList {
  using Handle = std::shared_ptr<const conversation::Message>;
  using Handles = std::vector<Handle>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = conversation::Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const conversation::Message*;
    using reference = const conversation::Message&;

    const_iterator() = default;
    explicit const_iterator(Handles::const_iterator it) : it_(it) {}
    reference operator*() const { return **it_; }
    pointer operator->() const { return it_->get(); }
    reference operator[](difference_type n) const { return *it_[n]; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(it_--); }
    const_iterator& operator+=(difference_type n) {
      it_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      it_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.it_ - b.it_; }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

    Handles::const_iterator base() const { return it_; }

   private:
    Handles::const_iterator it_;
  };
  using iterator = const_iterator;
  using value_type = conversation::Message;
  using size_type = size_t;

  MessageList() = default;
  MessageList(std::initializer_list<conversation::Message> messages) { Assign(messages.begin(), messages.end()); }
  MessageList(const std::vector<conversation::Message>& messages) {  // NOLINT(google-explicit-constructor)
    Assign(messages.begin(), messages.end());
  }
  MessageList(std::vector<conversation::Message>&& messages) {  // NOLINT(google-explicit-constructor)
    Assign(std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }

  const conversation::Message& operator[](size_t i) const { return *items_[i]; }
  const conversation::Message& at(size_t i) const { return *items_.at(i); }
  const conversation::Message& front() const { return *items_.front(); }
  const conversation::Message& back() const { return *items_.back(); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }

  void push_back(conversation::Message m) {
    items_.push_back(std::make_shared<const conversation::Message>(std::move(m)));
  }
  // Lists a message someone else holds too; it must not change afterwards.
  void push_back(Handle m) { items_.push_back(std::move(m)); }
  const_iterator erase(const_iterator pos) { return const_iterator(items_.erase(pos.base())); }

  friend bool operator==(const MessageList& a, const MessageList& b) {
    if (a.items_.size() != b.items_.size()) return false;
    for (size_t i = 0; i < a.items_.size(); ++i) {
      if (a.items_[i] != b.items_[i] && !(*a.items_[i] == *b.items_[i])) return false;
    }
    return true;
  }

 private:
  template <class It>
  void Assign(It first, It last) {
    items_.clear();
    items_.reserve(static_cast<size_t>(std::distance(first, last)));
    for (; first != last; ++first) push_back(conversation::Message(*first));
  }

  Handles items_;
};

}  // namespace brevon::wire
