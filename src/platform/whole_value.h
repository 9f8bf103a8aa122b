// Whole loads and stores of values that threads share without a lock (the
// 16-bit slot flags, callback pointers): never torn, never read-modify-write.
// No operating-system service: it sits at the bottom so that every layer can
// use it.
#pragma once

#include <atomic>

namespace galvor::platform {

template <typename T>
T LoadWhole(T& value) {
    return std::atomic_ref<T>(value).load();
}
template <typename T>
void StoreWhole(T& value, T newValue) {
    std::atomic_ref<T>(value).store(newValue);
}

}  // namespace galvor::platform
