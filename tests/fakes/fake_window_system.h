#pragma once
// A window system for unit tests: records every call with its arguments, fails any call on
// request, delivers the messages that Win32 sends synchronously while a window is created,
// shown and destroyed, and hands out queued messages through PeekMessage.
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/window.h"

class FakeWindowSystem final : public plat::WindowSystem {
public:
    struct Box {
        std::string text;
        std::string caption;
        uint32_t flags;
        bool operator==(const Box&) const = default;
    };
    struct Delivered {
        uint32_t message;
        plat::WParam wParam;
        plat::LParam lParam;
    };

    // Frame metrics as Wine reports them.
    int frameWidth = 4;
    int captionHeight = 19;
    // The window's frame as GetFrameExtents reports it: frameWidth on three sides and
    // frameWidth + captionHeight on top, unless the window is made without border. A window
    // system's frame need not match its metrics (a window manager's bottom border, say): tests
    // set this to tell them apart.
    std::optional<plat::FrameExtents> frameExtents;
    // IsIconic's answer.
    bool minimized = false;
    // GetKeyState's answers: the keys down.
    std::set<uint32_t> keysDown;

    // Every call, in order, as "Name(arg,...)"; message boxes also go to `boxes`.
    std::vector<std::string> calls;
    std::vector<Box> boxes;
    // Every message that reached a window procedure, from any source.
    std::vector<Delivered> delivered;

    // Makes every later call of that name fail (the names as in `calls`, e.g. "GetDC").
    void Fail(const std::string& name) { failing_[name] = -1; }
    // Makes only the next call of that name fail.
    void FailNext(const std::string& name) { failing_[name] = 1; }
    void Heal(const std::string& name) { failing_.erase(name); }
    // Queues a message for PeekMessage, addressed to whatever window is current when it is taken.
    void Queue(uint32_t message, plat::WParam wParam = 0, plat::LParam lParam = 0);
    // Messages still waiting in the queue.
    size_t Waiting() const { return queue_.size(); }
    // The calls of one name only.
    std::vector<std::string> CallsNamed(const std::string& name) const;
    // Calls and boxes recorded so far are forgotten.
    void ClearLog() { calls.clear(); boxes.clear(); delivered.clear(); }
    // The live window and its outer rectangle and style.
    plat::WindowHandle Window() const { return window_; }
    bool ClassRegistered() const { return registered_; }
    int WindowLeft() const { return x_; }
    int WindowTop() const { return y_; }
    int WindowWidth() const { return width_; }
    int WindowHeight() const { return height_; }
    uint32_t WindowStyle() const { return style_; }
    // Sends a message to the window's procedure at once, as the window system does from inside
    // its own calls (Wine delivers the moves and sizes made by the window manager from inside
    // PeekMessage, for instance).
    void SendNow(uint32_t message, plat::WParam wParam, plat::LParam lParam) { Send(message, wParam, lParam); }
    // Actions run at the start of the N-th PeekMessage call (counted from 1).
    std::map<int, std::function<void()>> atPeek;
    // After this many PeekMessage calls the fake posts WM_QUIT, which ends a loop that would
    // otherwise run on (and keeps a faulty loop from hanging a test).
    int quitAfterPeeks = 100000;
    // The clock (microseconds) that Microseconds reads. It stands still except where a test
    // moves it: WaitForMessage runs it on to the end of the wait or to the next action of
    // `atTime`, SwapBuffers by `swapMicroseconds`.
    uint64_t now = 1000000;
    uint64_t swapMicroseconds = 0;
    // Actions run when the clock reaches their time inside WaitForMessage: something that
    // wakes the waiting loop, a message the action queues or an event that makes none. The
    // wait ends there.
    std::multimap<uint64_t, std::function<void()>> atTime;

    plat::Instance ModuleInstance() override;
    plat::IconHandle LoadIconFromFile(const char* path) override;
    bool SetApplicationIcon(const char* path) override;
    bool RegisterWindowClass(const plat::WindowClass& windowClass) override;
    bool UnregisterWindowClass(const char* className, plat::Instance instance) override;
    plat::WindowHandle CreateWindowEx(uint32_t exStyle, const char* className, const char* title,
                                      uint32_t style, int x, int y, int width, int height,
                                      plat::Instance instance) override;
    bool DestroyWindow(plat::WindowHandle window) override;
    plat::DeviceContext GetDC(plat::WindowHandle window) override;
    int ReleaseDC(plat::WindowHandle window, plat::DeviceContext dc) override;
    int ChoosePixelFormat(plat::DeviceContext dc, const plat::PixelFormatRequest& request) override;
    bool SetPixelFormat(plat::DeviceContext dc, int format,
                        const plat::PixelFormatRequest& request) override;
    plat::RenderContext CreateContext(plat::DeviceContext dc) override;
    bool MakeCurrent(plat::DeviceContext dc, plat::RenderContext rc) override;
    bool DeleteContext(plat::RenderContext rc) override;
    void ShowWindow(plat::WindowHandle window, int command) override;
    void SetForegroundWindow(plat::WindowHandle window) override;
    void SetFocus(plat::WindowHandle window) override;
    void SetWindowText(plat::WindowHandle window, const char* text) override;
    int GetSystemMetrics(int index) override;
    bool GetFrameExtents(plat::WindowHandle window, plat::FrameExtents& extents) override;
    bool IsPointInClientArea(plat::WindowHandle window, int x, int y) override;
    bool IsMinimized(plat::WindowHandle window) override;
    bool IsKeyDown(uint32_t virtualKey) override { return keysDown.count(virtualKey) != 0; }
    plat::LResult DefWindowProc(plat::WindowHandle window, uint32_t message, plat::WParam wParam,
                                plat::LParam lParam) override;
    void PostQuitMessage(int exitCode) override;
    bool PeekMessage(plat::Message& message) override;
    void TranslateMessage(const plat::Message& message) override;
    plat::LResult DispatchMessage(const plat::Message& message) override;
    bool SwapBuffers(plat::DeviceContext dc) override;
    bool SetSwapInterval(int interval) override;
    uint64_t Microseconds() override { return now; }
    void WaitForMessage(uint64_t microseconds) override;
    void WaitUntil(uint64_t time) override;
    // Runs the first action of `atTime` if it is due by `time`, with the clock moved to it.
    bool RunNextActionBy(uint64_t time);
    int MessageBox(plat::WindowHandle owner, const char* text, const char* caption,
                   uint32_t flags) override;

    // Handles the fake hands out: fixed values, so tests can name them.
    static plat::WindowHandle WindowHandleValue() { return reinterpret_cast<void*>(0x1100); }
    static plat::DeviceContext DeviceContextValue() { return reinterpret_cast<void*>(0x2200); }
    static plat::RenderContext RenderContextValue() { return reinterpret_cast<void*>(0x3300); }

private:
    bool Fails(const std::string& name);
    void Record(const std::string& call) { calls.push_back(call); }
    void Send(uint32_t message, plat::WParam wParam, plat::LParam lParam);
    // The client area's size and position for the current outer rectangle and style.
    void SendClientGeometry();

    std::map<std::string, int> failing_;  // name -> calls still to fail (-1: all)
    std::deque<plat::Message> queue_;
    bool quitPosted_ = false;
    int peeks_ = 0;
    bool registered_ = false;
    plat::WindowProc procedure_ = nullptr;
    plat::WindowHandle window_ = nullptr;
    plat::DeviceContext dc_ = nullptr;
    plat::RenderContext rc_ = nullptr;
    plat::RenderContext current_ = nullptr;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    uint32_t style_ = 0;
};

// Everything a shell test needs around it: the fake installed as the window system, GL seams
// replaced by recorders, the shell's state back at its start values, and a fresh temporary
// directory as current directory with ConfigFile pointing at "VELQOAlti.INI" in it. All undone
// when it goes.
class ShellTestEnvironment {
public:
    ShellTestEnvironment();
    ~ShellTestEnvironment();
    ShellTestEnvironment(const ShellTestEnvironment&) = delete;
    ShellTestEnvironment& operator=(const ShellTestEnvironment&) = delete;

    FakeWindowSystem windows;
    std::filesystem::path directory;
    std::string iniPath;

    // Writes the INI file (lines joined with CRLF).
    void WriteIni(const std::string& contents) const;
    std::string ReadIni() const;
    bool IniExists() const;

    // What the GL seams saw: one entry per ResizeGaugeScene projection, per InitGauge, per frame.
    static std::vector<std::pair<int, int>> projections;
    static int initCalls;
    static int failInitAt;   // the InitGauge call (1, 2, ...) that returns false; 0: none
    static int frameCalls;
    static int stopAtFrame;  // the frame (1, 2, ...) whose routine returns false; 0: none
    static bool framesDraw;  // what the frame routines report in GaugeFrameDrawn
    static uint64_t frameMicroseconds;  // how far each frame routine moves the fake's clock

private:
    std::filesystem::path previousDirectory_;
};
