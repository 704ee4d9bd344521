/*
 * Turns a pair of will and did calls into notices: the first stores the value before the change,
 * the second reads the value after it and hands both to the observers of that key. One recursive
 * mutex guards the registrations and the pending changes, and its lock ends before observers are
 * called. Values come from valueForKey, which a subclass overrides.
 */
#include "Observable.h"

#include <cassert>
#include <cstdio>

namespace QuilPlatform {

Observable::~Observable() {
    if (!registrations_.empty()) {
        std::fprintf(stderr, "Observable destroyed with %zu observation(s) still registered (first key \"%s\")\n",
                     registrations_.size(), registrations_.front().key.c_str());
        assert(registrations_.empty() && "observations must be removed before the observed object goes");
    }
}

void Observable::addObserver(IObserver* observer, const std::string& key, uint32_t options, const void* context) {
    if (observer == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        registrations_.push_back({observer, key, options, context});
    }
    if ((options & ObserveInitial) != 0) {
        // ObserveInitial alone gives a notice without a value; the current value comes along only
        // when ObserveNew is set too.
        ObservedChange change;
        change.initial = true;
        if ((options & ObserveNew) != 0) change.newValue = valueForKey(key);
        observer->observeValueForKey(key, this, change, context);
    }
}

void Observable::removeObserver(IObserver* observer, const std::string& key, const void* context) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = registrations_.rbegin(); it != registrations_.rend(); ++it) {
        if (it->observer == observer && it->key == key && it->context == context) {
            // A reverse iterator's base() lies one past its element, so the next one's base() is
            // the element itself: for the last of three, it.base() is index 3 and
            // std::next(it).base() is index 2.
            registrations_.erase(std::next(it).base());
            return;
        }
    }
    std::fprintf(stderr, "removeObserver: no observation of \"%s\" with this observer and context\n", key.c_str());
    assert(false && "removeObserver without a matching addObserver");
}

size_t Observable::observationCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return registrations_.size();
}

QVariant Observable::valueForKey(const std::string&) const { return {}; }

void Observable::willChangeValueForKey(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (Pending& p : pending_) {
        if (p.key == key) {
            ++p.depth;
            return;
        }
    }
    // Must run before the field is changed, since the old value is read here. The mutex is held
    // meanwhile; being recursive, it lets an override of valueForKey call back in on this thread.
    pending_.push_back({key, valueForKey(key), 1});
}

void Observable::didChangeValueForKey(const std::string& key) {
    QVariant oldValue;
    std::vector<Registration> targets;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = pending_.begin();
        while (it != pending_.end() && it->key != key) ++it;
        if (it == pending_.end()) {
            assert(false && "didChangeValueForKey without willChangeValueForKey");
            return;
        }
        // Two nested pairs take the depth through 1, 2, 1, 0, and only the last step goes on to
        // notify.
        if (--it->depth > 0) return;
        oldValue = std::move(it->oldValue);
        pending_.erase(it);
        for (const Registration& r : registrations_) {
            // Copies are taken so that an observer may add or remove registrations during its
            // notice without disturbing the loop below.
            if (r.key == key) targets.push_back(r);
        }
    }
    if (targets.empty()) return;
    const QVariant newValue = valueForKey(key);
    for (const Registration& r : targets) {
        ObservedChange change;
        if ((r.options & ObserveOld) != 0) change.oldValue = oldValue;
        if ((r.options & ObserveNew) != 0) change.newValue = newValue;
        r.observer->observeValueForKey(key, this, change, r.context);
    }
}

}  // namespace QuilPlatform
