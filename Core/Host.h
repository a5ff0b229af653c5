#pragma once

// The host front end (window, debugger views, menus). The core only notifies it; no call
// expects a result.
class HostInterface {
public:
    virtual ~HostInterface() = default;

    // With true right after the core entered stepping (a bad guest access, the break
    // instruction, a memory watch that stops the CPU).
    virtual void SetDebugMode(bool on) { (void)on; }
    // After every change of the code breakpoints, so that a view can redraw its marks.
    virtual void UpdateDisassembly() {}
};

// Null until a front end attaches itself; the front end keeps ownership. Callers skip the
// notification while it is null.
extern HostInterface *CurrentHost;
