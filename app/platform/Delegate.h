// Delegates are interfaces whose methods have empty default bodies, so an implementer
// overrides only what it answers; the delegating object holds its delegate weakly.
#pragma once

#include <memory>
#include <utility>

namespace QuilPlatform {

template <typename Interface>
class WeakDelegate {
public:
    void set(std::weak_ptr<Interface> delegate) { delegate_ = std::move(delegate); }
    void clear() { delegate_.reset(); }
    // Calls `method` on the delegate when it is still alive; nothing otherwise.
    template <typename Method, typename... Args>
    void call(Method method, Args&&... args) const {
        if (std::shared_ptr<Interface> d = delegate_.lock()) ((*d).*method)(std::forward<Args>(args)...);
    }
    std::shared_ptr<Interface> get() const { return delegate_.lock(); }

private:
    std::weak_ptr<Interface> delegate_;
};

}  // namespace QuilPlatform
