// CFDictionary and CFMutableDictionary: a hash map whose keys and values live through callbacks.
#pragma once

#include <CoreFoundation/CFDictionary.h>
#include <tovra/cf/Object.h>

#include <unordered_map>

namespace tovra::cf {

// The callbacks, not the map, decide how long keys and values live.
class Dictionary : public Object {
public:
    Dictionary(const CFDictionaryKeyCallBacks* keys, const CFDictionaryValueCallBacks* values);
    ~Dictionary() override;
    static CFTypeID StaticTypeID();

    const CFDictionaryKeyCallBacks& KeyCallBacks() const { return key_callbacks_; }
    const CFDictionaryValueCallBacks& ValueCallBacks() const { return value_callbacks_; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

    CFIndex Count() const { return static_cast<CFIndex>(map_.size()); }
    bool Find(const void* key, const void** value) const;
    // Adds or replaces as the flags say; the callbacks retain what is stored.
    void Put(const void* key, const void* value, bool add, bool replace);
    void Remove(const void* key);
    void Clear();
    // Adding or removing entries from inside visit would invalidate the loop's iterators.
    template <class F>
    void ForEach(F&& visit) const {
        for (auto& [key, value] : map_)
            visit(key, value);
    }

private:
    // With no hash callback, the key's address is hashed.
    struct KeyHash {
        const CFDictionaryKeyCallBacks* callbacks;
        size_t operator()(const void* key) const;
    };
    struct KeyEqual {
        const CFDictionaryKeyCallBacks* callbacks;
        bool operator()(const void* a, const void* b) const;
    };

    void ReleasePair(const void* key, const void* value) const;

    // Must stay declared before map_, because map_'s functors take its address while map_ is
    // initialized.
    CFDictionaryKeyCallBacks key_callbacks_;
    CFDictionaryValueCallBacks value_callbacks_;
    std::unordered_map<const void*, const void*, KeyHash, KeyEqual> map_;
};

}  // namespace tovra::cf
