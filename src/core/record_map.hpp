#pragma once
// A hash map of records keyed by their own `id` text, stored flat: the records lie side by side
// in blocks of a few hundred and an open-addressing table (linear probing) holds, per record, 32
// bits of its key's hash, its place and where its id's bytes are. The id is stored once, in the
// record. A lookup reads one table slot (four to a cache line), then the record and its id's
// bytes, which the slot names both, so that the two are fetched together rather than one after
// the other; inserting allocates nothing but what the record holds, apart from a new block now and
// then and the occasional growth of the table.
//
// It reads like the standard unordered map it replaces: iterating gives (id, record) pairs whose
// `first` is the record's id, `find` takes any text. Iteration order is the order of insertion,
// except that erasing moves the last record into the erased one's place. Records are stored in
// blocks, so inserting never moves one; erasing moves the last record, so references to records
// are valid until the next erasure.
//
// A record's id must not be changed, nor assigned, while the record is in the map: the table
// refers to its bytes.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvix {

// 64-bit hash of a text, a word at a time; enough mixing for ids, which are UUIDs or short names.
inline std::uint64_t hash_text(std::string_view s) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    std::uint64_t h = 0x243F6A8885A308D3ULL ^ (s.size() * kMul);
    const char* p = s.data();
    std::size_t n = s.size();
    const auto step = [&h](std::uint64_t w) {
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    };
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, 8);
        step(w);
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        step(w);
    }
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ULL;
    h ^= h >> 32;
    return h;
}

template <class V>
class RecordMap {
    // Records live in blocks of kBlock, so that growing never moves a record that is stored.
    static constexpr std::size_t kBlockBits = 8;
    static constexpr std::size_t kBlock = std::size_t{1} << kBlockBits;

    template <bool Const>
    class Iter {
        using Map = std::conditional_t<Const, const RecordMap, RecordMap>;
        using Record = std::conditional_t<Const, const V, V>;

      public:
        using value_type = std::pair<const std::string&, Record&>;
        using reference = value_type;
        using difference_type = std::ptrdiff_t;

        struct Arrow {
            value_type pair;
            const value_type* operator->() const { return &pair; }
        };

        Iter() = default;
        Iter(Map* map, std::size_t index) : map_(map), index_(index) {}
        // A mutable iterator converts to a const one.
        template <bool C = Const, class = std::enable_if_t<C>>
        Iter(const Iter<false>& other) : map_(other.map()), index_(other.index()) {}

        value_type operator*() const {
            Record& r = map_->record(index_);
            return {r.id, r};
        }
        Arrow operator->() const { return Arrow{**this}; }
        Iter& operator++() {
            ++index_;
            return *this;
        }
        Iter operator++(int) {
            Iter before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.index_ == b.index_; }
        Map* map() const { return map_; }
        std::size_t index() const { return index_; }

      private:
        Map* map_ = nullptr;
        std::size_t index_ = 0;
    };

  public:
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;
    using size_type = std::size_t;

    RecordMap() = default;
    RecordMap(const RecordMap& other) : slots_(other.slots_) {
        for (std::size_t i = 0; i < other.size_; ++i)
            push(V(other.record(i)));
        // The copied slots name the other map's ids.
        for (Slot& s : slots_) {
            if (s.index != kEmpty) s.key = record(s.index).id.data();
        }
    }
    RecordMap(RecordMap&& other) noexcept
        : blocks_(std::move(other.blocks_)), size_(other.size_), slots_(std::move(other.slots_)) {
        other.size_ = 0;
    }
    RecordMap& operator=(RecordMap other) noexcept {
        swap(other);
        return *this;
    }
    ~RecordMap() { clear(); }

    void swap(RecordMap& other) noexcept {
        blocks_.swap(other.blocks_);
        std::swap(size_, other.size_);
        slots_.swap(other.slots_);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, size_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }

    iterator find(std::string_view id) {
        const std::size_t slot = locate(id, hash_text(id));
        return slot == kNone ? end() : iterator(this, slots_[slot].index);
    }
    const_iterator find(std::string_view id) const {
        const std::size_t slot = locate(id, hash_text(id));
        return slot == kNone ? end() : const_iterator(this, slots_[slot].index);
    }
    std::size_t count(std::string_view id) const { return find(id) == end() ? 0 : 1; }

    const V& at(std::string_view id) const {
        const auto it = find(id);
        if (it == end()) throw std::out_of_range("RecordMap::at");
        return record(it.index());
    }
    V& at(std::string_view id) {
        const auto it = find(id);
        if (it == end()) throw std::out_of_range("RecordMap::at");
        return record(it.index());
    }

    // Starts fetching what a lookup of `id` will read, without waiting for any of it: with `ahead`
    // 2 or more, the table slot where the lookup begins; with 1 (by then that slot has come), the
    // record the slot of id's hash names and its id's bytes. Changes nothing.
    void prefetch(std::string_view id, std::size_t ahead) const {
        if (slots_.empty()) return;
        const std::uint32_t tag = tag_of(hash_text(id));
        if (ahead >= 2) {
            __builtin_prefetch(&slots_[tag & mask()]);
            return;
        }
        // Only the slots are read: the first whose tag matches names the record, as good as
        // always, and a record that is not the one looked up is merely fetched for nothing.
        for (std::size_t i = tag & mask();; i = (i + 1) & mask()) {
            const Slot& s = slots_[i];
            if (s.index == kEmpty) return;
            if (s.tag == tag) {
                const auto* bytes = reinterpret_cast<const char*>(&record(s.index));
                for (std::size_t offset = 0; offset < sizeof(V); offset += 64)
                    __builtin_prefetch(bytes + offset);
                __builtin_prefetch(s.key);
                return;
            }
        }
    }

    // Stores the record under its id, replacing a record of the same id whole.
    V& insert_or_assign(V&& r) {
        const std::uint64_t h = hash_text(r.id);
        if (const std::size_t slot = locate(r.id, h); slot != kNone) {
            V& stored = record(slots_[slot].index);
            stored = std::move(r);
            slots_[slot].key = stored.id.data();
            return stored;
        }
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        const auto index = static_cast<std::uint32_t>(size_);
        V& stored = push(std::move(r));
        place(Slot{tag_of(h), index, stored.id.data()});
        return stored;
    }

    // Removes the record the iterator names; the last record takes its place.
    void erase(const_iterator it) {
        const auto index = static_cast<std::uint32_t>(it.index());
        unlink(locate(record(index).id, hash_text(record(index).id)));
        const auto last = static_cast<std::uint32_t>(size_ - 1);
        if (index != last) {
            record(index) = std::move(record(last));
            // The moved record's slot now names its new place, and its id's bytes, which moved
            // with it when they are kept inside the text.
            const std::uint32_t tag = tag_of(hash_text(record(index).id));
            for (std::size_t i = tag & mask();; i = (i + 1) & mask()) {
                if (slots_[i].index == last) {
                    slots_[i].index = index;
                    slots_[i].key = record(index).id.data();
                    break;
                }
            }
        }
        pop();
    }

    void clear() {
        while (size_ > 0)
            pop();
        for (V* block : blocks_)
            std::allocator<V>().deallocate(block, kBlock);
        blocks_.clear();
        slots_.clear();
    }

  private:
    struct Slot {
        std::uint32_t tag = 0;         // low 32 bits of the key's hash; its home is tag & mask
        std::uint32_t index = kEmpty;  // place of the record, or kEmpty
        const char* key = nullptr;     // the record's id.data()
    };
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    static std::uint32_t tag_of(std::uint64_t h) {
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }
    std::size_t mask() const { return slots_.size() - 1; }

    V& record(std::size_t i) { return blocks_[i >> kBlockBits][i & (kBlock - 1)]; }
    const V& record(std::size_t i) const { return blocks_[i >> kBlockBits][i & (kBlock - 1)]; }

    V& push(V&& r) {
        if (size_ == blocks_.size() * kBlock)
            blocks_.push_back(std::allocator<V>().allocate(kBlock));
        V* at = &blocks_[size_ >> kBlockBits][size_ & (kBlock - 1)];
        std::construct_at(at, std::move(r));
        ++size_;
        return *at;
    }
    void pop() {
        --size_;
        std::destroy_at(&record(size_));
    }

    // The table slot holding id, or kNone.
    std::size_t locate(std::string_view id, std::uint64_t h) const {
        if (slots_.empty()) return kNone;
        const std::uint32_t tag = tag_of(h);
        for (std::size_t i = tag & mask();; i = (i + 1) & mask()) {
            const Slot& s = slots_[i];
            if (s.index == kEmpty) return kNone;
            // The length comes from the record and the bytes from where the slot says they are:
            // both are known once the slot is read.
            if (s.tag == tag && record(s.index).id.size() == id.size() &&
                (id.empty() || std::memcmp(s.key, id.data(), id.size()) == 0)) {
                return i;
            }
        }
    }

    void place(const Slot& slot) {
        std::size_t i = slot.tag & mask();
        while (slots_[i].index != kEmpty)
            i = (i + 1) & mask();
        slots_[i] = slot;
    }

    // Empties a slot and moves later slots of the same run back, so that no probe that passed
    // over the emptied slot misses its key (no tombstones).
    void unlink(std::size_t hole) {
        std::size_t j = hole;
        for (;;) {
            j = (j + 1) & mask();
            if (slots_[j].index == kEmpty) break;
            const std::size_t home = slots_[j].tag & mask();
            // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
            const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (!stays) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = Slot{};
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        for (const Slot& s : old) {
            if (s.index != kEmpty) place(s);
        }
    }

    std::vector<V*> blocks_;  // each holds kBlock records' room; the first size_ are built
    std::size_t size_ = 0;
    std::vector<Slot> slots_;  // a power of two in size, at most three quarters full
};

}  // namespace orvix
