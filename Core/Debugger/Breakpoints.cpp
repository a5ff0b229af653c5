#include "Core/Debugger/Breakpoints.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "Core/Core.h"
#include "Core/Host.h"
#include "Core/MIPS/CodeTranslator.h"
#include "Core/MIPS/MIPS.h"
#include "common/Log.h"

namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);

std::mutex breakpointsLock;
std::vector<CodeBreakpoint> breakpoints;
// Mirrors breakpoints.size(), so that the run loop's questions cost no lock while there is
// no breakpoint.
std::atomic<size_t> breakpointCount{0};

// One refresh at a time: a second one would see the first one's pause as the core's own
// stepping and could still be dropping code when the first one resumes the core.
std::mutex refreshLock;

void UpdateCount() {
    breakpointCount.store(breakpoints.size(), std::memory_order_relaxed);
}

// Among the records at the address (of that kind, when one is given) the first enabled one,
// else the first one. Called with the lock held.
size_t Find(uint32_t address, const bool *temporary) {
    size_t first = kNotFound;
    for (size_t i = 0; i < breakpoints.size(); i++) {
        const CodeBreakpoint &bp = breakpoints[i];
        if (bp.address != address || (temporary && bp.temporary != *temporary))
            continue;
        if (bp.enabled)
            return i;
        if (first == kNotFound)
            first = i;
    }
    return first;
}

void StopCore() {
    CoreControl::SetStepping(true);
    if (HostInterface *host = CurrentHost)
        host->SetDebugMode(true);
}

}  // namespace

void SetCodeBreakpoint(uint32_t address, bool temporary) {
    {
        std::lock_guard<std::mutex> guard(breakpointsLock);
        const size_t i = Find(address, &temporary);
        if (i == kNotFound) {
            CodeBreakpoint bp;
            bp.address = address;
            bp.enabled = true;
            bp.temporary = temporary;
            breakpoints.push_back(bp);
            UpdateCount();
        } else if (breakpoints[i].enabled) {
            return;
        } else {
            breakpoints[i].enabled = true;
            breakpoints[i].hasCondition = false;
        }
    }
    RefreshBreakpoints(address);
}

void ClearCodeBreakpoint(uint32_t address) {
    {
        std::lock_guard<std::mutex> guard(breakpointsLock);
        size_t i = Find(address, nullptr);
        if (i == kNotFound)
            return;
        breakpoints.erase(breakpoints.begin() + i);
        i = Find(address, nullptr);
        if (i != kNotFound)
            breakpoints.erase(breakpoints.begin() + i);
        UpdateCount();
    }
    RefreshBreakpoints(address);
}

bool HasEnabledBreakpoint(uint32_t address) {
    if (breakpointCount.load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard<std::mutex> guard(breakpointsLock);
    const size_t i = Find(address, nullptr);
    return i != kNotFound && breakpoints[i].enabled;
}

void RefreshBreakpoints(uint32_t address) {
    {
        std::lock_guard<std::mutex> guard(refreshLock);
        CpuState *cpu = CurrentCpuState;
        if (CodeTranslator *translator = cpu ? cpu->codeTranslator : nullptr) {
            bool paused = false;
            if (!CoreControl::IsStepping()) {
                // An inactive signal left over from an earlier stop that nobody waited for
                // would end the wait below before the CPU thread has left guest code.
                CoreControl::WaitWhileActive(0);
                // Stepping first: it marks the change that the wait then waits out.
                CoreControl::SetStepping(true);
                CoreControl::WaitWhileActive(200);
                paused = true;
            }
            if (address == 0)
                translator->ClearCache();
            else
                translator->InvalidateCacheAt(address - 4, 8);  // the op before and the op at it
            if (paused)
                CoreControl::SetStepping(false);
        }
    }
    if (HostInterface *host = CurrentHost)
        host->UpdateDisassembly();
}

std::vector<CodeBreakpoint> ListCodeBreakpoints() {
    std::lock_guard<std::mutex> guard(breakpointsLock);
    return breakpoints;
}

void AddCodeBreakpointRecord(const CodeBreakpoint &breakpoint) {
    {
        std::lock_guard<std::mutex> guard(breakpointsLock);
        breakpoints.push_back(breakpoint);
        UpdateCount();
    }
    RefreshBreakpoints(breakpoint.address);
}

bool EnableCodeBreakpoint(uint32_t address, bool enabled) {
    {
        std::lock_guard<std::mutex> guard(breakpointsLock);
        const size_t i = Find(address, nullptr);
        if (i == kNotFound)
            return false;
        if (breakpoints[i].enabled == enabled)
            return true;
        breakpoints[i].enabled = enabled;
    }
    RefreshBreakpoints(address);
    return true;
}

bool SetCodeBreakpointCondition(uint32_t address, const char *text, ExpressionContext *context) {
    BreakpointCondition condition;
    const bool has = text && text[0];
    if (has) {
        // Compiling asks the context about names (the symbol table among others): not under
        // our lock.
        if (!context || !CompileExpression(text, *context, condition.expression))
            return false;
        condition.context = context;
        snprintf(condition.text, sizeof(condition.text), "%s", text);
    }
    std::lock_guard<std::mutex> guard(breakpointsLock);
    const size_t i = Find(address, nullptr);
    if (i == kNotFound)
        return false;
    breakpoints[i].hasCondition = has;
    breakpoints[i].condition = std::move(condition);
    return true;
}

void ClearAllCodeBreakpoints() {
    {
        std::lock_guard<std::mutex> guard(breakpointsLock);
        breakpoints.clear();
        UpdateCount();
    }
    RefreshBreakpoints(0);
}

bool CheckCodeBreakpoint(uint32_t address) {
    if (breakpointCount.load(std::memory_order_relaxed) == 0)
        return false;

    bool consumed = false;
    BreakpointCondition condition;
    bool hasCondition = false;
    {
        std::lock_guard<std::mutex> guard(breakpointsLock);
        for (auto it = breakpoints.begin(); it != breakpoints.end();) {
            if (it->address == address && it->enabled && it->temporary) {
                it = breakpoints.erase(it);
                consumed = true;
            } else {
                ++it;
            }
        }
        if (consumed) {
            UpdateCount();
        } else {
            const size_t i = Find(address, nullptr);
            if (i == kNotFound || !breakpoints[i].enabled)
                return false;
            hasCondition = breakpoints[i].hasCondition && breakpoints[i].condition.context;
            if (hasCondition)
                condition = breakpoints[i].condition;
        }
    }

    // The condition reads registers and guest memory through its context: not under our lock.
    if (hasCondition) {
        uint32_t value = 0;
        if (!EvaluateExpression(condition.expression, *condition.context, value)) {
            const std::string error = GetExpressionError();
            WARN_LOG(Cpu, "Breakpoint condition \"%s\" at %08x failed: %s", condition.text, address,
                     error.c_str());
        } else if (value == 0) {
            return false;
        }
    }

    StopCore();
    // The core is stepping now, so this refresh does not pause it again.
    if (consumed)
        RefreshBreakpoints(address);
    return true;
}
