#pragma once
// Store keeps the newest `capacity` log entries in memory; Handler puts every record into a
// Store and then passes it on unchanged to its base handler.
//
// Thread contract: Add takes the write lock, List the read lock, so any thread may call either.
// Handler is immutable; Handle takes no lock of its own besides the store's, so two records
// handled at the same moment may reach the store and the base in different orders.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "logging/logging.hpp"

namespace logging {

struct Entry {
  std::chrono::system_clock::time_point Time;
  std::string Level;
  std::string Message;
  // The record's attributes under their (group-prefixed) keys; absent when there were none.
  std::optional<std::map<std::string, std::string>> Attributes;
};

class Store {
 public:
  explicit Store(int capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  // Add appends e, dropping the oldest entry when capacity entries are held already.
  void Add(Entry e);
  // List returns the newest n entries, oldest first; n < 1 or n > capacity means capacity.
  std::vector<Entry> List(int n) const;
  int capacity() const { return capacity_; }

 private:
  // A ring: once full, the slot at head_ holds the oldest entry and is the next overwritten,
  // so adding costs the same with 1000 entries held as with none.
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;
  std::size_t head_ = 0;
  int capacity_;
};

// NewStore returns an empty store; a capacity below 1 is taken as 1.
std::shared_ptr<Store> NewStore(int capacity);

// NewHandler returns a handler that adds an Entry for every record to store and then passes
// the record to base, returning base's result. Enabled is base's.
std::shared_ptr<LogHandler> NewHandler(std::shared_ptr<LogHandler> base,
                                       std::shared_ptr<Store> store);

// plainText renders an attribute value the way entries store it: text unchanged, numbers in
// decimal (floats in their shortest exact form), true/false, durations as duration text, a
// time in the long local form, an error as its message, a group as "[k1=v1 k2=v2]".
std::string plainText(const Value& v);

}  // namespace logging
