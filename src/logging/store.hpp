#pragma once
// Store keeps the newest `capacity` log entries in memory; Handler puts every record into a
// Store and then passes it on unchanged to its base handler.
// Thread contract: Add takes the write lock, List the read lock; Handler is immutable.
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
  std::optional<std::map<std::string, std::string>> Attributes;
};

class Store {
 public:
  explicit Store(int capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  void Add(Entry e);
  // List returns the newest n entries, oldest first; n < 1 or n > capacity means capacity.
  std::vector<Entry> List(int n) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;  // oldest first (kept as a ring internally is fine)
  int capacity_;
};

std::shared_ptr<Store> NewStore(int capacity);
std::shared_ptr<LogHandler> NewHandler(std::shared_ptr<LogHandler> base,
                                       std::shared_ptr<Store> store);

// plainText renders an attribute value the way entries store it.
std::string plainText(const Value& v);

}  // namespace logging
