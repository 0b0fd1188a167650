/*
 * Turns each log record into a text-only entry and keeps the newest ones in a ring in memory,
 * while the record itself travels on to the next handler. A handler flattens bound and record
 * attributes into a sorted map through plainText, adds the entry to the shared store, then calls
 * its base. Handlers derived through WithAttrs and WithGroup share that one store, so their
 * entries land in the same ring.
 */
#include "logging/store.hpp"

#include <fmt/format.h>

#include <mutex>
#include <type_traits>

#include "core/text.hpp"
#include "logging/format.hpp"

namespace logging {

void Store::Add(Entry e) {
  std::unique_lock lock(mu_);
  // While the ring fills, entries are appended and head_ stays 0, so slot order is age order.
  if (entries_.size() < static_cast<std::size_t>(capacity_)) {
    entries_.push_back(std::move(e));
    return;
  }
  entries_[head_] = std::move(e);
  // With capacity 3, the fourth entry overwrites slot 0 and head_ becomes 1, now the oldest; after
  // slot 2 it wraps to 0.
  head_ = (head_ + 1) % entries_.size();
}

std::vector<Entry> Store::List(int n) const {
  std::shared_lock lock(mu_);
  // Must come before the cast below, where a negative n would become a huge count.
  if (n < 1 || n > capacity_) n = capacity_;
  std::size_t held = entries_.size();
  std::size_t count = std::min(held, static_cast<std::size_t>(n));
  std::vector<Entry> out;
  // With 3 held, head_ 1 and count 2, i runs over 1 and 2 and reads slots 2 and 0. An empty store
  // skips the loop, so the modulo never divides by zero.
  out.reserve(count);
  // head_ is the oldest slot (0 until the ring is full); skip the entries older than the
  // newest count.
  for (std::size_t i = held - count; i < held; ++i) out.push_back(entries_[(head_ + i) % held]);
  return out;
}

std::shared_ptr<Store> NewStore(int capacity) { return std::make_shared<Store>(capacity); }

std::string plainText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          return formatFloat(x);
        } else if constexpr (std::is_same_v<T, Duration>) {
          return core::formatDuration(x.ns);
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          return longTime(x);
        } else if constexpr (std::is_same_v<T, core::Error>) {
          return x.message();
        } else {
          // A type newly added to Value stops the build here until it gets its own branch.
          static_assert(std::is_same_v<T, Group>);
          std::string out = "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ' ';
            out += x[i].key;
            out += '=';
            // Recursion nests inner groups, as in "[a=1 b=[c=2]]"; texts are not quoted.
            out += plainText(x[i].value);
          }
          out += ']';
          return out;
        }
      },
      v);
}

namespace {

// Thread contract: immutable; Handle may run on any thread.
class StoreHandler : public LogHandler {
 public:
  StoreHandler(std::shared_ptr<LogHandler> base, std::shared_ptr<Store> store,
               std::vector<Attr> attrs, std::string group)
      : base_(std::move(base)),
        store_(std::move(store)),
        attrs_(std::move(attrs)),
        group_(std::move(group)) {}

  bool Enabled(int level) const override { return base_->Enabled(level); }

  core::Status Handle(const Record& r) override {
    Entry e{r.time, levelName(r.level), r.message, std::nullopt};
    std::map<std::string, std::string> attrs;
    // The current group applies to every attribute, the bound ones included; a later
    // attribute replaces an earlier one under the same key.
    for (const auto& a : attrs_) attrs[key(a.key)] = plainText(a.value);
    for (const auto& a : r.attrs) attrs[key(a.key)] = plainText(a.value);
    if (!attrs.empty()) e.Attributes = std::move(attrs);
    // Stored before the base runs, so the entry remains even when the base returns an error.
    store_->Add(std::move(e));
    return base_->Handle(r);
  }

  std::shared_ptr<LogHandler> WithAttrs(std::vector<Attr> attrs) const override {
    std::vector<Attr> all = attrs_;
    // Copies the attributes, because the next statement moves them into the base.
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<StoreHandler>(base_->WithAttrs(std::move(attrs)), store_,
                                          std::move(all), group_);
  }

  std::shared_ptr<LogHandler> WithGroup(std::string name) const override {
    // Built before name is moved away below. Bound attributes keep their bare keys, so id bound
    // before group "g" is stored as "g.id".
    std::string group = group_.empty() ? name : group_ + "." + name;
    return std::make_shared<StoreHandler>(base_->WithGroup(std::move(name)), store_, attrs_,
                                          std::move(group));
  }

 private:
  std::string key(const std::string& k) const { return group_.empty() ? k : group_ + "." + k; }

  std::shared_ptr<LogHandler> base_;
  std::shared_ptr<Store> store_;
  std::vector<Attr> attrs_;
  std::string group_;  // the open groups joined by "."
};

}  // namespace

std::shared_ptr<LogHandler> NewHandler(std::shared_ptr<LogHandler> base,
                                       std::shared_ptr<Store> store) {
  return std::make_shared<StoreHandler>(std::move(base), std::move(store), std::vector<Attr>{},
                                        std::string());
}

}  // namespace logging
