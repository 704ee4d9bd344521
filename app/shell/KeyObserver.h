// Observation for widgets: each registration runs a callback on notices of one key of one
// object; every registration is removed when the KeyObserver goes (or on removeAll), exactly
// once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Observable.h"

namespace QuilShell {

class KeyObserver : public QuilPlatform::IObserver {
public:
    using Callback = std::function<void(const QuilPlatform::ObservedChange&)>;
    KeyObserver() = default;
    ~KeyObserver() override { removeAll(); }
    KeyObserver(const KeyObserver&) = delete;
    KeyObserver& operator=(const KeyObserver&) = delete;

    // `keepAlive` holds the observed object until its registration is removed.
    void observe(std::shared_ptr<QuilPlatform::Observable> object, const std::string& key, Callback callback, bool initial = false) {
        if (!object) return;
        regs_.push_back({object, key, std::move(callback)});
        object->addObserver(this, key, QuilPlatform::ObserveNew | QuilPlatform::ObserveOld | (initial ? uint32_t(QuilPlatform::ObserveInitial) : 0u),
                            &regs_);
    }
    // Removes the registrations on one object.
    void removeObject(const QuilPlatform::Observable* object) {
        for (auto it = regs_.begin(); it != regs_.end();) {
            if (it->object.get() == object) {
                it->object->removeObserver(this, it->key, &regs_);
                it = regs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    void removeAll() {
        for (auto& r : regs_) r.object->removeObserver(this, r.key, &regs_);
        regs_.clear();
    }
    size_t count() const { return regs_.size(); }

    void observeValueForKey(const std::string& key, QuilPlatform::Observable* object, const QuilPlatform::ObservedChange& change,
                            const void*) override {
        for (size_t i = 0; i < regs_.size(); ++i) {
            if (regs_[i].object.get() == object && regs_[i].key == key) {
                auto callback = regs_[i].callback;
                callback(change);
                return;
            }
        }
    }

private:
    struct Reg {
        std::shared_ptr<QuilPlatform::Observable> object;
        std::string key;
        Callback callback;
    };
    std::vector<Reg> regs_;
};

}  // namespace QuilShell
