#pragma once

// Row wrappers made from the implementation's own signature, after the wrapper convention of
// HLE.h: WrapHle<&sceKernelFoo> reads each parameter from the guest registers in order and
// writes the result. int and uint32_t take one register, a 64-bit integer the next pair that
// starts at an even register, const char * the GetPointer of its guest address.

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "Core/MIPS/MIPS.h"
#include "Core/MemMap.h"

namespace hle_wrap {

template <typename T>
T ReadArgument(int &reg) {
    const CpuState *cpu = CurrentCpuState;
    if constexpr (std::is_same_v<T, const char *>) {
        return reinterpret_cast<const char *>(GetPointer(cpu->r[reg++]));
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
        reg = (reg + 1) & ~1;
        const uint64_t value = cpu->r[reg] | (static_cast<uint64_t>(cpu->r[reg + 1]) << 32);
        reg += 2;
        return static_cast<T>(value);
    } else {
        static_assert(std::is_integral_v<T> && sizeof(T) == 4, "unsupported argument type");
        return static_cast<T>(cpu->r[reg++]);
    }
}

template <typename R>
void WriteResult(R result) {
    CpuState *cpu = CurrentCpuState;
    if constexpr (sizeof(R) == 8) {
        cpu->r[2] = static_cast<uint32_t>(static_cast<uint64_t>(result));
        cpu->r[3] = static_cast<uint32_t>(static_cast<uint64_t>(result) >> 32);
    } else {
        cpu->r[2] = static_cast<uint32_t>(result);
    }
}

template <typename Signature>
struct Caller;

template <typename R, typename... Args>
struct Caller<R (*)(Args...)> {
    template <R (*F)(Args...)>
    static void Call() {
        [[maybe_unused]] int reg = 4;
        // A braced list reads the registers left to right.
        std::tuple<Args...> args{ReadArgument<Args>(reg)...};
        if constexpr (std::is_void_v<R>)
            std::apply(F, args);
        else
            WriteResult(std::apply(F, args));
    }
};

}  // namespace hle_wrap

template <auto F>
void WrapHle() {
    hle_wrap::Caller<decltype(F)>::template Call<F>();
}
