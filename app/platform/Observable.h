// Observation by key. An observer registers for a key of an Observable with a context (a
// constant pointer compared by identity) and options; every notice carries the old and new
// values (and marks the initial notice). Setters announce changes automatically through
// setValue(), or manually with willChangeValueForKey / didChangeValueForKey. Registrations
// come in pairs: removing one that does not exist, or destroying an Observable that still has
// observers, is a programming error (asserted in debug builds, logged otherwise).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <QVariant>

namespace QuilPlatform {

class Observable;

enum ObservingOptions : uint32_t {
    ObserveNew = 1,
    ObserveOld = 2,
    ObserveInitial = 4,  // one notice at registration, with the current value as new value
};

struct ObservedChange {
    QVariant oldValue;  // empty unless ObserveOld
    QVariant newValue;  // empty unless ObserveNew
    bool initial = false;
};

class IObserver {
public:
    virtual ~IObserver() = default;
    virtual void observeValueForKey(const std::string& key, Observable* object, const ObservedChange& change,
                                    const void* context) = 0;
};

class Observable {
public:
    Observable() = default;
    virtual ~Observable();
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    void addObserver(IObserver* observer, const std::string& key, uint32_t options, const void* context);
    // Removes the registration with this observer, key and context (the most recent when
    // there are several).
    void removeObserver(IObserver* observer, const std::string& key, const void* context);
    size_t observationCount() const;

    // The current value of a key, as observers see it. Default: an empty value.
    virtual QVariant valueForKey(const std::string& key) const;

    // Manual announcements; nested pairs for one key announce once, at the outermost did.
    void willChangeValueForKey(const std::string& key);
    void didChangeValueForKey(const std::string& key);

protected:
    // Stores `value` into `field` and announces the change when it differs.
    template <typename T>
    void setValue(const std::string& key, T& field, const T& value) {
        if (field == value) return;
        willChangeValueForKey(key);
        field = value;
        didChangeValueForKey(key);
    }

private:
    struct Registration {
        IObserver* observer;
        std::string key;
        uint32_t options;
        const void* context;
    };
    struct Pending {
        std::string key;
        QVariant oldValue;
        int depth;
    };
    mutable std::recursive_mutex mutex_;
    std::vector<Registration> registrations_;
    std::vector<Pending> pending_;
};

}  // namespace QuilPlatform
