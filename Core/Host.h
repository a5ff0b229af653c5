#pragma once

#include <cstdint>
#include <string>

// The host front end (window, debugger views, menus, audio device, text entry). The core only
// notifies it or asks it simple questions; every operation has a default that does nothing, so
// the core runs without a front end.
class HostInterface {
public:
    virtual ~HostInterface() = default;

    // With true right after the core entered stepping (a bad guest access, the break
    // instruction, a memory watch that stops the CPU).
    virtual void SetDebugMode(bool on) { (void)on; }
    // After every change of the code breakpoints, so that a view can redraw its marks.
    virtual void UpdateDisassembly() {}
    // Guest debug text sent through the emulator's control device.
    virtual void SendDebugOutput(const std::string &text) { (void)text; }
    // The current display frame buffer, for a host-side capture.
    virtual void SendFrameBuffer(const uint8_t *pixels, int stride, int height) {
        (void)pixels;
        (void)stride;
        (void)height;
    }
    // Once per host audio block.
    virtual void UpdateSound() {}
    // A render target was detached from the texture at that guest address.
    virtual void NotifyTextureChanged(uint32_t address) { (void)address; }
    // At the end of every draw-engine flush.
    virtual void NotifyDraw() {}
    // True keeps the on-screen drawing library off.
    virtual bool ShouldSkipDrawing() { return false; }
    // Asks the user for a line of text; false when the host has no text entry or the user gave up.
    virtual bool InputText(const std::string &title, const std::string &defaultText, std::string &result) {
        (void)title;
        (void)defaultText;
        (void)result;
        return false;
    }
};

// Null until a front end attaches itself; the front end keeps ownership. Callers skip the
// notification while it is null.
extern HostInterface *CurrentHost;
