#pragma once
// A map from texts to values kept in the byte-wise order of its keys, stored as sorted runs of at
// most kRun entries one after the other: a sorted vector cut into pieces. Reading in order and
// looking up cost what they cost in one sorted vector (a search over the runs' last keys, then one
// within a run), but a key added among the others moves at most the rest of its run, not the rest
// of the map, and a run that would grow past kRun entries is cut in two. A run holds no more room
// than its vector has grown to.
//
// Iterators and references to entries stay valid until the next change to the map.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix {

template <class V>
class SortedTextMap {
  public:
    using key_type = std::string;
    using mapped_type = V;
    using value_type = std::pair<std::string, V>;
    using size_type = std::size_t;

  private:
    using Run = std::vector<value_type>;

  public:
    static constexpr std::size_t kRun = 64;

    class const_iterator {
      public:
        using value_type = SortedTextMap::value_type;
        using reference = const value_type&;
        using pointer = const value_type*;
        using difference_type = std::ptrdiff_t;

        const_iterator() = default;

        reference operator*() const { return (*runs_)[run_][pos_]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++pos_ == (*runs_)[run_].size()) {
                ++run_;
                pos_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.run_ == b.run_ && a.pos_ == b.pos_;
        }

      private:
        friend class SortedTextMap;
        const_iterator(const std::vector<Run>* runs, std::size_t run, std::size_t pos)
            : runs_(runs), run_(run), pos_(pos) {}

        const std::vector<Run>* runs_ = nullptr;
        std::size_t run_ = 0;  // runs_->size() for the end
        std::size_t pos_ = 0;
    };
    using iterator = const_iterator;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    const_iterator begin() const { return const_iterator(&runs_, 0, 0); }
    const_iterator end() const { return const_iterator(&runs_, runs_.size(), 0); }

    // The first entry whose key is not less than `key`, or the end.
    const_iterator lower_bound(std::string_view key) const {
        const std::size_t run = run_for(key);
        if (run == runs_.size()) return end();
        return const_iterator(&runs_, run, position_in(runs_[run], key));
    }

    // The first entry whose key is greater than `key`, or the end.
    const_iterator upper_bound(std::string_view key) const {
        const auto run = static_cast<std::size_t>(
            std::upper_bound(lasts_.begin(), lasts_.end(), key,
                             [](std::string_view k, const std::string& last) { return k < last; }) -
            lasts_.begin());
        if (run == runs_.size()) return end();
        const Run& r = runs_[run];
        const auto pos = std::upper_bound(r.begin(), r.end(), key,
                                          [](std::string_view k, const value_type& e) {
                                              return k < std::string_view(e.first);
                                          }) -
                         r.begin();
        return const_iterator(&runs_, run, static_cast<std::size_t>(pos));
    }

    const_iterator find(std::string_view key) const {
        const auto it = lower_bound(key);
        return it != end() && it->first == key ? it : end();
    }
    std::size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }

    // Stores `value` under `key`, over the value a key already there has.
    V& insert_or_assign(std::string_view key, const V& value) {
        if (runs_.empty()) return new_last_run(key, value);
        // A key after every other goes at the end of the last run: the usual case, a new day.
        std::size_t run = run_for(key);
        if (run == runs_.size()) --run;
        Run& r = runs_[run];
        const std::size_t pos = position_in(r, key);
        if (pos < r.size() && r[pos].first == key) {
            r[pos].second = value;
            return r[pos].second;
        }
        if (r.size() < kRun) {
            ++size_;
            // Past the run's end only in the last run, for a key after every other.
            if (pos == r.size()) lasts_[run].assign(key);
            return r.emplace(r.begin() + static_cast<std::ptrdiff_t>(pos), std::string(key), value)
                ->second;
        }
        // A full run. Past its end when it is the last: a new run, so that keys that come in
        // order fill their runs. Elsewhere the run is cut in two and the key goes in its half.
        if (pos == r.size() && run + 1 == runs_.size()) return new_last_run(key, value);
        ++size_;
        const std::size_t half = kRun / 2;
        Run upper(std::make_move_iterator(r.begin() + half), std::make_move_iterator(r.end()));
        r.erase(r.begin() + half, r.end());
        // Inserting into runs_ moves the runs (not their entries), so the run is named again.
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(run) + 1, std::move(upper));
        Run& target = pos <= half ? runs_[run] : runs_[run + 1];
        const std::size_t at = pos <= half ? pos : pos - half;
        V& stored =
            target
                .emplace(target.begin() + static_cast<std::ptrdiff_t>(at), std::string(key), value)
                ->second;
        // The upper half keeps the run's last key; the lower half ends where it was cut, or with
        // the new key.
        lasts_.insert(lasts_.begin() + static_cast<std::ptrdiff_t>(run), runs_[run].back().first);
        return stored;
    }

    // Removes the entry under `key`; false when there is none.
    bool erase(std::string_view key) {
        const std::size_t run = run_for(key);
        if (run == runs_.size()) return false;
        Run& r = runs_[run];
        const std::size_t pos = position_in(r, key);
        if (pos == r.size() || r[pos].first != key) return false;
        r.erase(r.begin() + static_cast<std::ptrdiff_t>(pos));
        --size_;
        if (r.empty()) {
            runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(run));
            lasts_.erase(lasts_.begin() + static_cast<std::ptrdiff_t>(run));
        } else if (pos == r.size()) {
            lasts_[run] = r.back().first;
        }
        return true;
    }

    void clear() {
        runs_.clear();
        lasts_.clear();
        size_ = 0;
    }

  private:
    V& new_last_run(std::string_view key, const V& value) {
        ++size_;
        lasts_.emplace_back(key);
        return runs_.emplace_back().emplace_back(std::string(key), value).second;
    }

    // The first run whose last key is not less than `key`, or runs_.size(). The last keys lie
    // side by side: the search reads no run but the one it finds.
    std::size_t run_for(std::string_view key) const {
        return static_cast<std::size_t>(
            std::lower_bound(lasts_.begin(), lasts_.end(), key,
                             [](const std::string& last, std::string_view k) {
                                 return std::string_view(last) < k;
                             }) -
            lasts_.begin());
    }

    static std::size_t position_in(const Run& r, std::string_view key) {
        return static_cast<std::size_t>(
            std::lower_bound(r.begin(), r.end(), key,
                             [](const value_type& e, std::string_view k) {
                                 return std::string_view(e.first) < k;
                             }) -
            r.begin());
    }

    std::vector<Run> runs_;  // none empty; every key of a run sorts before those of the next
    std::vector<std::string> lasts_;  // the last key of each run
    std::size_t size_ = 0;
};

}  // namespace orvix
